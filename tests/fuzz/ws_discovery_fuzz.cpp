// libFuzzer target: a WS-Discovery ProbeMatch datagram from a network camera.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "camera/camera_detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (const auto& a : parseOnvifXAddrs(reply)) {
        if (a.empty()) std::abort();
        total += a.size();
    }
    if (total > size) std::abort();  // addresses are pieces of the datagram
    return 0;
}
