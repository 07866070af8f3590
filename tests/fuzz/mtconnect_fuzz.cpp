// libFuzzer target: an MTConnect agent's "current" document.
#include <cstddef>
#include <cstdint>

#include "devices/mtconnect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (auto s = parseMTConnectXML(std::string_view(reinterpret_cast<const char*>(data), size))) (void)mtcState(*s);
    return 0;
}
