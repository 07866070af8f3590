#include "tests/peers/fake_duet.h"

#include <algorithm>
#include <map>

using nlohmann::json;

namespace kelvora::peers {
namespace {

json orNull(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

json heater(const std::optional<double>& current, double active) {
    return {{"active", active}, {"current", orNull(current)}, {"standby", 0}, {"state", "active"}, {"sensor", 0}};
}

// rr_model answers as RepRapFirmware's object model explorer does (ObjectModel.cpp,
// ObjectExplorationContext and ObjectModel::ReportAsJson, RepRapFirmware 3.5): every member carries
// the flags of its table entry (ObjectModelEntryFlags: live for values that change often during a
// job, verbose, or none); "f" reports only live members (includeNonLive = false), "v" adds the
// verbose ones (excludeVerbose = false), "n" reports members whose value is null (includeNulls),
// "dN" sets the depth (default 1 for the root, 99 below a key); an object past the depth is written
// {}, arrays do not count as a level, and null elements of an array stay.
enum : unsigned { kNoFlags = 0, kLive = 1, kVerbose = 2 };

// The flags of a member by its path, array elements as "[]": the root table of RepRap.cpp, Heat.cpp,
// Heater.cpp, PrintMonitor.cpp, the state table of RepRap.cpp and Tool.cpp. Members not listed
// (job.file with its size and name, heat.bedHeaters, tools[].heaters, boards[].firmwareName, ...)
// have no flag.
unsigned memberFlags(const std::string& path) {
    static const std::map<std::string, unsigned> table = {
        {"boards", kLive},
        {"heat", kLive},
        {"job", kLive},
        {"limits", kVerbose},
        {"state", kLive},
        {"tools", kLive},
        {"heat.heaters", kLive},
        {"heat.heaters[].active", kLive},
        {"heat.heaters[].current", kLive},
        {"heat.heaters[].standby", kLive},
        {"heat.heaters[].state", kLive},
        {"job.duration", kLive},
        {"job.filePosition", kLive},
        {"job.layer", kLive},
        {"state.currentTool", kLive},
        {"state.status", kLive},
        {"state.upTime", kLive},
        {"tools[].active", kLive},
        {"tools[].standby", kLive},
        {"tools[].state", kLive},
    };
    auto it = table.find(path);
    return it == table.end() ? kNoFlags : it->second;
}

struct Exploration {
    bool liveOnly = false, verbose = false, nulls = false;
    unsigned maxDepth = 1;

    Exploration(const std::string& flags, unsigned defaultDepth) : maxDepth(defaultDepth) {
        for (size_t i = 0; i < flags.size(); ++i) {
            switch (flags[i]) {
                case 'f':
                    liveOnly = true;
                    break;
                case 'v':
                    verbose = true;
                    break;
                case 'n':
                    nulls = true;
                    break;
                case 'd':
                    maxDepth = 0;
                    while (i + 1 < flags.size() && flags[i + 1] >= '0' && flags[i + 1] <= '9')
                        maxDepth = maxDepth * 10 + static_cast<unsigned>(flags[++i] - '0');
                    break;
                default:
                    break;  // the firmware ignores letters it does not know
            }
        }
    }
    bool reports(unsigned f) const { return (!liveOnly || (f & kLive)) && (verbose || !(f & kVerbose)); }

    // value sits at the given object level (the root, or the value under a key, is level 1).
    json explore(const json& value, const std::string& path, unsigned level) const {
        if (value.is_array()) {
            json out = json::array();
            for (const auto& element : value) out.push_back(explore(element, path + "[]", level));
            return out;
        }
        if (!value.is_object()) return value;
        if (level > maxDepth) return json::object();
        json out = json::object();
        for (const auto& [name, member] : value.items()) {
            const std::string memberPath = path.empty() ? name : path + "." + name;
            if (!reports(memberFlags(memberPath))) continue;
            if (member.is_null() && !nulls) continue;
            out[name] = explore(member, memberPath, level + 1);
        }
        return out;
    }
};

// The part of the model under key ("" the root, else names joined by "."), or null when a name is
// not there or not reported under these flags.
json modelAt(const json& model, const std::string& key, const std::string& flags) {
    const Exploration ex(flags, key.empty() ? 1 : 99);
    const json* at = &model;
    std::string path;
    size_t start = 0;
    while (!key.empty() && start <= key.size()) {
        size_t dot = key.find('.', start);
        if (dot == std::string::npos) dot = key.size();
        const std::string name = key.substr(start, dot - start);
        path = path.empty() ? name : path + "." + name;
        if (!at->is_object() || !at->contains(name) || !ex.reports(memberFlags(path))) return nullptr;
        at = &(*at)[name];
        start = dot + 1;
    }
    return ex.explore(*at, path, 1);
}

// The firmware's web server (HttpResponder.h, Configuration.h).
constexpr size_t kMaxHttpSessions = 8;
constexpr std::chrono::milliseconds kHttpSessionTimeout{8000};
const char* const kIndexPage =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Duet Web Control</title>"
    "<script defer=\"defer\" src=\"js/app.js\"></script></head><body><noscript><strong>Please enable "
    "JavaScript to continue.</strong></noscript><div id=\"app\"></div></body></html>";

}  // namespace

FakeDuet::FakeDuet(Shape shape) : shape_(shape), clock_(&systemClock()) {
    server().Get("/rr_connect", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        // Not authorised automatically: that would keep rr_connect from handing out a session key.
        if (!req.has_param("password")) {
            if (!checkAuthenticatedLocked(req)) return reject(res, "Not authorized", 401);
            return reject(res, "Unknown request");
        }
        (void)checkAuthenticatedLocked(req);
        if (!noPasswordSetLocked() && req.get_param_value("password") != password_) return sendJSON(res, {{"err", 1}});
        if (!authenticateLocked(req)) return sendJSON(res, {{"err", 2}});
        sendJSON(res, {{"err", 0},
                       {"sessionTimeout", kHttpSessionTimeout.count()},
                       {"boardType", "duet3mb6hc102"},
                       {"apiLevel", 2},
                       {"sessionKey", 0}});
    });
    server().Get("/rr_disconnect", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (refusedLocked(req, res)) return;
        auto it =
            std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.ip == req.remote_addr; });
        if (it == sessions_.end()) return sendJSON(res, {{"err", 1}});
        sessions_.erase(it);
        sendJSON(res, {{"err", 0}});
    });
    server().Get("/rr_model", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (refusedLocked(req, res)) return;
        const std::string key = req.get_param_value("key"), flags = req.get_param_value("flags");
        sendJSON(res, {{"key", key}, {"flags", flags}, {"result", modelAt(renderObjectModelLocked(), key, flags)}});
    });
    addJobRoutes();
    // Every other GET: the computer's /machine/status, or a file of a standalone board's card.
    server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (req.path.rfind("/rr_", 0) == 0) {
            if (!refusedLocked(req, res)) reject(res, "Unknown request");
            return;
        }
        if (standalone_) return sendWebFileLocked(req.path, res);
        if (req.path != "/machine/status") {
            res.status = 404;
            return;
        }
        sendJSON(res, renderLocked());
    });
}

