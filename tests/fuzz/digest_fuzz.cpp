// libFuzzer target: the WWW-Authenticate challenge of a PrusaLink printer (HTTP Digest, RFC
// 7616), answered as the agent answers it: libcurl's Digest on the printer request. Whatever the
// challenge, the request ends with one answer at most, or with a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devices/http.h"
#include "tests/fuzz/http_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    const std::string challenge(reinterpret_cast<const char*>(data), size);
    // A header value cannot hold a line break or a NUL; the peer would frame it as lines of its own.
    if (challenge.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return 0;
    peer.setInput("401\nWWW-Authenticate: " + challenge + "\n\nUnauthorized\n----\n{}");
    (void)prusalinkGetJSON(peer.base() + "/api/v1/status", "maker:Pr1nt3r", std::chrono::seconds(6));
    if (peer.requests().size() > 2) std::abort();  // the challenge, and one answer
    return 0;
}
