// libFuzzer target: a Flashforge printer's line-protocol replies to M119, M27 and M105 (port
// 8899), each ended by a line "----", as the legacy reader reads its status out of them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/flashforge.h"
#include "tests/fuzz/input_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    auto parts = fuzz::inputParts(std::string_view(reinterpret_cast<const char*>(data), size));
    parts.resize(3);
    FlashforgeLegacyStatus st = parseFlashforgeLegacy(parts[0], parts[1], parts[2]);
    if (!st.state.empty() && st.state != "printing" && st.state != "paused" && st.state != "idle") std::abort();
    // A byte count past the file's length gives more than 100 %: the reading's bounds clamp it.
    if (st.progress && !(*st.progress >= 0 && std::isfinite(*st.progress))) std::abort();
    for (const auto& t : {st.nozzle, st.nozzleTarget, st.bed, st.bedTarget})
        if (t && !std::isfinite(*t)) std::abort();
    if (st.file.size() > parts[0].size()) std::abort();
    return 0;
}
