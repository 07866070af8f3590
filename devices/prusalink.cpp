#include "devices/prusalink.h"

#include "base/format.h"
#include "base/json.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {

namespace {

inline constexpr const char* kPrusalinkBusy = "yazıcı meşgul";

// The message of the printer's condition when it is not OK: its serial line, firmware and
// hardware (Prusa-Link's printer conditions), which put the printer in ERROR (state_manager.py
// link_error_detected). The network and Connect conditions (status_connect: "Eth|WLAN has no IP
// address", a Connect that cannot be reached) never set the printer's state, and a printer the
// agent reads over the network is no printer that lost its network: they are no reason of a busy,
// failed or refused printer.
std::string prusalinkReason(const Json& printer) {
    const Json& cond = member(printer, "status_printer");
    const Json& ok = member(cond, "ok");
    if (!ok.is_boolean() || ok.get<bool>()) return {};
    return trimSpace(anyString(member(cond, "message")));
}

}  // namespace

Result<PrinterState> readPrusalink(const PrinterSetting& s) {
    const std::string base = trimSlashes(s.baseUrl);
    auto reply = prusalinkGetJSON(base + "/api/v1/status", s.apiKey, kDeviceReadTimeout);
    if (!reply) return fail(reply.error());
    const Json& printer = member(*reply, "printer");
    const Json& job = member(*reply, "job");

    PrinterState st;
    const std::string state = asciiUpper(anyString(member(printer, "state")));
    if (state == "PRINTING") {
        st.State = "printing";
    } else if (state == "PAUSED") {
        st.State = "paused";
    } else if (state == "ERROR" || state == "ATTENTION") {
        st.State = "error";
    } else {
        st.State = "idle";
    }
    st.Progress = fptr(member(job, "progress"));
    st.NozzleTemp = fptr(member(printer, "temp_nozzle"));
    st.BedTemp = fptr(member(printer, "temp_bed"));
    st.Message = anyString(member(job, "file"));
    // Prusa-Link (the Raspberry Pi edition) names what is wrong with the printer in its printer
    // condition (its serial line and firmware). The reason outranks the file.
    const std::string why = prusalinkReason(printer);
    auto said = [&](PrinterState& out) -> PrinterState& {
        if (out.State == "error" && !why.empty()) out.Message = why;
        // BUSY (starting up, homing, a command from the printer's own menu) runs no job: it reads
        // as idle, and says so.
        if (state == "BUSY")
            out.Message = why.empty() ? std::string(kPrusalinkBusy) : strf("%s: %s", kPrusalinkBusy, why);
        return out;
    };
    st.RemainingSec = fptr(member(job, "time_remaining"));
    st.ElapsedSec = fptr(member(job, "time_printing"));
    if (!job.is_object() && st.State != "printing" && st.State != "paused") return said(st);

    // The status names no file: the job resource does, and answers 204 when no job runs. Its
    // failure costs only the file name and times.
    auto current = prusalinkGetJSON(base + "/api/v1/job", s.apiKey, kDeviceReadTimeout);
    if (!current || current->empty()) return said(st);
    const Json& file = member(*current, "file");
    std::string name = anyString(member(file, "display_name"));
    if (name.empty()) name = anyString(member(file, "name"));
    if (!name.empty()) st.Message = name;
    if (auto v = fptr(member(*current, "time_remaining"))) st.RemainingSec = v;
    if (auto v = fptr(member(*current, "time_printing"))) st.ElapsedSec = v;
    if (!st.Progress) st.Progress = fptr(member(*current, "progress"));
    return said(st);
}

PrinterReply prusalinkDo(const std::string& method, const std::string& url, const std::string& apiKey,
                         std::string_view body, const HttpHeaders& headers, std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    if (!body.empty()) req.bodyPieces = {{.borrowed = body}};
    capReply(req, timeout);
    return prusalinkPrinterReply(std::move(req), apiKey);
}

