#include "tests/peers/fake_octoprint.h"

#include <algorithm>

using nlohmann::json;

namespace kelvora::peers {
namespace {

json orNull(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

bool has(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// OctoPrint's Printer.is_operational(): connected and in none of the error or offline states.
bool operational(const FakeOctoPrint::Printer& p) {
    return p.connected && !has(p.stateText, "Error") && !has(p.stateText, "Offline");
}

// The state text as OctoPrint reports it; a closed connection is "Offline".
std::string stateText(const FakeOctoPrint::Printer& p) {
    if (!p.connected && !has(p.stateText, "Offline") && !has(p.stateText, "Error")) return "Offline";
    return p.stateText;
}

// A closed port (STATE_CLOSED, STATE_CLOSED_WITH_ERROR): OctoPrint's on_comm_state_change
// (printer/standard.py) drops the selected file and the progress then.
bool closed(const FakeOctoPrint::Printer& p) { return !p.connected || has(p.stateText, "Offline"); }

// The state flags OctoPrint derives from its state.
json flags(const FakeOctoPrint::Printer& p) {
    const std::string& t = p.stateText;
    bool printing = has(t, "Printing");
    bool pausing = has(t, "Pausing");
    bool paused = has(t, "Paused");
    bool cancelling = has(t, "Cancelling");
    bool error = has(t, "Error");
    return {{"operational", p.connected && !error},
            {"printing", printing},
            {"cancelling", cancelling},
            {"pausing", pausing},
            {"resuming", false},
            {"finishing", false},
            {"closedOrError", !p.connected || error},
            {"error", error},
            {"paused", paused},
            {"ready", p.connected && !printing && !paused && !pausing && !error},
            {"sdReady", true}};
}

}  // namespace

// OctoPrint answers an API call without a valid key with 403 and its standard error text.
void FakeOctoPrint::sendForbidden(httplib::Response& res) {
    sendJSON(res,
             {{"error",
               "You don't have the permission to access the requested resource. It is either "
               "read-protected or not readable by the server."}},
             403);
}

FakeOctoPrint::FakeOctoPrint(std::string apiKey) : apiKey_(std::move(apiKey)) {
    auto forbidden = &sendForbidden;
    server().Get("/api/version", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return forbidden(res);
        sendJSON(res, {{"api", "0.1"}, {"server", "1.11.8"}, {"text", "OctoPrint 1.11.8"}});
    });
    server().Get("/api/printer", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return forbidden(res);
        if (!operational(printer_)) return sendJSON(res, {{"error", "Printer is not operational"}}, 409);
        json body = {
            {"sd", {{"ready", true}}},
            {"state", {{"text", printer_.stateText}, {"error", printer_.errorText}, {"flags", flags(printer_)}}},
            {"temperature",
             {{"tool0",
               {{"actual", orNull(printer_.toolActual)}, {"target", orNull(printer_.toolTarget)}, {"offset", 0}}},
              {"bed",
               {{"actual", orNull(printer_.bedActual)}, {"target", orNull(printer_.bedTarget)}, {"offset", 0}}}}},
        };
        sendJSON(res, body);
    });
    server().Get("/api/job", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return forbidden(res);
        const bool hasFile = !printer_.fileName.empty() && !closed(printer_);
        const bool hasProgress = !closed(printer_);
        // printer/standard.py _dict(): a selected file adds its display name and the average print
        // time, and its analysis' filament (null before one); without a file the filament is
        // {"length": null, "volume": null} (recorded/octoprint-1.11.8/job-idle, job-printing).
        json file = {{"name", hasFile ? json(printer_.fileName) : json(nullptr)},
                     {"path", hasFile ? json(printer_.fileName) : json(nullptr)},
                     {"origin", hasFile ? json("local") : json(nullptr)},
                     {"size", hasFile ? json(printer_.fileSize) : json(nullptr)},
                     {"date", hasFile ? json(1797560981) : json(nullptr)}};
        json job = {{"estimatedPrintTime", nullptr},
                    {"lastPrintTime", nullptr},
                    {"filament", {{"length", nullptr}, {"volume", nullptr}}},
                    {"user", nullptr}};
        // A closed port resets the job to the full set of keys, all null (job-offline).
        if (hasFile || closed(printer_)) {
            file["display"] = hasFile ? json(printer_.fileName) : json(nullptr);
            job["averagePrintTime"] = nullptr;
            job["filament"] = nullptr;
            job["user"] = hasFile ? json("maker") : json(nullptr);
        }
        job["file"] = file;
        json body = {
            {"job", job},
            {"progress",
             {{"completion", hasProgress ? orNull(printer_.completion) : json(nullptr)},
              {"filepos", hasProgress && printer_.completion ? json(0) : json(nullptr)},
              {"printTime", hasProgress ? orNull(printer_.printTime) : json(nullptr)},
              {"printTimeLeft", hasProgress ? orNull(printer_.printTimeLeft) : json(nullptr)},
              {"printTimeLeftOrigin", hasProgress && printer_.completion ? json("linear") : json(nullptr)}}},
            {"state", stateText(printer_)},
        };
        // server/api/job.py: the error text only while there is one.
        if (!printer_.errorText.empty()) body["error"] = printer_.errorText;
        sendJSON(res, body);
    });
    addJobRoutes();
}