bool FakeDuet::noPasswordSetLocked() const { return password_.empty() || password_ == "reprap"; }

bool FakeDuet::checkAuthenticatedLocked(const httplib::Request& req) {
    const Clock::Steady now = clock_->now();
    std::erase_if(sessions_, [&](const Session& s) { return now - s.lastQuery > kHttpSessionTimeout; });
    for (auto& s : sessions_) {
        if (s.ip == req.remote_addr) {
            s.lastQuery = now;
            return true;
        }
    }
    return false;
}

bool FakeDuet::authenticateLocked(const httplib::Request& req) {
    if (checkAuthenticatedLocked(req)) return true;  // no second session for one address
    if (sessions_.size() >= kMaxHttpSessions) return false;
    sessions_.push_back({req.remote_addr, clock_->now()});
    return true;
}

bool FakeDuet::refusedLocked(const httplib::Request& req, httplib::Response& res) {
    if (!checkAuthenticatedLocked(req) && noPasswordSetLocked()) (void)authenticateLocked(req);
    if (checkAuthenticatedLocked(req)) return false;
    reject(res, "Not authorized", 401);
    return true;
}

void FakeDuet::sendWebFileLocked(const std::string& path, httplib::Response& res) const {
    // All web files are relative to /www; the root is the index page, and so is any name without
    // a '.' that is not a file (the web interface's own routes).
    std::string name = path.empty() || path[0] != '/' ? path : path.substr(1);
    if (webFiles_ && (name.empty() || name == "index.html" || name.find('.') == std::string::npos)) {
        res.set_content(kIndexPage, "text/html");
        return;
    }
    reject(res, "page not found<br>Check that the SD card is mounted and has the correct files in its /www folder",
           404);
}

