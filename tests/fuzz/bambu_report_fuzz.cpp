// libFuzzer target: one MQTT report of a Bambu printer ("device/<serial>/report").
#include <cstddef>
#include <cstdint>

#include "devices/bambu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    (void)parseBambuReport(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
