// libFuzzer target: the service's answers to the agent's other calls, by the first byte: a cost
// estimate (and its short and detailed texts, in both languages), an uploaded print file, a
// reported sliced file of the watched folder, and the version question (with the version
// comparison and the installer address check).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/strings.h"
#include "i18n/i18n.h"
#include "service/update.h"
#include "slicing/cost_estimate.h"
#include "slicing/slice_run.h"
#include "slicing/watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            CostEstimate e;
            if (!decodeJsonInto(body, e)) break;
            setLang(data[0] & 4 ? "en" : "tr");
            (void)FormatCostShort(e);
            (void)FormatCostDetail(e);
            break;
        }
        case 1: {
            PrintFileReply r;
            (void)decodeJsonInto(truncate(body, 1u << 20), r);
            break;
        }
        case 2: {
            SlicedFileReply r;
            (void)decodeJsonInto(body, r);
            break;
        }
        default: {
            versionInfo v;
            if (!decodeJsonInto(body, v) || !v.ok || v.latest.empty()) break;
            const int c = compareAgentVersions(v.latest, "2026-12-11.2");
            if (c < -1 || c > 1 || compareAgentVersions("2026-12-11.2", v.latest) != -c) std::abort();
            if (updateURLAllowed(v.url, "https://acme.panel.kelvora.example", "https://panel.kelvora.example") &&
                !startsWith(asciiLower(v.url), "https://"))
                std::abort();
            break;
        }
    }
    return 0;
}
