// libFuzzer target: a JSON status document of a machine or printer that has no reader of its own
// (a machine's status URL, a PreForm device, an SDCP status), read by its keys' names; the
// reading as a machine reading after the agent's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "devices/proto_parse.h"
#include "tests/fuzz/reading_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvora;
    auto j = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!j) return 0;
    PrinterState p = parseGenericStatus(*j);
    if (!p.OK) std::abort();
    fuzz::checkStateWord(p.State);
    fuzz::checkNumber(p.Progress);
    if (p.Progress && (*p.Progress < 0 || *p.Progress > 100)) std::abort();
    if (p.NozzleTemp && (*p.NozzleTemp < 0 || *p.NozzleTemp > 500)) std::abort();
    if (p.BedTemp && (*p.BedTemp < 0 || *p.BedTemp > 300)) std::abort();
    fuzz::checkReading(machineFromPrinter(p));
    return 0;
}
