// libFuzzer target: a whole HTTP reply as a device or the service sends it (status line, headers,
// body; a peer on 127.0.0.1 sends the input as it stands, then closes), read by the agent's HTTP
// client: its header callback (the Content-Length that reserves the body or refuses it over the
// cap) and its body callback. The first byte chooses the cap, whether a reply over it fails or is
// cut, and whether the body goes to a writer. Whatever comes, the body kept stays within the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/http.h"
#include "tests/fuzz/http_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer(/*raw=*/true);
    if (size == 0) return 0;
    // The raw peer answers each request with the whole input.
    const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (reply.find("\n----\n") != std::string_view::npos) return 0;
    peer.setInput(reply);
    static const size_t caps[] = {256, 4096, 2u << 20};
    HttpRequest req;
    req.method = data[0] & 16 ? "POST" : "GET";
    if (req.method == "POST") req.body = R"({"ok":true})";
    req.url = peer.base() + "/api/agent/commands";
    req.timeout = std::chrono::seconds(5);
    req.maxBytes = caps[data[0] % 3];
    req.failOverLimit = data[0] & 4;
    size_t written = 0;
    if (data[0] & 8) {
        req.bodyWriter = [&written](long, std::string_view piece) {
            written += piece.size();
            return true;
        };
    }
    HttpResponse resp = httpDo(req);
    if (resp.body.size() > req.maxBytes || resp.bodyBytes > req.maxBytes || written > req.maxBytes) std::abort();
    if (req.bodyWriter && (!resp.body.empty() || written != resp.bodyBytes)) std::abort();
    if (!req.bodyWriter && resp.body.size() != resp.bodyBytes) std::abort();
    if (resp.overLimit && req.failOverLimit && !resp.error) std::abort();
    if (resp.body.capacity() > req.maxBytes + 4096 && resp.body.capacity() > 2 * resp.body.size() + 4096) std::abort();
    return 0;
}
