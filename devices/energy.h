#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/records.h"

namespace kelvora {

// One smart-plug reading.
struct EnergyReading {
    double TotalWh = 0;  // the plug's energy counter
    double PowerW = 0;   // present power
};

// The plug of a printer (energyType "tasmota", "shelly_gen1" or "shelly_gen2" at energyUrl).
// No plug configured: no reading and no error.
Result<std::optional<EnergyReading>> readEnergy(const PrinterSetting& s);
// The request URL of a plug kind at an address.
Result<std::string> energyEndpoint(std::string_view energyType, std::string_view energyUrl);
// Total (Wh) and power (W) out of a plug's reply.
Result<EnergyReading> parseEnergy(std::string_view energyType, std::string_view body);

}  // namespace kelvora
