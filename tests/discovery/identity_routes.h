#pragma once

// The identity endpoints that the scan's probes read, added to the device fakes as the devices
// publish them.
#include <nlohmann/json.hpp>

#include <string>

#include "tests/peers/fake_moonraker.h"

namespace kelvora {

// Moonraker's GET /server/info (no host name in it) and Klipper's GET /printer/info, as Moonraker's
// web API documentation (docs/web_api.md, "Get Server Info", "Get Klippy host information") shows them.
inline void addMoonrakerInfo(peers::FakeMoonraker& m, const std::string& hostname, const std::string& model) {
    m.server().Get("/server/info", [](const httplib::Request&, httplib::Response& res) {
        nlohmann::json body = {{"result",
                                {{"klippy_connected", true},
                                 {"klippy_state", "ready"},
                                 {"components", {"database", "file_manager", "klippy_apis", "machine"}},
                                 {"failed_components", nlohmann::json::array()},
                                 {"registered_directories", {"config", "gcodes"}},
                                 {"warnings", nlohmann::json::array()},
                                 {"websocket_count", 0},
                                 {"moonraker_version", "v0.9.3-3-gccfe32f2"},
                                 {"api_version", {1, 5, 0}},
                                 {"api_version_string", "1.5.0"}}}};
        res.set_content(body.dump(), "application/json");
    });
    m.server().Get("/printer/info", [hostname, model](const httplib::Request&, httplib::Response& res) {
        nlohmann::json info = {{"state", "ready"},
                               {"state_message", "Printer is ready"},
                               {"hostname", hostname},
                               {"software_version", "v0.12.0-401-g383b83d7"},
                               {"cpu_info", "4 core ARMv7 Processor rev 4 (v7l)"},
                               {"klipper_path", "/home/pi/klipper"},
                               {"python_path", "/home/pi/klippy-env/bin/python"},
                               {"log_file", "/home/pi/printer_data/logs/klippy.log"},
                               {"config_file", "/home/pi/printer_data/config/printer.cfg"}};
        if (!model.empty()) info["model"] = model;
        res.set_content(nlohmann::json{{"result", info}}.dump(), "application/json");
    });
}

// A Creality K1's Moonraker answering GET /printer/info with the printer's own host name.
inline nlohmann::json crealityPrinterInfo() {
    return {{"result",
             {{"state", "ready"},
              {"state_message", "Printer is ready"},
              {"hostname", "K1Max-0A1B\x01"},
              {"software_version", "v0.11.0-81-g2bfc1a37"},
              {"cpu_info", "2 core ?"}}}};
}

// An MTConnect agent's GET /probe: the MTConnectDevices document (MTConnect Standard Part 2).
inline std::string mtconnectProbeDocument() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<MTConnectDevices xmlns=\"urn:mtconnect.org:MTConnectDevices:2.0\">"
           "<Header creationTime=\"2026-12-16T10:00:00Z\" sender=\"mill\" instanceId=\"1\" version=\"2.0.0.12\"/>"
           "<Devices><Device id=\"d1\" name=\"VMC-3Axis\" uuid=\"000\"/></Devices></MTConnectDevices>";
}

// The start of the cncjs web interface's index page (cncjs/cncjs, src/app/index.hbs).
inline std::string cncjsIndex() {
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>CNCjs</title>"
           "<link rel=\"icon\" href=\"favicon.ico\"></head><body><div id=\"viewport\"></div></body></html>";
}

}  // namespace kelvora
