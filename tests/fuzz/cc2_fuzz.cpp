// libFuzzer target: the status report of an Elegoo CC2 (the "result" of its MQTT status message).
#include <cstddef>
#include <cstdint>

#include "devices/elegoo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parseCC2Status(text);
    return 0;
}