json FakeDuet::renderLocked() const {
    const Machine& m = machine_;
    const bool hasJob = !m.fileName.empty();
    if (shape_ == Shape::Flat) {
        return {
            {"state", {{"status", m.status}}},
            {"heat",
             {{"bed", {{"current", orNull(m.bed)}}}, {"tools", json::array({{{"current", orNull(m.nozzle)}}})}}},
            {"job",
             {{"file", hasJob ? json{{"fileName", m.fileName}} : json(nullptr)},
              {"filePosition", orNull(m.filePosition)},
              {"fileSize", orNull(m.fileSize)}}},
        };
    }
    return renderObjectModelLocked();
}

json FakeDuet::renderObjectModelLocked() const {
    const Machine& m = machine_;
    const bool hasJob = !m.fileName.empty();
    json file = hasJob ? json{{"fileName", m.fileName},
                              {"size", orNull(m.fileSize)},
                              {"height", 12.4},
                              {"layerHeight", 0.2},
                              {"printTime", 3600},
                              {"simulatedTime", nullptr},
                              {"filament", json::array({1432.1})}}
                       : json(nullptr);
    return {
        {"boards", json::array({{{"firmwareName", "RepRapFirmware for Duet 3 MB6HC"}, {"firmwareVersion", "3.5.1"}}})},
        {"heat",
         {{"bedHeaters", json::array({0, -1, -1, -1})},
          {"chamberHeaters", json::array({-1, -1})},
          {"heaters", json::array({heater(m.bed, 60), heater(m.nozzle, 215)})}}},
        {"job",
         {{"file", file},
          {"filePosition", hasJob ? orNull(m.filePosition) : json(0)},
          {"duration", nullptr},
          {"layer", nullptr}}},
        {"limits", {{"heaters", 32}, {"tools", 50}, {"bedHeaters", 12}}},
        {"state", {{"status", m.status}, {"upTime", 5231}, {"currentTool", 0}, {"machineMode", "FFF"}}},
        {"tools", json::array({{{"number", 0},
                                {"name", "T0"},
                                {"heaters", json::array({1})},
                                {"extruders", json::array({0})},
                                {"active", json::array({215})},
                                {"standby", json::array({0})},
                                {"state", "active"}}})},
    };
}

json FakeDuet::render() const {
    std::lock_guard<std::mutex> lock(mu_);
    return renderLocked();
}

void FakeDuet::setShape(Shape shape) {
    std::lock_guard<std::mutex> lock(mu_);
    shape_ = shape;
}

void FakeDuet::setMachine(const Machine& m) {
    std::lock_guard<std::mutex> lock(mu_);
    machine_ = m;
}

void FakeDuet::setPassword(std::string password) {
    std::lock_guard<std::mutex> lock(mu_);
    password_ = std::move(password);
}

int FakeDuet::openSessions() const {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::Steady now = clock_->now();
    return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(),
                                          [&](const Session& s) { return now - s.lastQuery <= kHttpSessionTimeout; }));
}

void FakeDuet::setStandalone(bool standalone) {
    std::lock_guard<std::mutex> lock(mu_);
    standalone_ = standalone;
}

void FakeDuet::setWebFiles(bool webFiles) {
    std::lock_guard<std::mutex> lock(mu_);
    webFiles_ = webFiles;
}

void FakeDuet::addOtherClients(int clients) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < clients; ++i)
        sessions_.push_back({"203.0.113." + std::to_string(sessions_.size() + 1), clock_->now()});
}

void FakeDuet::useClock(Clock& clock) {
    std::lock_guard<std::mutex> lock(mu_);
    clock_ = &clock;
}

// ---- Upload and job control, answering as the real server does ----

void FakeDuet::reject(httplib::Response& res, const std::string& why, int status) {
    res.status = status;
    res.set_content(
        "<html>\n<head>\n</head>\n<body>\n<p style=\"font-size: 16pt; text-align: center; "
        "margin-top:50px\">Your Duet rejected the HTTP request: " +
            why + "</p>\n</body>\n",
        "text/html");
}

