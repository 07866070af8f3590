#include "slicing/slice_meta.h"

#include <vector>

namespace kelvora {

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

}  // namespace kelvora
