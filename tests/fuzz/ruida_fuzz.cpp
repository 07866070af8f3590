// libFuzzer target: the datagrams a Ruida laser controller sends back to a memory read (UDP
// 50200 to 40200), each ended by a line "----", read as the reader reads them: one-byte
// acknowledgements skipped, the rest unscrambled and searched for the reply to the status word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devices/ruida.h"
#include "tests/fuzz/input_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    for (std::string_view part : fuzz::inputParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
        const std::string d(part);
        if (d.size() == 1) continue;
        const std::string plain = ruidaUnswizzle(d);
        if (plain.size() != d.size() || ruidaSwizzle(plain) != d) std::abort();
        if (auto v = ruidaParseMemReply(plain, 0x0400)) {
            if (*v >= (uint64_t{1} << 35)) std::abort();
            const std::string state = ruidaStateFromStatus(*v);
            if (state != "printing" && state != "idle") std::abort();
            break;
        }
    }
    return 0;
}
