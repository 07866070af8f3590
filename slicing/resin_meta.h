#pragma once

#include <string_view>

#include "base/error.h"
#include "slicing/slice_meta.h"

namespace kelvora {

// ".ctb", ".cbddlp", ".goo" and ".pwmx" by the extension of the path's last element.
bool isResinSliceFile(std::string_view path);
// The reader of the path's format; "reçine dosyası başlığı tanınmadı" for another name or a
// header the reader does not recognise. Values out of range or corrupt leave their field at 0.
Result<SliceMeta> parseResinSliceMeta(std::string_view path, std::string_view data);
Result<SliceMeta> parseCTBMeta(std::string_view data);
Result<SliceMeta> parseGOOMeta(std::string_view data);
Result<SliceMeta> parsePWMXMeta(std::string_view data);

}  // namespace kelvora
