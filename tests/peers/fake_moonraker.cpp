#include "tests/peers/fake_moonraker.h"

#include <algorithm>
#include <vector>

using nlohmann::json;

namespace kelvora::peers {
namespace {

std::vector<std::string> splitComma(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string::npos) end = s.size();
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The phrase Tornado puts in "message" when a handler gives no reason of its own.
std::string reasonOf(int code) {
    switch (code) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// Tornado's reason phrase for a reason given (tornado/web.py set_status): one with a "<" or with
// anything outside tabs, spaces and visible characters, such as Klipper's multi-line messages,
// becomes "Unknown".
std::string tornadoReason(const std::string& reason) {
    if (reason.empty() || reason.find('<') != std::string::npos) return "Unknown";
    for (unsigned char c : reason)
        if (c != '\t' && c != ' ' && (c < 0x21 || c == 0x7f)) return "Unknown";
    return reason;
}

// An error as Moonraker's write_error sends it (moonraker/components/application.py):
// {"error": {"code", "message": Tornado's reason, "traceback": the exception's traceback}}, the
// traceback's parts joined with "\n" as format_exception gives them. An API endpoint raises
// HTTPError(code, reason=<the server error>), so the message is the error's text as a reason phrase
// ("Unknown" for Klipper's multi-line ones); the upload handler and the login check raise
// HTTPError(code, <the error>), so the message is the status's phrase. Either way the error's own
// text is on the traceback's last line (recorded/moonraker-0.10.0-31).
json moonrakerFailure(int code, const std::string& error, bool asReason, const std::string& where) {
    const std::string shown = asReason ? error : reasonOf(code) + " (" + error + ")";
    std::string traceback =
        "Traceback (most recent call last):\n\n"
        "  File \"/home/pi/moonraker/moonraker/components/" +
        where +
        "\n\n"
        "moonraker.utils.exceptions.ServerError: " +
        error +
        "\n\n\n"
        "The above exception was the direct cause of the following exception:\n\n\n"
        "Traceback (most recent call last):\n\n"
        "  File \"/home/pi/moonraker-env/lib/python3.11/site-packages/tornado/web.py\", line 1790, in _execute\n"
        "    result = await result\n"
        "             ^^^^^^^^^^^^\n\n"
        "tornado.web.HTTPError: HTTP " +
        std::to_string(code) + ": " + shown + "\n";
    return {
        {"error",
         {{"code", code}, {"message", asReason ? tornadoReason(error) : reasonOf(code)}, {"traceback", traceback}}}};
}

// tornado.escape.url_escape(plus=False), as the upload's Location header has the file's path.
std::string urlEscape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

const char* const kAuthWhere = "authorization.py\", line 896, in authenticate_request";
const char* const kKlippyWhere = "klippy_connection.py\", line 702, in request";
}  // namespace

FakeMoonraker::FakeMoonraker(std::string apiKey) : apiKey_(std::move(apiKey)) {
    objects_ = {
        {"print_stats",
         {{"filename", ""},
          {"total_duration", 0.0},
          {"print_duration", 0.0},
          {"filament_used", 0.0},
          {"state", "standby"},
          {"message", ""},
          {"info", {{"total_layer", nullptr}, {"current_layer", nullptr}}}}},
        {"heater_bed", {{"temperature", 22.5}, {"target", 0.0}, {"power", 0.0}}},
        {"extruder",
         {{"temperature", 24.1},
          {"target", 0.0},
          {"power", 0.0},
          {"can_extrude", false},
          {"pressure_advance", 0.04},
          {"smooth_time", 0.04}}},
        {"display_status", {{"progress", 0.0}, {"message", nullptr}}},  // progress computed at each query
        {"virtual_sdcard", {{"file_path", nullptr}, {"progress", 0.0}, {"is_active", false}, {"file_position", 0}}},
        {"webhooks", {{"state", "ready"}, {"state_message", "Printer is ready"}}},
    };

    server().Get("/printer/objects/query", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!apiKey_.empty() && req.get_header_value("X-Api-Key") != apiKey_)
            return sendJSON(res, moonrakerFailure(401, "Unauthorized", false, kAuthWhere), 401);
        if (!klippyReady_)
            return sendJSON(res, moonrakerFailure(503, "Klippy Host not connected", true, kKlippyWhere), 503);
        json status = json::object();
        json objects = objects_;
        // A config error can stop klippy before it loads the printer's sections: then only its
        // early objects (webhooks among them) are there.
        if (objects_["webhooks"]["state"] == "error") {
            objects = {{"webhooks", objects_["webhooks"]}};
        } else if (hasDisplayStatus_) {
            objects["display_status"]["progress"] = m73_ ? json(*m73_) : objects["virtual_sdcard"]["progress"];
        } else {
            objects.erase("display_status");
        }
        // klippy/webhooks.py _do_query: every object asked for answers, each attribute asked for
        // with its value or null; an object Klipper lacks is an empty one (so named without
        // attributes it answers {}).
        for (const auto& [name, attrs] : req.params) {
            auto obj = objects.find(name);
            const json none = json::object();
            const json& have = obj == objects.end() ? none : *obj;
            if (attrs.empty()) {
                status[name] = have;
                continue;
            }
            json picked = json::object();
            for (const std::string& a : splitComma(attrs)) {
                auto v = have.find(a);
                picked[a] = v != have.end() ? *v : json(nullptr);
            }
            status[name] = picked;
        }
        sendJSON(res, {{"result", {{"eventtime", 3621.58}, {"status", status}}}});
    });
    addJobRoutes();
}

