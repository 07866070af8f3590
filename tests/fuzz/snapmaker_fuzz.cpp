// libFuzzer target: a Snapmaker's replies: the token hand-out of /api/v1/connect (when the agent
// holds no token; the first byte chooses) and the status of /api/v1/status. The token the printer
// hands out is forgotten after each run, so that every input starts alike.
#include <cstddef>
#include <cstdint>

#include "devices/snapmaker.h"
#include "tests/fuzz/http_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    if (size == 0) return 0;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string token = data[0] & 1 ? "" : "a1b2c3d4-1";
    fuzz::readOnce({.name = "P", .printerId = "p1", .agentType = "snapmaker", .baseUrl = peer.base(), .apiKey = token});
    snapmakerTokens().drop(peer.hostPort());
    return 0;
}
