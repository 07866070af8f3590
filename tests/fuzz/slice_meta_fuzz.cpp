// libFuzzer target: a sliced file's content as the metadata reader gets it: G-code text, a 3MF
// archive, or its slice summary (the first byte chooses).
#include <cstddef>
#include <cstdint>

#include "slicing/slice_meta.h"
#include "slicing/slicer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int kind = data[0] % 3;
    SliceMeta m = kind == 0   ? parseSliceOutput("part.gcode", body)
                  : kind == 1 ? parseSliceOutput("plate.gcode.3mf", body)
                              : parseSliceInfoConfig(body);
    (void)toJson(m);
    (void)formatMeta(m);
    return 0;
}
