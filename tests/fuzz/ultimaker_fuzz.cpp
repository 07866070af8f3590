// libFuzzer target: an UltiMaker printer's local API replies (/api/v1/printer/status, then
// /api/v1/print_job), as the reader decodes them.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/http_peer.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data), size));
    fuzz::readOnce({.name = "P", .printerId = "p1", .agentType = "ultimaker", .baseUrl = peer.base()});
    return 0;
}
