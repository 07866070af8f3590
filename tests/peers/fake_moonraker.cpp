#include "tests/peers/fake_moonraker.h"

#include <vector>

using nlohmann::json;

namespace kelvora::peers {
namespace {

json moonrakerError(int code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}, {"traceback", ""}}}};
}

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
    };

    server().Get("/printer/objects/query", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!apiKey_.empty() && req.get_header_value("X-Api-Key") != apiKey_)
            return sendJSON(res, moonrakerError(401, "Unauthorized"), 401);
        if (!klippyReady_) return sendJSON(res, moonrakerError(503, "Klippy Host not connected"), 503);
        json status = json::object();
        json objects = objects_;
        if (hasDisplayStatus_) {
            objects["display_status"]["progress"] = m73_ ? json(*m73_) : objects["virtual_sdcard"]["progress"];
        } else {
            objects.erase("display_status");
        }
        for (const auto& [name, attrs] : req.params) {
            auto obj = objects.find(name);
            if (obj == objects.end()) continue;
            if (attrs.empty()) {
                status[name] = *obj;
                continue;
            }
            json picked = json::object();
            for (const std::string& a : splitComma(attrs)) {
                auto v = obj->find(a);
                if (v != obj->end()) picked[a] = *v;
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

void FakeMoonraker::setKlippyReady(bool ready) {
    std::lock_guard<std::mutex> lock(mu_);
    klippyReady_ = ready;
}

}  // namespace kelvora::peers
