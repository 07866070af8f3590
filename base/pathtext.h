#pragma once

#include <string>
#include <string_view>

namespace kelvora {

// Path texts where "\" and "/" both separate folders, so a Windows path from the registry and a
// path of this system read alike. Pure text functions: nothing here touches the file system.

// The last element ("C:\a\b.exe" and "/a/b.exe" give "b.exe"); the whole text without separators.
std::string_view baseNameAny(std::string_view p);
// Everything before the last separator, without it; empty when there is none.
std::string_view dirNameAny(std::string_view p);
// The extension of the last element from its last ".", lower-cased ASCII (".gcode"); empty
// when the last element has no ".".
std::string extLower(std::string_view p);

}  // namespace kelvora
