// libFuzzer target: an OctoPrint server's replies to a reading (/api/version, /api/printer,
// /api/job), as the reader decodes them after the JSON parse. The reading is a valid one or a
// failure with its reason, never a crash.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/http_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data), size));
    fuzz::readOnce({.name = "P", .printerId = "p1", .agentType = "octoprint", .baseUrl = peer.base(), .apiKey = "k"});
    return 0;
}
