// libFuzzer target: a Moonraker server's reply to the status query (webhooks, print_stats, extruder,
// heater_bed, display_status, virtual_sdcard), as the Moonraker and Creality readers decode it.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/http_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    if (size == 0) return 0;
    // The first byte: which family reads it.
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const char* type = data[0] & 1 ? "creality" : "moonraker";
    fuzz::readOnce({.name = "P", .printerId = "p1", .agentType = type, .baseUrl = peer.base()});
    return 0;
}
