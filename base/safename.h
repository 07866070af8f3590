#pragma once

#include <string>
#include <string_view>

namespace kelvora {

// The one rule that turns a file name sent by the service into a safe local base name: only
// the last path element, only plain and Turkish letters, digits, blank, "-", "." and "_", no
// leading dot, at most 120 characters (a longer name loses the end of its stem and keeps its
// extension), never empty ("kelvora.gcode").
std::string safeFileName(std::string_view name);

}  // namespace kelvora
