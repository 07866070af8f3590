#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace kelvora {

// The figures of one sliced print file. Every key is left out of JSON when zero or empty.
struct SliceMeta {
    int64_t printSeconds = 0;
    double filamentGrams = 0;
    double filamentMeters = 0;
    int64_t layerCount = 0;
    double resinMl = 0;
    std::string slicer;

    // True when no figure is set; the slicer name does not count.
    bool Empty() const;
};

void decodeFields(JsonIn& in, SliceMeta& m);
Json toJson(const SliceMeta& m);

// One display line in the current language, parts joined by " · ", decimals with a comma
// (e.g. "1 sa 2 dk · 12,3 g · 250 katman"); empty when there is nothing to show.
std::string formatMeta(const SliceMeta& m);

}  // namespace kelvora
