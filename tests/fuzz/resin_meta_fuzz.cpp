// libFuzzer target: a resin printer's slice file (CTB/CBDDLP, GOO, PWMX; the first byte chooses
// the name it arrives under).
#include <cstddef>
#include <cstdint>

#include "slicing/resin_meta.h"
#include "slicing/slice_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (size == 0) return 0;
    static const char* const names[] = {"part.ctb", "part.cbddlp", "part.goo", "part.pwmx"};
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (auto m = parseResinSliceMeta(names[data[0] % 4], body)) {
        (void)toJson(*m);
        (void)formatMeta(*m);
    }
    return 0;
}
