#include "tests/peers/fake_duet.h"

using nlohmann::json;

namespace kelvora::peers {
namespace {

json orNull(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

json heater(const std::optional<double>& current, double active) {
    return {{"active", active}, {"current", orNull(current)}, {"standby", 0}, {"state", "active"}, {"sensor", 0}};
}

}  // namespace

FakeDuet::FakeDuet(Shape shape) : shape_(shape) {
    server().Get("/machine/status", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (standalone_) {
            res.status = 404;
            res.set_content("<html><body>404 Not Found</body></html>", "text/html");
            return;
        }
        sendJSON(res, renderLocked());
    });
    server().Get("/rr_connect", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string given = req.has_param("password") ? req.get_param_value("password") : "reprap";
        if (!password_.empty() && given != password_) return sendJSON(res, {{"err", 1}});
        ++sessions_;
        sendJSON(res, {{"err", 0}, {"sessionTimeout", 8000}, {"boardType", "duet3mb6hc"}, {"apiLevel", 1}});
    });
    server().Get("/rr_disconnect", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (sessions_ == 0) return sendJSON(res, {{"err", 1}});
        --sessions_;
        sendJSON(res, {{"err", 0}});
    });
    server().Get("/rr_model", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (refusedLocked(res)) return;
        // The key names a part of the model; the agent asks for all of it (an empty key).
        sendJSON(res, {{"key", req.get_param_value("key")}, {"flags", req.get_param_value("flags")},
                       {"result", renderLocked()}});
    });
    addJobRoutes();
}

bool FakeDuet::refusedLocked(httplib::Response& res) const {
    if (password_.empty() || sessions_ > 0) return false;
    res.status = 401;
    res.set_content("", "text/plain");
    return true;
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
    return sessions_;
}

void FakeDuet::setStandalone(bool standalone) {
    std::lock_guard<std::mutex> lock(mu_);
    standalone_ = standalone;
}

}  // namespace kelvora::peers
