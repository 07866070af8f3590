// Upload and job-control routes of the HTTP printer fakes, answering as the real servers do.
#include <algorithm>
#include <cctype>

#include "tests/peers/fake_duet.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"

using nlohmann::json;

namespace kelvora::peers {
namespace {

// Linear search over a file list; every fake here keeps its stored names in such a vector, so
// lookups cost one pass.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Appends only when absent, so uploading the same name twice leaves one entry and `files()` lists
// each name once, in the order it was first stored.
void keep(std::vector<std::string>& v, const std::string& s) {
    if (!contains(v, s)) v.push_back(s);
}

// `rfind` at position 0 is a prefix test, so "application/json; charset=utf-8" passes; a request
// without the header yields an empty string and fails.
bool isJson(const httplib::Request& req) {
    return req.get_header_value("Content-Type").rfind("application/json", 0) == 0;
}

// The file part of a multipart upload; nullptr without one (or with an empty file name).
const httplib::MultipartFormData* filePart(const httplib::Request& req, const std::string& field) {
    // The part is looked up by its form field name; a part that exists but has an empty file name
    // is treated as no file at all.
    auto it = req.files.find(field);
    if (it == req.files.end() || it->second.filename.empty()) return nullptr;
    return &it->second;
}

// Returns the text content of a named multipart part, or an empty string when it is missing, so a
// missing field and an empty one look the same to callers.
std::string field(const httplib::Request& req, const std::string& name) {
    auto it = req.files.find(name);
    return it == req.files.end() ? std::string() : it->second.content;
}

}  // namespace

// OctoPrint: POST /api/files/local (multipart "file", "select", "print"), POST
// /api/files/local/<name> {"command":"select","print":true}, POST /api/job pause/resume/cancel.
void FakeOctoPrint::addJobRoutes() {
    // Any POST that `authorised` rejects gets this 403 with a bare "Forbidden" error body.
    auto forbidden = [](httplib::Response& res) { sendJSON(res, {{"error", "Forbidden"}}, 403); };
    server().Post("/api/files/local", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return forbidden(res);
        const auto* file = filePart(req, "file");
        if (!file) return sendJSON(res, {{"error", "No file to upload and no folder to create"}}, 400);
        // Only the exact text "true" asks for printing; "1", "True" or a missing field upload
        // without starting.
        bool print = field(req, "print") == "true";
        // A paused job counts as printing here, so an upload that asks to print is also refused
        // while paused.
        bool printing = printer_.stateText == "Printing" || printer_.stateText == "Paused";
        // The refusal applies only when printing was asked for; a plain upload during a print is
        // still stored.
        if (print && printing) return sendJSON(res, {{"error", "Printer is already printing, cannot select for printing"}}, 409);
        // The file is stored and recorded before any start, so the recorded jobs read "upload"
        // then "start" for the same name.
        keep(files_, file->filename);
        recordJobLocked({"upload", file->filename, file->content});
        // Starting sets the state, the selected file and a completion of 0; `fileSize` keeps
        // whatever value it had.
        if (print) {
            printer_.stateText = "Printing";
            printer_.fileName = file->filename;
            printer_.completion = 0.0;
            recordJobLocked({"start", file->filename, ""});
        }
        sendJSON(res,
                 {{"done", true}, {"files", {{"local", {{"name", file->filename}, {"origin", "local"}}}}}}, 201);
    });
    // The capture takes the whole rest of the path, slashes included, and it must equal a stored
    // name exactly.
    server().Post(R"(/api/files/local/(.+))", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return forbidden(res);
        if (!isJson(req)) return sendJSON(res, {{"error", "Expected content-type JSON"}}, 400);
        std::string name = req.matches[1];
        // Parsing without exceptions turns malformed JSON into a discarded value, which fails
        // `is_object` and gets the 400 below.
        json cmd = json::parse(req.body, nullptr, false);
        if (!cmd.is_object() || cmd.value("command", "") != "select")
            return sendJSON(res, {{"error", "Unknown command"}}, 400);
        // Only names stored by an upload through this fake can be selected; anything else is 404
        // with the name echoed.
        if (!contains(files_, name)) return sendJSON(res, {{"error", "File not found on 'local': " + name}}, 404);
        // Without "print" the command only replaces `fileName`, whatever the printer state, even
        // during a print.
        if (cmd.value("print", false)) {
            if (printer_.stateText == "Printing" || printer_.stateText == "Paused")
                return sendJSON(res, {{"error", "Printer is already printing, cannot select for printing"}}, 409);
            printer_.stateText = "Printing";
            printer_.completion = 0.0;
            recordJobLocked({"start", name, ""});
        }
        printer_.fileName = name;
        res.status = 204;
    });
    server().Post("/api/job", [this, forbidden](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!authorised(req)) return forbidden(res);
        if (!isJson(req)) return sendJSON(res, {{"error", "Expected content-type JSON"}}, 400);
        json cmd = json::parse(req.body, nullptr, false);
        std::string command = cmd.is_object() ? cmd.value("command", "") : "";
        // A missing action defaults to "toggle", which matches neither pause branch:
        // {"command":"pause"} alone falls through to the 400 "Unknown command".
        std::string action = cmd.is_object() ? cmd.value("action", "toggle") : "";
        const std::string state = printer_.stateText;
        auto refuse = [&](const std::string& what) {
            sendJSON(res, {{"error", "Printer is neither printing nor paused, '" + what + "' command cannot be performed"}},
                     409);
        };
        // Pause is accepted only from exactly "Printing"; a state text such as "Printing from SD"
        // is refused.
        if (command == "pause" && action == "pause") {
            if (state != "Printing") return refuse("pause");
            printer_.stateText = "Paused";
            recordJobLocked({"pause", "", ""});
        } else if (command == "pause" && action == "resume") {
            if (state != "Paused") return refuse("resume");
            printer_.stateText = "Printing";
            recordJobLocked({"resume", "", ""});
        } else if (command == "cancel") {
            // Cancel works from "Printing" or "Paused" and returns to "Operational" with no
            // completion, but leaves `fileName` as it was.
            if (state != "Printing" && state != "Paused") return refuse("cancel");
            printer_.stateText = "Operational";
            printer_.completion.reset();
            recordJobLocked({"cancel", "", ""});
        } else {
            return sendJSON(res, {{"error", "Unknown command"}}, 400);
        }
        res.status = 204;
    });
}

