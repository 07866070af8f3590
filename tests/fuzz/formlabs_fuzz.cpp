// libFuzzer target: a PreForm server's device list (GET /devices/), the device a selector picks
// from it and the generic status read of that device. The first byte chooses whether the
// address names a printer ("#Form4-…") or takes the first.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/http_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    if (size == 0) return 0;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string base = peer.base() + (data[0] & 1 ? "#Form4-CalmPanda" : "");
    fuzz::readOnce({.name = "P", .printerId = "p1", .agentType = "formlabs", .baseUrl = base});
    return 0;
}
