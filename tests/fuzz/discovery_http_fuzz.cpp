// libFuzzer target: what an open port answers to the scan's HTTP fingerprints: the printer probes
// (api/version, printer/info, server/info, api/v1/info, machine/status, and Moonraker's host
// name and model) or, by the first byte, the machine probes (/probe, then /). An entry found
// names the port it came from, and its texts are printable and within their caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/strings.h"
#include "discovery/scan.h"
#include "tests/fuzz/http_peer.h"

namespace {

void checkText(const std::optional<std::string>& t, size_t max) {
    if (!t) return;
    if (t->empty() || t->size() > max || !kelvora::validUtf8(*t)) std::abort();
    for (unsigned char c : *t)
        if (c < 0x20 || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    static fuzz::HttpPeer peer;
    if (size == 0) return 0;
    peer.setInput(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const auto t = std::chrono::seconds(2);
    std::optional<DiscoverEntry> e = data[0] & 1 ? machineHTTPFingerprint("127.0.0.1", peer.port(), t)
                                                 : fingerprintHostPort("127.0.0.1", peer.port(), t);
    if (!e) return 0;
    if (e->host != "127.0.0.1" || e->port != peer.port() || e->kind.empty() || e->deviceClass.empty()) std::abort();
    checkText(e->name, 200);
    checkText(e->model, 120);
    checkText(e->manufacturer, 120);
    return 0;
}