void FakeMoonraker::setObject(const std::string& name, const json& attributes) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[name] = attributes;
}

void FakeMoonraker::setAttribute(const std::string& object, const std::string& attribute, const json& value) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[object][attribute] = value;
}

void FakeMoonraker::removeAttribute(const std::string& object, const std::string& attribute) {
    std::lock_guard<std::mutex> lock(mu_);
    if (objects_.contains(object)) objects_[object].erase(attribute);
}

json FakeMoonraker::object(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return objects_.value(name, json::object());
}

void FakeMoonraker::setApiKey(std::string key) {
    std::lock_guard<std::mutex> lock(mu_);
    apiKey_ = std::move(key);
}

void FakeMoonraker::setHasDisplayStatus(bool has) {
    std::lock_guard<std::mutex> lock(mu_);
    hasDisplayStatus_ = has;
}

void FakeMoonraker::setM73Progress(std::optional<double> fraction) {
    std::lock_guard<std::mutex> lock(mu_);
    m73_ = fraction;
}

void FakeMoonraker::setKlippyState(const std::string& state, const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_["webhooks"] = {{"state", state}, {"state_message", message}};
    // virtual_sdcard stops its work at a shutdown, and print_stats notes the job as paused.
    json& job = objects_["print_stats"]["state"];
    if (state == "shutdown" && job == "printing") {
        job = "paused";
        objects_["virtual_sdcard"]["is_active"] = false;
    }
}

void FakeMoonraker::setKlippyReady(bool ready) {
    std::lock_guard<std::mutex> lock(mu_);
    klippyReady_ = ready;
}

// ---- Upload and job control, answering as the real server does ----

void FakeMoonraker::setQueueUploads(bool queue) {
    std::lock_guard<std::mutex> lock(mu_);
    queueUploads_ = queue;
}

std::vector<std::string> FakeMoonraker::queuedJobs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queued_;
}

