// libFuzzer target: a PrusaLink printer's replies: the status and job resources of a reading, and
// the job resource that pause and cancel read for the job's id, each with an X-Api-Key or behind a
// Digest challenge (the first byte chooses). Whatever the replies, the reading is a valid one or a
// failure, and a control ends with an outcome.
#include <cstddef>
#include <cstdint>

#include "devices/prusalink.h"
#include "tests/fuzz/http_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    if (size == 0) return 0;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string key = data[0] & 1 ? "maker:Pr1nt3r" : "PLkey123";
    switch ((data[0] >> 1) % 3) {
        case 0:
            fuzz::readOnce(
                {.name = "P", .printerId = "p1", .agentType = "prusalink", .baseUrl = peer.base(), .apiKey = key});
            break;
        case 1:
            (void)prusalinkControl(peer.base(), key, "pause", "");
            break;
        default:
            (void)prusalinkControl(peer.base(), key, "cancel", "");
            break;
    }
    return 0;
}