std::vector<std::string> FakeOctoPrint::files() const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
}

// Moonraker: POST /server/files/upload (multipart "file", "root", "print"),
// POST /printer/print/start?filename=, /printer/print/pause, /resume, /cancel.
void FakeMoonraker::addJobRoutes() {
    // Returns true after writing the 401, so each route returns at once; with no key set every
    // request passes. Only the header is checked, never a query parameter.
    auto refused = [this](const httplib::Request& req, httplib::Response& res) {
        if (!apiKey_.empty() && req.get_header_value("X-Api-Key") != apiKey_) {
            sendJSON(res, {{"error", {{"code", 401}, {"message", "Unauthorized"}}}}, 401);
            return true;
        }
        return false;
    };
    // Must run with `mu_` held. `operator[]` creates `print_stats` or `virtual_sdcard` when
    // absent, so a start always leaves both objects present.
    auto startLocked = [this](const std::string& name) {
        objects_["print_stats"]["state"] = "printing";
        objects_["print_stats"]["filename"] = name;
        objects_["virtual_sdcard"]["is_active"] = true;
        objects_["virtual_sdcard"]["progress"] = 0.0;
        recordJobLocked({"start", name, ""});
    };
    server().Post("/server/files/upload", [this, refused, startLocked](const httplib::Request& req,
                                                                         httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (refused(req, res)) return;
        const auto* file = filePart(req, "file");
        if (!file) return sendJSON(res, {{"error", {{"code", 400}, {"message", "No file name specified in upload form"}}}}, 400);
        // A missing or empty "root" field means "gcodes".
        std::string root = field(req, "root").empty() ? "gcodes" : field(req, "root");
        // Only the "gcodes" root is accepted; for example "config" gets 400 "Invalid root request:
        // config".
        if (root != "gcodes") return sendJSON(res, {{"error", {{"code", 400}, {"message", "Invalid root request: " + root}}}}, 400);
        keep(files_, file->filename);
        recordJobLocked({"upload", file->filename, file->content});
        bool started = false;
        // The check compares with "printing" only: a "paused" or absent state (null) both differ,
        // so the upload starts a new job over it.
        if (field(req, "print") == "true" && objects_["print_stats"]["state"] != "printing") {
            startLocked(file->filename);
            started = true;
        }
        // The reply carries the stored path, the root and the body's byte count; this reply always
        // reports `print_queued` as false.
        sendJSON(res,
                 {{"result",
                   {{"item", {{"path", file->filename}, {"root", root}, {"size", file->content.size()}}},
                    {"print_started", started},
                    {"print_queued", false},
                    {"action", "create_file"}}}},
                 201);
    });
    server().Post("/printer/print/start", [this, refused, startLocked](const httplib::Request& req,
                                                                         httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (refused(req, res)) return;
        // The file name comes from the query string, not the body; a missing parameter gives an
        // empty name, which is never stored and so gets the 400 below.
        std::string name = req.get_param_value("filename");
        if (!contains(files_, name))
            return sendJSON(res, {{"error", {{"code", 400}, {"message", "Unable to open file \"" + name + "\""}}}}, 400);
        // The same "printing"-only test as the upload: a paused job is replaced by the new start.
        if (objects_["print_stats"]["state"] == "printing")
            return sendJSON(res, {{"error", {{"code", 400}, {"message", "Print is already active"}}}}, 400);
        startLocked(name);
        sendJSON(res, {{"result", "ok"}});
    });
    // Each iteration builds its own `verb` string and the lambda copies it, so the three routes
    // each keep their own verb.
    for (const std::string verb : {"pause", "resume", "cancel"}) {
        server().Post("/printer/print/" + verb, [this, refused, verb](const httplib::Request& req,
                                                                      httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            if (refused(req, res)) return;
            // A reference into `objects_`, so the assignments below change `print_stats` in place.
            json& state = objects_["print_stats"]["state"];
            if (verb == "pause" && state == "printing") state = "paused";
            if (verb == "resume" && state == "paused") state = "printing";
            // Cancel clears `is_active` but leaves `virtual_sdcard.progress` at its last value.
            if (verb == "cancel" && (state == "printing" || state == "paused")) {
                state = "cancelled";
                objects_["virtual_sdcard"]["is_active"] = false;
            }
            // Every call is recorded and answered "ok", even when the state did not match and
            // nothing changed.
            recordJobLocked({verb, "", ""});
            sendJSON(res, {{"result", "ok"}});
        });
    }
}

