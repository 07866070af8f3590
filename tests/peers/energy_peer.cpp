#include "tests/peers/energy_peer.h"

namespace kelvora::peers {

std::string EnergyPlugPeer::tasmotaBody(const std::string& energy) {
    return R"({"StatusSNS":{"Time":"2026-12-11T10:15:02","ENERGY":{"TotalStartTime":"2026-01-02T09:00:00",)" + energy +
           R"(,"Yesterday":0.310,"Today":0.120,"ApparentPower":130,"ReactivePower":40,"Factor":0.92,"Voltage":229,"Current":0.560}}})";
}

std::string EnergyPlugPeer::shellyGen1Body(const std::string& meters) {
    return R"({"wifi_sta":{"connected":true,"ssid":"shop","ip":"203.0.113.20","rssi":-61},"relays":[{"ison":true,"has_timer":false}],"meters":)" +
           meters + R"(,"temperature":36.2,"uptime":86400})";
}

std::string EnergyPlugPeer::shellyEMBody(const std::string& emeters) {
    return R"({"wifi_sta":{"connected":true,"ssid":"shop","ip":"203.0.113.21","rssi":-58},"relays":[{"ison":true,"has_timer":false,"overpower":false,"is_valid":true,"source":"input"}],"emeters":)" +
           emeters + R"(,"fs_mounted":true,"uptime":86400})";
}

std::string EnergyPlugPeer::shellyGen2Body(const std::string& members) {
    return R"({"id":0,"source":"init","output":true,)" + members +
           R"(,"voltage":229.8,"current":0.52,"temperature":{"tC":41.2,"tF":106.2}})";
}

EnergyPlugPeer::EnergyPlugPeer() {
    tasmota_ = tasmotaBody(R"("Total":1.234,"Power":120)");
    gen1_ = shellyGen1Body(
        R"([{"power":12.5,"overpower":0,"is_valid":true,"timestamp":0,"counters":[0,0,0],"total":600}])");
    gen2_ = shellyGen2Body(R"("apower":8.4,"aenergy":{"total":150.5,"by_minute":[0,0,0],"minute_ts":1700000000})");
    server().Get("/cm", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        res.status = status_;
        if (req.get_param_value("cmnd") != "Status 8") {
            res.set_content(R"({"Command":"Unknown"})", "application/json");
            return;
        }
        res.set_content(tasmota_, "application/json");
    });
    server().Get("/status", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        res.status = status_;
        res.set_content(gen1_, "application/json");
    });
    server().Get("/rpc/Switch.GetStatus", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        res.status = status_;
        if (req.get_param_value("id") != "0") {
            res.status = 404;
            return;
        }
        res.set_content(gen2_, "application/json");
    });
    start();
}

void EnergyPlugPeer::setBody(const std::string& kind, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    if (kind == "tasmota") tasmota_ = std::move(body);
    if (kind == "shelly_gen1") gen1_ = std::move(body);
    if (kind == "shelly_gen2") gen2_ = std::move(body);
}

void EnergyPlugPeer::setStatus(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
}

}  // namespace kelvora::peers
