// libFuzzer target: the service's command list (GET /api/agent/commands) and the payload of each
// command read from it, as the command check and the dispatch read them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "service/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    auto items = parseCommands(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!items) return 0;
    for (const auto& c : *items) {
        if (c.id.empty()) std::abort();
        if (c.unreadable.empty() && !allowedCommandKind(c.kind)) std::abort();
        (void)decodeCommandPayload(c.payload);
        LabelPayload label;
        (void)decodeJsonInto(c.payload, label);
        openPayload open;
        (void)decodeJsonInto(c.payload, open);
    }
    return 0;
}
