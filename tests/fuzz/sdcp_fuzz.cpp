// libFuzzer target: one SDCP message of an Elegoo Centauri Carbon (a WebSocket text frame), read
// as the status read and the command road read it.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "devices/elegoo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)sdcpMainboardID(text);
    if (auto j = parseJson(text)) {
        (void)parseSDCPStatus(*j);
        (void)toFloat(*j);
    }
    return 0;
}