std::vector<std::string> FakeMoonraker::files() const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
}

// PrusaLink (API v1): PUT /api/v1/files/<storage>/<name> with Overwrite and Print-After-Upload,
// POST /api/v1/files/<storage>/<name> to print it, GET /api/v1/job, PUT /api/v1/job/<id>/pause
// and /resume, DELETE /api/v1/job/<id>.
void FakePrusaLink::addJobRoutes() {
    auto notFound = [](httplib::Response& res) {
        sendJSON(res, {{"title", "Not Found"}, {"message", "The requested resource was not found"}}, 404);
    };
    auto conflict = [](httplib::Response& res, const std::string& why) {
        sendJSON(res, {{"title", "Conflict"}, {"message", why}}, 409);
    };
    // Each start takes a new id, so an id from a finished or cancelled job no longer matches the
    // pause, resume and delete routes.
    auto startLocked = [this](const std::string& name) {
        ++jobId_;
        jobFile_ = name;
        status_["printer"]["state"] = "PRINTING";
        status_["job"] = {{"id", jobId_}, {"progress", 0}, {"time_remaining", 600}, {"time_printing", 0}};
        recordJobLocked({"start", name, ""});
    };
    // Printing and paused both count as busy, for uploads that print and for starts.
    auto busyLocked = [this] {
        std::string s = status_["printer"].value("state", "");
        return s == "PRINTING" || s == "PAUSED";
    };
    server().Put(R"(/api/v1/files/([^/]+)/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        // Authentication is checked before `mu_` is taken.
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        std::string storage = req.matches[1], name = req.matches[2];
        if (storage != storage_) return notFound(res);
        // The content type must equal "application/octet-stream" exactly; a value with parameters
        // gets 415.
        if (req.get_header_value("Content-Type") != "application/octet-stream")
            return sendJSON(res, {{"title", "Unsupported Media Type"}}, 415);
        // Files are keyed as "<storage>/<name>", unlike the other fakes, so `files()` returns, for
        // example, "usb/cube.bgcode".
        std::string path = storage + "/" + name;
        // An existing file is replaced only with the structured-header boolean "?1" in Overwrite;
        // otherwise 409 "File exists".
        if (contains(files_, path) && req.get_header_value("Overwrite") != "?1") return conflict(res, "File exists");
        bool print = req.get_header_value("Print-After-Upload") == "?1";
        // The busy check comes before storing, so a refused print-after-upload leaves no file and
        // records nothing.
        if (print && busyLocked()) return conflict(res, "Printer is busy");
        keep(files_, path);
        recordJobLocked({"upload", name, req.body});
        if (print) startLocked(name);
        res.status = 201;
    });
    server().Post(R"(/api/v1/files/([^/]+)/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        std::string storage = req.matches[1], name = req.matches[2];
        // An unknown storage and an unknown file both answer the same 404.
        if (storage != storage_ || !contains(files_, storage + "/" + name)) return notFound(res);
        if (busyLocked()) return conflict(res, "Printer is busy");
        startLocked(name);
        res.status = 204;
    });
    server().Get("/api/v1/job", [this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        // No job object means 204 with no body, the state after a delete.
        if (!status_.contains("job") || !status_["job"].is_object()) {
            res.status = 204;
            return;
        }
        const json& job = status_["job"];
        // The id falls back to the current `jobId_` when the job object lacks one.
        json body = {{"id", job.value("id", jobId_)}, {"state", status_["printer"]["state"]}};
        for (const char* k : {"progress", "time_remaining", "time_printing"})
            if (job.contains(k)) body[k] = job[k];
        // Example: "shape_test.bgcode" gives stem "shape_test" and extension "bgcode", so
        // "shape_~1.bgc", upper-cased to "SHAPE_~1.BGC". A name without a dot keeps the whole name
        // as the stem and an empty extension: "cube" becomes "CUBE~1.".
        if (!jobFile_.empty()) {
            // The FAT short name the printer's USB storage gives a long one: "SHAPE~1.BGC".
            const size_t dot = jobFile_.rfind('.');
            std::string stem = jobFile_.substr(0, dot), ext = dot == std::string::npos ? "" : jobFile_.substr(dot + 1);
            std::string shortName = stem.substr(0, 6) + "~1." + ext.substr(0, 3);
            for (char& c : shortName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // The size and timestamp are fixed numbers, not taken from the uploaded body.
            body["file"] = {{"refs", {{"download", "/" + storage_ + "/" + jobFile_}}},
                            {"name", shortName},
                            {"display_name", jobFile_},
                            {"path", "/" + storage_},
                            {"size", 812345},
                            {"m_timestamp", 1765900000}};
        }
        sendJSON(res, body);
    });
    server().Put(R"(/api/v1/job/(\d+)/(pause|resume))", [=, this](const httplib::Request& req,
                                                                  httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        // The id is compared as text, so with `jobId_` 7 the path "/api/v1/job/007/pause" gets
        // 404.
        if (!status_.contains("job") || std::to_string(jobId_) != std::string(req.matches[1])) return notFound(res);
        std::string verb = req.matches[2];
        json& state = status_["printer"]["state"];
        if (verb == "pause") {
            if (state != "PRINTING") return conflict(res, "Not printing");
            state = "PAUSED";
        } else {
            if (state != "PAUSED") return conflict(res, "Not paused");
            state = "PRINTING";
        }
        // Only an actual state change is recorded; both refusals return before this line.
        recordJobLocked({verb, "", ""});
        res.status = 204;
    });
    server().Delete(R"(/api/v1/job/(\d+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        if (!checkAuth(req, res)) return;
        std::lock_guard<std::mutex> lock(mu_);
        // Delete works from any state, printing, paused or not, and afterwards GET /api/v1/job
        // answers 204.
        if (!status_.contains("job") || std::to_string(jobId_) != std::string(req.matches[1])) return notFound(res);
        status_["printer"]["state"] = "IDLE";
        status_.erase("job");
        jobFile_.clear();
        recordJobLocked({"cancel", "", ""});
        res.status = 204;
    });
}

