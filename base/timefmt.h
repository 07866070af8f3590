#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

using SysTime = std::chrono::system_clock::time_point;

// Go's Duration.String: "45s", "1m30s", "6h0m0s", "1.5s", "400ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// UTC RFC 3339 to the second ("2026-12-16T02:42:07Z") and with nanoseconds, trailing zeros
// dropped ("2026-12-16T02:42:07.5Z").
std::string rfc3339(SysTime t);
std::string rfc3339Nano(SysTime t);
// RFC 3339 with nanoseconds in local time and its offset ("2026-12-16T03:42:07.5+01:00"; "Z" where
// the offset is zero).
std::string rfc3339NanoLocal(SysTime t);
// Go's time.Time text of a UTC time: "2024-03-01 12:30:45.5 +0000 UTC". nanos is below one second.
std::string goTimeUTC(int64_t unixSeconds, int64_t nanos);
// Reads RFC 3339 with or without a fraction and with "Z" or a "+hh:mm" offset.
std::optional<SysTime> parseRfc3339(std::string_view s);

// Local time as "2006-01-02 15:04:05" (the run log) and with a layout of strftime fields.
std::string localDateTime(SysTime t);
std::string localTimeFormat(SysTime t, const char* strftimeLayout);

}  // namespace kelvora
