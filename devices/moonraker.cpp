#include "devices/moonraker.h"

#include "base/format.h"
#include "base/json.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {

// Moonraker answers only the attributes it is asked for, and only for objects Klipper has:
// display_status exists only with a [display] or [display_status] section, so the progress of
// virtual_sdcard is asked for too. total_duration (the time since the start, pauses included)
// is not the job's length and is not asked for. Moonraker answers the query whatever state Klipper
// is in: only webhooks tells whether Klipper is ready at all.
const char* const kMoonrakerStatusQuery =
    "/printer/objects/query?webhooks=state,state_message"
    "&print_stats=state,message,filename,progress,print_duration"
    "&heater_bed=temperature&extruder=temperature&display_status=message,progress"
    "&virtual_sdcard=progress";

namespace {

// Klipper's state messages run over several lines (the cause, then what to do about it).
std::string oneLine(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::string joinParts(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + " · " + second;
}

}  // namespace

Result<PrinterState> readMoonraker(const PrinterSetting& s) {
    const std::string url = trimSlashes(s.baseUrl) + kMoonrakerStatusQuery;
    // The key goes in the header: Moonraker reads it from nowhere else, and a URL ends up in failure texts.
    // Moonraker says in its error reply why it cannot answer: Klipper's host not connected (503).
    auto reply = jsonHTTPGetExplained(url, s.apiKey, kDeviceReadTimeout);
    if (!reply) return fail(reply.error());
    const Json& status = jsonPath(*reply, {"result", "status"});

    PrinterState st;
    // Klipper's own state (klippy.py get_state_message): outside "ready" its objects hold what was
    // last known before a shutdown or nothing at all, so no job, progress or temperature is read.
    const Json& webhooks = member(status, "webhooks");
    const std::string klippy = asciiLower(anyString(member(webhooks, "state")));
    if (klippy == "shutdown" || klippy == "error" || klippy == "startup") {
        st.State = klippy == "startup" ? "offline" : "error";
        st.Message = oneLine(anyString(member(webhooks, "state_message")));
        return st;
    }

    const Json& printStats = member(status, "print_stats");
    const Json& display = member(status, "display_status");
    const std::string state = asciiLower(anyString(member(printStats, "state")));
    st.State = state == "printing" || state == "paused" || state == "error" ? state : "idle";
    st.NozzleTemp = fptr(jsonPath(status, {"extruder", "temperature"}));
    st.BedTemp = fptr(jsonPath(status, {"heater_bed", "temperature"}));
    std::optional<double> progress = fptr(member(printStats, "progress"));
    if (!progress) progress = fptr(member(display, "progress"));
    if (!progress) progress = fptr(jsonPath(status, {"virtual_sdcard", "progress"}));
    if (progress) st.Progress = round1(*progress * 100);
    // The file names the job; the display text (M117) stays across jobs, so it only follows it.
    const std::string file = anyString(member(printStats, "filename"));
    const std::string why = st.State == "error" ? oneLine(anyString(member(printStats, "message"))) : "";
    st.Message = why.empty() ? joinParts(file, anyString(member(display, "message"))) : joinParts(why, file);
    st.ElapsedSec = fptr(member(printStats, "print_duration"));
    return st;
}

Result<PrinterState> readCreality(const PrinterSetting& s) { return readMoonraker(s); }

namespace {
// Why Klipper did not start a print, for the result: its own message when it is not ready
// (shut down, in error), else the job it is on; Moonraker's error text when it cannot ask.
std::string moonrakerStateNow(const std::string& base, const std::string& apiKey) {
    HttpRequest req;
    req.url = base + "/printer/objects/query?webhooks=state,state_message&print_stats=state,filename";
    if (!apiKey.empty()) req.headers.emplace_back("X-Api-Key", apiKey);
    PrinterReply r = printerHTTP(std::move(req), kDeviceReadTimeout);
    if (!r.ok()) return r.status ? r.error->message : std::string();
    auto reply = parseJson(r.body);
    if (!reply) return {};
    const Json& status = jsonPath(*reply, {"result", "status"});
    std::string klippy = anyString(jsonPath(status, {"webhooks", "state"}));
    if (!klippy.empty() && klippy != "ready") {
        std::string message = anyString(jsonPath(status, {"webhooks", "state_message"}));
        message = trimSpace(message.substr(0, message.find('\n')));
        return "Klipper " + klippy + (message.empty() ? "" : ": " + message);
    }
    std::string job = anyString(jsonPath(status, {"print_stats", "state"}));
    if (job.empty()) return {};
    std::string file = anyString(jsonPath(status, {"print_stats", "filename"}));
    return "yazıcı durumu: " + job + (file.empty() ? "" : " (" + file + ")");
}
}  // namespace

Result<UploadStart> moonrakerUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                                    std::string_view content, bool start) {
    PrinterReply r = multipartUpload(base + "/server/files/upload", apiKey, name, content,
                                     {{"root", "gcodes"}, {"print", start ? "true" : "false"}});
    if (!r.ok()) return fail(*r.error);
    if (!start) return UploadStart::Started;
    // Moonraker keeps a file that Klipper did not start (another job runs, Klipper is shut down)
    // and answers 201 all the same; print_started and print_queued say what happened. Its upload
    // handler sends them at the top level of the reply, not under "result" as its other replies
    // are; a reply that does wrap them is read there.
    auto reply = parseJson(r.body);
    static const Json none;
    const Json& top = reply ? *reply : none;
    const Json* started = memberFold(top, "print_started");
    const Json* queued = memberFold(top, "print_queued");
    if (!started && !queued) {
        const Json& result = member(top, "result");
        started = memberFold(result, "print_started");
        queued = memberFold(result, "print_queued");
    }
    auto isTrue = [](const Json* v) { return v && v->is_boolean() && v->get<bool>(); };
    if (isTrue(started)) return UploadStart::Started;
    if (isTrue(queued)) return UploadStart::Queued;
    // A reply without the flags comes from a Moonraker that does not say; it is taken as started.
    if (started && started->is_boolean()) return fail(printNotStarted(moonrakerStateNow(base, apiKey)));
    return UploadStart::Started;
}

Result<ControlRequest> moonrakerControlRequest(std::string_view agentType, std::string_view baseUrl,
                                               std::string_view verb, std::string_view fileName) {
    std::string base = trimSlashes(baseUrl);
    if (verb == "pause" || verb == "resume" || verb == "cancel")
        return ControlRequest{"POST", base + "/printer/print/" + std::string(verb), ""};
    if (verb == "start")
        return ControlRequest{"POST", base + "/printer/print/start?filename=" + queryEscape(safeFileName(fileName)),
                              ""};
    return fail(strf("%s için %s desteklenmiyor", agentType, verb));
}

}  // namespace kelvora
