#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace kelvora {

// Minutes after midnight of a "hh:mm" text ("7:5" is 07:05; blanks before a number and a sign
// are accepted, anything after the minute is ignored), or none when the hour is not 0..23 or the
// minute not 0..59 or the text does not read as two numbers around ":".
std::optional<int> parseHHMM(std::string_view s);

// Whether the local time lies in the quiet window [start, end), which wraps past midnight when
// start > end. An invalid bound or equal bounds give no window; seconds are ignored.
bool inQuietHours(std::string_view start, std::string_view end, const std::tm& local);

}  // namespace kelvora
