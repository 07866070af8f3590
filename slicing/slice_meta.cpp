#include "slicing/slice_meta.h"

#include <vector>

#include "base/strings.h"
#include "i18n/i18n.h"

namespace kelvora {

bool SliceMeta::Empty() const {
    return printSeconds == 0 && filamentGrams == 0 && filamentMeters == 0 && layerCount == 0 && resinMl == 0;
}

void decodeFields(JsonIn& in, SliceMeta& m) {
    in.field("printSeconds", m.printSeconds)
        .field("filamentGrams", m.filamentGrams)
        .field("filamentMeters", m.filamentMeters)
        .field("layerCount", m.layerCount)
        .field("resinMl", m.resinMl)
        .field("slicer", m.slicer);
}

Json toJson(const SliceMeta& m) {
    Json j = Json::object();
    if (m.printSeconds != 0) j["printSeconds"] = m.printSeconds;
    if (m.filamentGrams != 0) j["filamentGrams"] = m.filamentGrams;
    if (m.filamentMeters != 0) j["filamentMeters"] = m.filamentMeters;
    if (m.layerCount != 0) j["layerCount"] = m.layerCount;
    if (m.resinMl != 0) j["resinMl"] = m.resinMl;
    if (!m.slicer.empty()) j["slicer"] = m.slicer;
    return j;
}

namespace {
// The display line uses a decimal comma in both languages.
std::string decimalComma(double v, int decimals) { return replaceAll(formatFloatFixed(v, decimals), ".", ","); }
}  // namespace

std::string formatMeta(const SliceMeta& m) {
    std::vector<std::string> parts;
    if (m.printSeconds >= 1) {
        int64_t h = m.printSeconds / 3600;
        int64_t min = (m.printSeconds - h * 3600) / 60;
        parts.push_back(h > 0 ? Tf("fm.hm", h, min) : Tf("fm.m", min));
    }
    if (m.filamentGrams > 0) {
        parts.push_back(decimalComma(m.filamentGrams, 1) + " g");
    } else if (m.filamentMeters > 0) {
        parts.push_back(decimalComma(m.filamentMeters, 2) + " m");
    }
    if (m.resinMl > 0) parts.push_back(decimalComma(m.resinMl, 1) + " ml");
    if (m.layerCount > 0) parts.push_back(Tf("fm.layers", m.layerCount));
    return join(parts, " · ");
}

}  // namespace kelvora