// Moonraker: POST /server/files/upload (multipart "file", "root", "print"),
// POST /printer/print/start?filename=, /printer/print/pause, /resume, /cancel.
// The upload follows _finish_gcode_upload (moonraker/components/file_manager/file_manager.py):
// the file is kept whatever happens to the print; it is started only when Klipper is ready and no
// job is printing or paused ("print_started"), else put on the job queue when
// [file_manager] queue_gcode_uploads is on ("print_queued"); a file that is the loaded job's
// is refused with 403 "File is loaded, upload not permitted". The reply is the file manager's result
// as it stands, the flags at the top level beside "item" and "action" (FileUploadHandler.post), with
// a Location header. Job control passes Klipper's own errors on as 400: while Klipper is not ready
// (shut down, in error, starting) every G-code command fails with its state message
// (klippy/gcode.py), and virtual_sdcard refuses a start only while a file is being printed ("SD
// busy"; a paused job's file is replaced). recorded/moonraker-0.10.0-31 holds the real replies.
void FakeMoonraker::addJobRoutes() {
    auto refused = [this](const httplib::Request& req, httplib::Response& res) {
        if (!apiKey_.empty() && req.get_header_value("X-Api-Key") != apiKey_) {
            sendJSON(res, moonrakerFailure(401, "Unauthorized", false, kAuthWhere), 401);
            return true;
        }
        if (!klippyReady_ && req.path != "/server/files/upload") {
            sendJSON(res, moonrakerFailure(503, "Klippy Host not connected", true, kKlippyWhere), 503);
            return true;
        }
        return false;
    };
    // A G-code command while Klipper is not ready: its state message as the error.
    auto notReady = [this](httplib::Response& res) {
        const json& webhooks = objects_["webhooks"];
        if (webhooks.value("state", "ready") == "ready") return false;
        sendJSON(res, moonrakerFailure(400, webhooks.value("state_message", ""), true, kKlippyWhere), 400);
        return true;
    };
    // print_stats.set_current_file resets the job's stats; display_status keeps its M117 text.
    auto startLocked = [this](const std::string& name) {
        objects_["print_stats"]["message"] = "";
        objects_["print_stats"]["print_duration"] = 0.0;
        objects_["print_stats"]["total_duration"] = 0.0;
        objects_["print_stats"]["state"] = "printing";
        objects_["print_stats"]["filename"] = name;
        objects_["virtual_sdcard"]["is_active"] = true;
        objects_["virtual_sdcard"]["progress"] = 0.0;
        recordJobLocked({"start", name, ""});
    };
    auto busyLocked = [this] {
        const json& state = objects_["print_stats"]["state"];
        return klippyReady_ && (state == "printing" || state == "paused");
    };
    server().Post("/server/files/upload", [this, refused, startLocked, busyLocked](const httplib::Request& req,
                                                                                   httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (refused(req, res)) return;
        const auto* file = filePart(req, "file");
        if (!file)
            return sendJSON(
                res, moonrakerFailure(400, "Multipart filename omitted", false, "application.py\", line 1004, in post"),
                400);
        std::string root = formField(req, "root").empty() ? "gcodes" : formField(req, "root");
        if (root != "gcodes")
            return sendJSON(res,
                            moonrakerFailure(400, "Invalid root request: " + root, false,
                                             "file_manager/file_manager.py\", line 812, in _parse_upload_args"),
                            400);
        if (busyLocked() && objects_["print_stats"]["filename"] == file->filename)
            return sendJSON(res,
                            moonrakerFailure(403, "File is loaded, upload not permitted", false,
                                             "file_manager/file_manager.py\", line 904, in _finish_gcode_upload"),
                            403);
        keepOnce(files_, file->filename);
        recordJobLocked({"upload", file->filename, file->content});
        bool started = false;
        bool queued = false;
        if (formField(req, "print") == "true") {
            // Klipper that is not ready (not connected, shut down) refuses the start, which
            // Moonraker only notes.
            const json& webhooks = objects_.contains("webhooks") ? objects_["webhooks"] : json::object();
            const bool ready = klippyReady_ && webhooks.value("state", "ready") == "ready";
            if (!busyLocked() && ready) {
                startLocked(file->filename);
                started = true;
            }
            if (queueUploads_ && !started) {
                queued_.push_back(file->filename);
                queued = true;
            }
        }
        res.set_header("Location", "http://" + req.get_header_value("Host") + "/server/files/" + root + "/" +
                                       urlEscape(file->filename));
        sendJSON(res,
                 {{"action", "create_file"},
                  {"item",
                   {{"modified", 1797559712.53827},
                    {"size", file->content.size()},
                    {"permissions", "rw"},
                    {"path", file->filename},
                    {"root", root}}},
                  {"print_started", started},
                  {"print_queued", queued}},
                 201);
    });
    server().Post("/printer/print/start",
                  [this, refused, notReady, startLocked](const httplib::Request& req, httplib::Response& res) {
                      std::lock_guard<std::mutex> lock(mu_);
                      if (refused(req, res) || notReady(res)) return;
                      std::string name = req.get_param_value("filename");
                      // Klipper's own errors (klippy/extras/virtual_sdcard.py), passed on with status 400.
                      if (objects_["print_stats"]["state"] == "printing")
                          return sendJSON(res, moonrakerFailure(400, "SD busy", true, kKlippyWhere), 400);
                      if (!listHas(files_, name))
                          return sendJSON(res, moonrakerFailure(400, "Unable to open file", true, kKlippyWhere), 400);
                      startLocked(name);
                      sendJSON(res, {{"result", "ok"}});
                  });
    for (const std::string verb : {"pause", "resume", "cancel"}) {
        server().Post("/printer/print/" + verb,
                      [this, refused, notReady, verb](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard<std::mutex> lock(mu_);
                          if (refused(req, res) || notReady(res)) return;
                          json& state = objects_["print_stats"]["state"];
                          if (verb == "pause" && state == "printing") state = "paused";
                          if (verb == "resume" && state == "paused") state = "printing";
                          if (verb == "cancel" && (state == "printing" || state == "paused")) {
                              state = "cancelled";
                              objects_["virtual_sdcard"]["is_active"] = false;
                          }
                          recordJobLocked({verb, "", ""});
                          sendJSON(res, {{"result", "ok"}});
                      });
    }
}

std::vector<std::string> FakeMoonraker::files() const {
    std::lock_guard<std::mutex> lock(mu_);
    return files_;
}

}  // namespace kelvora::peers
