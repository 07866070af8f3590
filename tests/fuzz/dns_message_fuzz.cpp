// libFuzzer target: any datagram handed to the multicast DNS reader. It must never crash, read
// out of bounds or loop, and what it accepts must keep the reader's own bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    auto m = dns::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!m) return 0;
    if (size > dns::kMaxPacket || m->records.size() > dns::kMaxRecords) std::abort();
    for (const auto& r : m->records) {
        // 255 bytes on the wire, each at most doubled by the escapes of dots inside labels.
        if (r.name.size() > 2 * 255 || r.target.size() > 2 * 255) std::abort();
        if (r.type == dns::kA && r.address.size() != 4) std::abort();
        if (r.type == dns::kAAAA && r.address.size() != 16) std::abort();
        // A name read from the message is written back whole, or refused, never cut.
        if (!r.name.empty()) (void)dns::encodeName(r.name);
    }
    return 0;
}
