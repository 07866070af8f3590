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
    addJobRoutes();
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

void FakeDuet::setStandalone(bool standalone) {
    std::lock_guard<std::mutex> lock(mu_);
    standalone_ = standalone;
}

}  // namespace kelvora::peers
