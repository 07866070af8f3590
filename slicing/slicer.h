#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "slicing/slice_meta.h"

namespace kelvora {

// The figures of a sliced file whose whole content is in memory, by its name: ".3mf" archives,
// resin slice files, else G-code text. Never fails: what cannot be understood gives an empty
// result. A binary G-code file ("GCDE") is logged as unsupported.
SliceMeta parseSliceOutput(std::string_view path, std::string_view data);

// The comment lines that Cura, PrusaSlicer and its descendants, Bambu Studio and the Orca family
// write. One pass, no allocation per line.
SliceMeta parseGcodeSliceMeta(std::string_view text);

// A sliced 3MF: the plate G-code and the slice summary, each entry read up to kMax3MFEntryBytes.
inline constexpr size_t kMax3MFEntryBytes = 64u << 20;
Result<SliceMeta> parse3MFSliceMeta(std::string_view data);
// Only printSeconds and filamentGrams are set; the plates add up.
SliceMeta parseSliceInfoConfig(std::string_view text);

// Binary G-code (the "GCDE" container), which this reader does not decode.
bool isBinaryGcode(std::string_view data);

// Whole seconds of "1h 2m 3s", "1d", "1 h 30 min" or a plain number of seconds; 0 for none.
int64_t parseDurationText(std::string_view text);
// The first number of the text ("-?\d+(\.\d+)?"), and the sum of all of them; 0 when there is
// none. Read without the locale; a number that does not fit a double counts as absent.
double firstNum(std::string_view text);
double sumNums(std::string_view text);

}  // namespace kelvora