namespace {

// The reply's own words: the error that both servers send as JSON to a client that accepts it
// (Prusa-Link's LinkError in conditions.py, the firmware's StatusPage in nhttp/status_page.cpp),
// or as text to one that does not: Prusa-Link's "title\ntext\n\n\nSee: <url>", the firmware's
// "409: Conflict\n\n<why>\n".
struct PrusaRefusal {
    std::string title, message, url;
};
PrusaRefusal prusalinkRefusal(const PrinterReply& r) {
    PrusaRefusal out;
    if (auto reply = parseJson(r.body)) {
        if (!reply->is_object()) return out;
        out.title = trimSpace(textAt(*reply, "title"));
        out.message = trimSpace(textAt(*reply, "message"));
        out.url = trimSpace(textAt(*reply, "url"));
        return out;
    }
    for (const std::string& piece : split(r.body, "\n")) {
        const std::string line = trimSpace(piece);
        if (line.empty()) continue;
        if (out.title.empty()) {
            out.title = line;
        } else if (startsWith(line, "See: ")) {
            out.url = trimSpace(line.substr(5));
        } else if (out.message.empty()) {
            out.message = line;
        }
    }
    return out;
}

// A 409 to an upload with Print-After-Upload that comes after the file was stored: Prusa-Link's
// NotStateToPrint (web/files.py raises it after replace() put the file in place), the firmware's
// "Can't print right now" (nhttp/gcode_upload.cpp, after the rename).
bool storedButNotStarted(const PrusaRefusal& why) {
    return equalFold(why.title, "Not in state to print") || endsWith(why.url, "/error/not-state-to-print") ||
           equalFold(why.message, "Can't print right now");
}

// The printer's state now, as the reason of a print that did not start: "yazıcı durumu: BUSY",
// with the message of its printer condition when that is not OK. Empty when the status cannot be read.
std::string prusalinkStateNow(const std::string& base, const std::string& apiKey) {
    auto reply = prusalinkGetJSON(base + "/api/v1/status", apiKey, kDeviceReadTimeout);
    if (!reply) return {};
    const Json& printer = member(*reply, "printer");
    const std::string state = trimSpace(anyString(member(printer, "state")));
    if (state.empty()) return {};
    const std::string why = prusalinkReason(printer);
    return "yazıcı durumu: " + state + (why.empty() ? "" : " (" + why + ")");
}

// The printer's words for a refused start, then its state.
std::string prusalinkWhyNot(const PrusaRefusal& why, const std::string& base, const std::string& apiKey) {
    std::string out = why.message;
    const std::string state = prusalinkStateNow(base, apiKey);
    if (!state.empty()) out += (out.empty() ? "" : "; ") + state;
    return out;
}

}  // namespace

Status prusalinkUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start) {
    PrinterReply last;
    for (const char* storage : {"usb", "local"}) {
        // G-code's own type: Prusa-Link asks libmagic of an octet-stream upload, which never says
        // G-code (a new file fails, one already there is deleted); the printers' own firmware
        // takes any type and judges the file by its name (.gcode and .bgcode alike). JSON errors
        // carry the reason apart from the status's title.
        HttpHeaders h{{"Content-Type", "text/x.gcode"},
                      {"Accept", "application/json"},
                      {"Overwrite", "?1"},
                      {"Print-After-Upload", start ? "?1" : "?0"}};
        last = prusalinkDo("PUT", base + "/api/v1/files/" + storage + "/" + pathEscape(name), apiKey, content, h,
                           uploadTimeout());
        if (last.ok()) return {};
        if (last.statusIs(409) && start) {
            // The file is stored: sending it to the next storage would only store it twice.
            const PrusaRefusal why = prusalinkRefusal(last);
            if (storedButNotStarted(why)) return fail(printNotStarted(prusalinkWhyNot(why, base, apiKey)));
        }
        if (!last.statusIs(404) && !last.statusIs(409)) break;
    }
    return asStatus(last);
}

namespace {
struct PrusaJob {
    Json id;
};
void decodeFields(JsonIn& in, PrusaJob& j) { in.field("id", j.id); }
}  // namespace

Status prusalinkControl(const std::string& base, const std::string& apiKey, const std::string& verb,
                        const std::string& fileName) {
    if (verb == "start") {
        PrinterReply last;
        for (const char* storage : {"usb", "local"}) {
            last = prusalinkDo("POST", base + "/api/v1/files/" + storage + "/" + pathEscape(safeFileName(fileName)),
                               apiKey, "", {{"Accept", "application/json"}}, kPrinterControlTimeout);
            if (last.ok() || !last.statusIs(404)) break;
        }
        // A refused start says why in the printer's words (the firmware gives none: its state then).
        if (last.statusIs(409)) {
            const std::string why = prusalinkWhyNot(prusalinkRefusal(last), base, apiKey);
            if (!why.empty()) return fail(httpStatusError{409, truncate(why, 160)}.Error());
        }
        return asStatus(last);
    }
    PrinterReply job =
        prusalinkDo("GET", base + "/api/v1/job", apiKey, "", {{"Accept", "application/json"}}, kPrinterControlTimeout);
    std::string id;
    if (job.ok()) {
        auto decoded = decodeJson<PrusaJob>(job.body);
        if (decoded && decoded->id.is_number()) id = dumpJson(decoded->id);
        if (trimSpace(job.body).empty()) return fail("PrusaLink: aktif iş yok");
    }
    // The job resource fails where the job's file is one it cannot describe (500 for a file without
    // a G-code ending); the status names the job's id too, and pause and cancel take it from there.
    if (id.empty()) {
        auto status = prusalinkGetJSON(base + "/api/v1/status", apiKey, kPrinterControlTimeout);
        if (status) {
            const Json& statusId = jsonPath(*status, {"job", "id"});
            if (statusId.is_number_integer()) id = dumpJson(statusId);
        }
        if (id.empty()) return job.ok() ? fail("PrusaLink: aktif iş yok") : asStatus(job);
    }
    if (verb == "pause" || verb == "resume")
        return asStatus(
            prusalinkDo("PUT", base + "/api/v1/job/" + id + "/" + verb, apiKey, "", {}, kPrinterControlTimeout));
    if (verb == "cancel")
        return asStatus(prusalinkDo("DELETE", base + "/api/v1/job/" + id, apiKey, "", {}, kPrinterControlTimeout));
    return fail(strf("prusalink için %s desteklenmiyor", verb));
}

}  // namespace kelvora
