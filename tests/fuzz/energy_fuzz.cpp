// libFuzzer target: a smart plug's status reply, by the first byte Tasmota (Status 8), Shelly
// Gen1 (/status) or Gen2 (Switch.GetStatus). A reading is finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devices/energy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (size == 0) return 0;
    static const char* const types[] = {"tasmota", "shelly_gen1", "shelly_gen2"};
    auto r = parseEnergy(types[data[0] % 3], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (r && (!std::isfinite(r->TotalWh) || !std::isfinite(r->PowerW))) std::abort();
    return 0;
}