// Files stored under the old storage name keep their old prefix in `files_`, so they are no longer
// found through the new one.
void FakePrusaLink::setStorage(std::string storage) {
    std::lock_guard<std::mutex> lock(mu_);
    storage_ = std::move(storage);
    status_["storage"] = {{"path", "/" + storage_ + "/"}, {"name", storage_}, {"read_only", false}};
}

std::vector<std::string> FakePrusaLink::files() const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
}

void FakeDuet::reject(httplib::Response& res, const std::string& why) {
    // A 500 HTML page carries the reason text.
    res.status = 500;
    res.set_content("<!DOCTYPE html><html><head><title>Duet</title></head><body><h3>" + why + "</h3></body></html>",
                    "text/html");
}

// Duet: the DSF routes PUT /machine/file/<path> and POST /machine/code (a standalone board's web
// server refuses both with 500), and the firmware's own GET /rr_gcode and POST /rr_upload.
void FakeDuet::addJobRoutes() {
    server().Put(R"(/machine/file/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        // A standalone board refuses the upload before anything is stored.
        if (standalone_) return reject(res, "Unknown message type or not authenticated");
        std::string path = req.matches[1];
        keep(files_, path);
        recordJobLocked({"upload", path, req.body});
        res.status = 201;
    });
    server().Post("/machine/code", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        // With a password set and no open session the authentication text comes first; otherwise
        // the POST-only-rr_upload text.
        if (standalone_) {
            if (!password_.empty() && sessions_ == 0) return reject(res, "Unknown message type or not authenticated");
            return reject(res, "only rr_upload is supported for POST requests");
        }
        // The `<=` lets the text after the last newline run too. Example: "M25\nM24" runs "M25"
        // (end 3), then "M24" (end at size 7), then stops at start 8. A trailing newline yields an
        // empty last line, which is skipped. A "\r" stays on the line, so "M25\r" is logged but
        // matches no command.
        size_t start = 0;
        while (start <= req.body.size()) {
            size_t end = req.body.find('\n', start);
            if (end == std::string::npos) end = req.body.size();
            std::string line = req.body.substr(start, end - start);
            if (!line.empty()) runGcodeLocked(line);
            start = end + 1;
        }
        res.set_content("", "text/plain");
    });
    server().Get("/rr_gcode", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (refusedLocked(res)) return;
        // The whole parameter is one line; it is not split at newlines.
        runGcodeLocked(req.get_param_value("gcode"));
        sendJSON(res, {{"buff", 255}});
    });
    server().Post("/rr_upload", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        // Uploads need an open session only when a password is set.
        if (!password_.empty() && sessions_ == 0) return reject(res, "Unknown message type or not authenticated");
        std::string path = req.get_param_value("name");
        // A missing name still answers HTTP 200, with "err" 1 in the body.
        if (path.empty()) return sendJSON(res, {{"err", 1}});
        keep(files_, path);
        recordJobLocked({"upload", path, req.body});
        sendJSON(res, {{"err", 0}});
    });
}

