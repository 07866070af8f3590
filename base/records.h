#pragma once

#include <cstdint>
#include <string>

namespace kelvora {

// One monitored printer as the service handed it over (an entry of "printers" in agent.json).
// Credentials are plain in memory; the configuration file keeps them protected.
struct PrinterSetting {
    std::string name;
    std::string printerId;
    std::string secret;
    std::string agentType;
    std::string baseUrl;
    std::string apiKey;
    std::string cameraUrl;
    int64_t cameraIntervalMin = 0;
    std::string energyType;  // "tasmota", "shelly_gen1", "shelly_gen2"
    std::string energyUrl;
};

// One monitored CNC, laser or other machine (an entry of "machines").
struct MachineSetting {
    std::string name;
    std::string machineId;
    std::string secret;
    std::string agentType;
    std::string baseUrl;
    std::string apiKey;
    std::string cameraUrl;
    int64_t cameraIntervalMin = 0;
};

}  // namespace kelvora