void FakeDuet::refuseLocked(const httplib::Request& req, httplib::Response& res) {
    if (checkAuthenticatedLocked(req) && req.method == "POST")
        return reject(res, "only rr_upload is supported for POST requests");
    reject(res, "Unknown message type or not authenticated");
}

// Duet: the DSF routes PUT /machine/file/<path> and POST /machine/code (a standalone board's web
// server refuses both with 500), and the firmware's own GET /rr_gcode and POST /rr_upload.
void FakeDuet::addJobRoutes() {
    server().Put(R"(/machine/file/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (standalone_) return refuseLocked(req, res);
        std::string path = req.matches[1];
        keepOnce(files_, path);
        recordJobLocked({"upload", path, req.body});
        res.status = 201;
    });
    server().Post("/machine/code", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (standalone_) return refuseLocked(req, res);
        // The codes' replies, one message a line, as DuetWebServer's MachineController.DoCode
        // returns them (a refusal is "Error: <text>", DuetAPI's Message.ToString).
        std::string reply;
        size_t start = 0;
        while (start <= req.body.size()) {
            size_t end = req.body.find('\n', start);
            if (end == std::string::npos) end = req.body.size();
            std::string line = req.body.substr(start, end - start);
            if (!line.empty()) {
                std::string refusal = frameworkRefusalLocked(line);
                if (!refusal.empty()) {
                    reply += "Error: " + refusal + "\n";
                } else {
                    runGcodeLocked(line);
                }
            }
            start = end + 1;
        }
        res.set_content(reply, "text/plain");
    });
    server().Get("/rr_gcode", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (refusedLocked(req, res)) return;
        runGcodeLocked(req.get_param_value("gcode"));
        sendJSON(res, {{"buff", 255}});
    });
    server().Post("/rr_upload", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        // Only a session may upload; no session is made for a POST.
        if (!checkAuthenticatedLocked(req) || !req.has_param("name")) return refuseLocked(req, res);
        std::string path = req.get_param_value("name");
        if (path.empty()) return reject(res, "could not create file");
        keepOnce(files_, path);
        recordJobLocked({"upload", path, req.body});
        sendJSON(res, {{"err", 0}});
    });
    // Any other POST or PUT of a standalone board.
    auto other = [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (standalone_) return refuseLocked(req, res);
        res.status = 404;
    };
    server().Post(R"(/.*)", other);
    server().Put(R"(/.*)", other);
}

// What the framework refuses before the firmware sees the code
// (src/DuetControlServer/Codes/Handlers/MCodes.cs): M32 of a file that is not there, or while a
// job prints or is paused; M0 while a job is selected and not paused.
std::string FakeDuet::frameworkRefusalLocked(const std::string& line) const {
    const bool busy = machine_.status == "processing" || machine_.status == "paused";
    if (line.rfind("M32 \"", 0) == 0 && line.size() > 6 && line.back() == '"') {
        std::string path = line.substr(5, line.size() - 6);
        if (!listHas(files_, path)) return "Could not find file " + path;
        if (busy) return "Cannot set file to print, because a file is already being printed";
    }
    if (line == "M0" && !machine_.fileName.empty() && machine_.status == "processing")
        return "Pause the print before attempting to cancel it";
    return {};
}

void FakeDuet::runGcodeLocked(const std::string& line) {
    gcode_.push_back(line);
    if (line.rfind("M32 \"", 0) == 0 && line.size() > 6 && line.back() == '"') {
        std::string path = line.substr(5, line.size() - 6);
        if (!listHas(files_, path)) return;  // RRF reports "Failed to open file" and stays idle
        machine_.status = "processing";
        machine_.fileName = path;
        machine_.filePosition = 0.0;
        recordJobLocked({"start", path, ""});
    } else if (line == "M25") {
        if (machine_.status == "processing") machine_.status = "paused";
        recordJobLocked({"pause", "", ""});
    } else if (line == "M24") {
        if (machine_.status == "paused") machine_.status = "processing";
        recordJobLocked({"resume", "", ""});
    } else if (line == "M0") {
        machine_.status = "idle";
        machine_.fileName.clear();
        recordJobLocked({"cancel", "", ""});
    }
}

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
