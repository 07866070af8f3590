#include "devices/octoprint.h"

#include "base/format.h"
#include "base/json.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/http.h"

namespace kelvora {

namespace {

std::string octoprintState(const std::string& text) {
    if (contains(text, "print") && !contains(text, "paus")) return "printing";
    if (contains(text, "paus")) return "paused";
    if (text == "operational" || text == "ready" || text == "idle") return "idle";
    // "Error" and "Offline after error" (comm.py getStateString) are a printer that halted, with
    // its text in the reply's "error": no unplugged printer.
    if (contains(text, "error")) return "error";
    if (contains(text, "offline") || contains(text, "closed")) return "offline";
    return "idle";
}

}  // namespace

Result<PrinterState> readOctoprint(const PrinterSetting& s) {
    const std::string base = trimSlashes(s.baseUrl);
    auto version = jsonHTTPGet(base + "/api/version", s.apiKey, false, kDeviceReadTimeout);
    if (!version) return fail(version.error());
    auto printer = jsonHTTPGet(base + "/api/printer", s.apiKey, false, kDeviceReadTimeout);
    // OctoPrint answers 409 whenever the printer is not operational (offline, in error); the job
    // reply still carries the state text then.
    const bool notOperational = !printer && printer.error().message == "HTTP 409";
    if (!printer && !notOperational) return fail(printer.error());
    auto job = jsonHTTPGet(base + "/api/job", s.apiKey, false, kDeviceReadTimeout);
    if (!job) return fail(job.error());

    PrinterState st;
    const Json noPrinter = Json::object();
    const Json& printerReply = notOperational ? noPrinter : *printer;
    const Json& text = notOperational ? member(*job, "state") : jsonPath(printerReply, {"state", "text"});
    st.State = octoprintState(asciiLower(anyString(text)));
    st.NozzleTemp = fptr(jsonPath(printerReply, {"temperature", "tool0", "actual"}));
    st.BedTemp = fptr(jsonPath(printerReply, {"temperature", "bed", "actual"}));
    st.Message = anyString(jsonPath(*job, {"job", "file", "name"}));
    if (st.State == "error") {
        // The job reply names the error only while there is one; the printer reply always has the key.
        std::string why = anyString(member(*job, "error"));
        if (why.empty()) why = anyString(jsonPath(printerReply, {"state", "error"}));
        if (!why.empty()) st.Message = why;
    }
    if (st.State == "printing") st.Progress = fptr(jsonPath(*job, {"progress", "completion"}));
    return st;
}

namespace {
// The printer's state as OctoPrint words it ("Printing", "Offline"), for a start it did not make;
// empty when it cannot be read.
std::string octoprintStateNow(const std::string& base, const std::string& apiKey) {
    auto job = jsonHTTPGet(base + "/api/job", apiKey, false, kDeviceReadTimeout);
    if (!job) return {};
    std::string state = trimSpace(anyString(member(*job, "state")));
    return state.empty() ? std::string() : "yazıcı durumu: " + state;
}
}  // namespace

PrinterReply octoprintPostReply(PrinterReply r, const std::string& apiKey) {
    if (apiKey.empty() || !r.statusIs(400) || r.status->Body != "CSRF validation failed") return r;
    HttpRequest sent;
    sent.headers.emplace_back("X-Api-Key", apiKey);
    r.error = Error(credentialRefused(400, sent));
    return r;
}

Status octoprintUpload(const std::string& base, const std::string& apiKey, const std::string& name,
                       std::string_view content, bool start) {
    std::string flag = start ? "true" : "false";
    PrinterReply r = octoprintPostReply(
        multipartUpload(base + "/api/files/local", apiKey, name, content, {{"select", flag}, {"print", flag}}), apiKey);
    if (!r.ok()) return fail(*r.error);
    if (!start) return {};
    // OctoPrint keeps a file that it cannot start (another job runs, no printer is connected, the
    // key may not print) and answers 201 all the same: only effectivePrint says what it did.
    auto reply = parseJson(r.body);
    const Json* effective = reply ? memberFold(*reply, "effectivePrint") : nullptr;
    if (effective && effective->is_boolean() && !effective->get<bool>())
        return fail(printNotStarted(octoprintStateNow(base, apiKey)));
    return {};
}

Result<ControlRequest> octoprintControlRequest(std::string_view baseUrl, std::string_view verb,
                                               std::string_view fileName) {
    std::string base = trimSlashes(baseUrl);
    if (verb == "pause") return ControlRequest{"POST", base + "/api/job", R"({"command":"pause","action":"pause"})"};
    if (verb == "resume") return ControlRequest{"POST", base + "/api/job", R"({"command":"pause","action":"resume"})"};
    if (verb == "cancel") return ControlRequest{"POST", base + "/api/job", R"({"command":"cancel"})"};
    if (verb == "start")
        return ControlRequest{"POST", base + "/api/files/local/" + pathEscape(safeFileName(fileName)),
                              R"({"command":"select","print":true})"};
    return fail(strf("%s için %s desteklenmiyor", "octoprint", verb));
}

}  // namespace kelvora