// Must run with `mu_` held. Every line goes into `gcode_` first, whether or not it is understood.
void FakeDuet::runGcodeLocked(const std::string& line) {
    gcode_.push_back(line);
    // The prefix is five characters and the size test ensures at least one character between the
    // quotes. Example: `M32 "a.g"` has size 9, so substr(5, 3) gives "a.g".
    if (line.rfind("M32 \"", 0) == 0 && line.size() > 6 && line.back() == '"') {
        std::string path = line.substr(5, line.size() - 6);
        // An unknown file leaves the state unchanged and records no job, though the line stays in
        // `gcode_`.
        if (!contains(files_, path)) return;  // RRF reports "Failed to open file" and stays idle
        machine_.status = "processing";
        machine_.fileName = path;
        machine_.filePosition = 0.0;
        recordJobLocked({"start", path, ""});
    } else if (line == "M25") {
        // The pause is recorded even when nothing was processing; the same holds for M24 below.
        if (machine_.status == "processing") machine_.status = "paused";
        recordJobLocked({"pause", "", ""});
    } else if (line == "M24") {
        if (machine_.status == "paused") machine_.status = "processing";
        recordJobLocked({"resume", "", ""});
    } else if (line == "M0") {
        // M0 always returns to idle and clears the file name, whatever the state, but leaves
        // `filePosition` as it was.
        machine_.status = "idle";
        machine_.fileName.clear();
        recordJobLocked({"cancel", "", ""});
    }
}

// Returns a copy taken under the lock, so callers see one consistent snapshot; `files()` and
// `gcode()` below do the same.
FakeDuet::Machine FakeDuet::machine() const {
    std::lock_guard<std::mutex> lock(mu_);
    return machine_;
}

std::vector<std::string> FakeDuet::files() const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
}

std::vector<std::string> FakeDuet::gcode() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gcode_;
}

}  // namespace kelvora::peers
