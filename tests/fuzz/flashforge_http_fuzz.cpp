// libFuzzer target: a Flashforge printer's JSON API replies (port 8898): the /detail reply of a
// reading, and the {"code","message"} answer of a job control and of an upload (the first byte
// chooses).
#include <cstddef>
#include <cstdint>

#include "devices/flashforge.h"
#include "tests/fuzz/http_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    if (size == 0) return 0;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    switch (data[0] % 3) {
        case 0:
            fuzz::readOnce({.name = "P",
                            .printerId = "p1",
                            .agentType = "flashforge",
                            .baseUrl = peer.hostPort(),
                            .apiKey = "SNMOMC9900728:e5c2bf77"});
            break;
        case 1:
            (void)flashforgeControl(peer.hostPort(), "SNMOMC9900728", "e5c2bf77", "pause", "");
            break;
        default:
            (void)flashforgeUpload(peer.hostPort(), "SNMOMC9900728", "e5c2bf77", "cube.gx", true, "G28\n");
            break;
    }
    return 0;
}
