// libFuzzer target: a printer's own list of its cameras, read for the camera detection: the
// Moonraker list (/server/webcams/list) or, by the first byte, OctoPrint's settings
// (/api/settings). Each address found is resolved against the printer's address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "camera/camera_detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string base = "http://192.0.2.10:7125/";
    const auto urls = data[0] & 1 ? octoprintSnapshotURLs(base, body) : moonrakerSnapshotURLs(base, body);
    for (const auto& u : urls)
        if (u.empty()) std::abort();
    return 0;
}