bool FakeOctoPrint::authorised(const httplib::Request& req) const {
    if (apiKey_.empty()) return true;
    if (req.get_header_value("X-Api-Key") == apiKey_) return true;
    if (req.get_param_value("apikey") == apiKey_) return true;
    return req.get_header_value("Authorization") == "Bearer " + apiKey_;
}

void FakeOctoPrint::setPrinter(const Printer& p) {
    std::lock_guard<std::mutex> lock(mu_);
    printer_ = p;
}

FakeOctoPrint::Printer FakeOctoPrint::printer() const {
    std::lock_guard<std::mutex> lock(mu_);
    return printer_;
}

void FakeOctoPrint::setApiKey(std::string key) {
    std::lock_guard<std::mutex> lock(mu_);
    apiKey_ = std::move(key);
}

// ---- Upload and job control, answering as the real server does ----

// OctoPrint: POST /api/files/local (multipart "file", "select", "print"), POST
// /api/files/local/<name> {"command":"select","print":true}, POST /api/job pause/resume/cancel;
// src/octoprint/server/api/files.py (uploadGcodeFile, gcodeFileCommand) and
// src/octoprint/server/api/job.py (controlJob). Errors are {"error": <description>}, as the
// server's HTTPException handler (src/octoprint/server/__init__.py) writes them for the API.
void FakeOctoPrint::addJobRoutes() {
    // A POST that no valid key authenticates (none, or one OctoPrint does not know, which it takes
    // as an anonymous request) fails the CSRF check before anything else (server/util/csrf.py
    // validate_csrf_request): 400 "CSRF validation failed" (recorded/octoprint-1.11.8).
    auto csrfRefused = [](httplib::Response& res) { sendJSON(res, {{"error", "CSRF validation failed"}}, 400); };
    auto busy = [](const Printer& p) { return has(p.stateText, "Printing") || has(p.stateText, "Paused"); };
    server().Post("/api/files/local", [this, csrfRefused, busy](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return csrfRefused(res);
        const auto* file = filePart(req, "file");
        if (!file) return sendJSON(res, {{"error", "No file to upload and no folder to create"}}, 400);
        const bool selectRequest = formField(req, "select") == "true";
        const bool printRequest = formField(req, "print") == "true";
        // The local storage cannot write a name longer than the file system's 255 bytes
        // (StorageError.INVALID_FILE).
        if (file->filename.size() > 255) return sendJSON(res, {{"error", "Could not upload file, invalid type"}}, 415);
        if (busy(printer_) && printer_.fileName == file->filename)
            return sendJSON(res, {{"error", "Trying to overwrite file that is currently being printed"}}, 409);
        // Not a refusal: a printer that is not operational, or busy with another job, keeps the
        // file, and the reply's effective flags say that it was neither selected nor started.
        const bool ready = operational(printer_) && !busy(printer_);
        const bool toSelect = selectRequest && ready;
        const bool toPrint = printRequest && ready;
        keepOnce(files_, file->filename);
        recordJobLocked({"upload", file->filename, file->content});
        if (toSelect || toPrint) {
            printer_.fileName = file->filename;
            printer_.fileSize = file->content.size();
        }
        if (toPrint) {
            printer_.stateText = "Printing";
            printer_.completion = 0.0;
            recordJobLocked({"start", file->filename, ""});
        }
        // The reply of API versions before 2.0.0, which a client that names no version gets.
        const std::string base = "http://" + req.get_header_value("Host");
        json entry = {{"name", file->filename},
                      {"path", file->filename},
                      {"origin", "local"},
                      {"refs",
                       {{"resource", base + "/api/files/local/" + file->filename},
                        {"download", base + "/downloads/files/local/" + file->filename}}}};
        res.set_header("Location", base + "/api/files/local/" + file->filename);
        sendJSON(
            res,
            {{"files", {{"local", entry}}}, {"done", true}, {"effectiveSelect", toSelect}, {"effectivePrint", toPrint}},
            201);
    });
    server().Post(
        R"(/api/files/local/(.+))", [this, csrfRefused, busy](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            if (!authorised(req)) return csrfRefused(res);
            if (!isJsonBody(req)) return sendJSON(res, {{"error", "Expected content-type JSON"}}, 400);
            std::string name = req.matches[1];
            json cmd = json::parse(req.body, nullptr, false);
            if (!cmd.is_object() || cmd.value("command", "") != "select")
                return sendJSON(res, {{"error", "command is invalid"}}, 400);
            if (!listHas(files_, name))
                return sendJSON(res,
                                {{"error",
                                  "The requested URL was not found on the server. If you entered the URL "
                                  "manually please check your spelling and try again."}},
                                404);
            if (!operational(printer_) || busy(printer_))
                return sendJSON(res, {{"error", "Printer is already printing, cannot select a new file"}}, 409);
            if (cmd.value("print", false)) {
                printer_.stateText = "Printing";
                printer_.completion = 0.0;
                recordJobLocked({"start", name, ""});
            }
            printer_.fileName = name;
            res.status = 204;
        });
    server().Post("/api/job", [this, csrfRefused, busy](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return csrfRefused(res);
        if (!operational(printer_)) return sendJSON(res, {{"error", "Printer is not operational"}}, 409);
        if (!isJsonBody(req)) return sendJSON(res, {{"error", "Expected content-type JSON"}}, 400);
        json cmd = json::parse(req.body, nullptr, false);
        std::string command = cmd.is_object() ? cmd.value("command", "") : "";
        std::string action = cmd.is_object() ? cmd.value("action", "toggle") : "";
        const std::string state = printer_.stateText;
        auto refuse = [&](const std::string& what) {
            sendJSON(res,
                     {{"error", "Printer is neither printing nor paused, '" + what + "' command cannot be performed"}},
                     409);
        };
        if (command == "pause") {
            if (!busy(printer_)) return refuse("pause");
            if (action == "pause" && state == "Printing") {
                printer_.stateText = "Paused";
                recordJobLocked({"pause", "", ""});
            } else if (action == "resume" && state == "Paused") {
                printer_.stateText = "Printing";
                recordJobLocked({"resume", "", ""});
            } else if (action != "pause" && action != "resume") {
                return sendJSON(res, {{"error", "Unknown action"}}, 400);
            }
        } else if (command == "cancel") {
            if (!busy(printer_)) return refuse("cancel");
            printer_.stateText = "Operational";
            printer_.completion.reset();
            recordJobLocked({"cancel", "", ""});
        } else {
            return sendJSON(res, {{"error", "command is invalid"}}, 400);
        }
        res.status = 204;
    });
}

std::vector<std::string> FakeOctoPrint::files() const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
}

}  // namespace kelvora::peers
