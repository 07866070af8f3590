#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"

namespace kelvora {

// The run log "run.log" in the given (configuration) folder. A line that the file cannot take
// (a full or read-only disk, a log that could not be opened) goes to standard error; a line the
// disk cut short is ended before the next one, and once the file takes lines again, one line
// says how many it missed. Before openLog and after closeLog lines are dropped. The log rotates
// into run.log.1 (newest) .. run.log.4 when it reaches kLogRotateBytes, checked at open and after
// every line. Opening again closes the file opened before.
inline constexpr int64_t kLogRotateBytes = 5242880;
Status openLog(const std::string& dir);
// One line: local date and time, a blank, the message. CR and LF inside the message become
// blanks, so a message can never start a line of its own, and every address in it is redacted
// (redactText: no user information, no query).
void logLine(std::string_view message);
// Hands the log to the disk (before the process ends for an update).
void flushLog();
void closeLog();
// Shifts path.1 .. path.(count-1) one up, drops path.count and renames path to path.1.
void rotateLogs(const std::string& path, int count);

namespace detail {
// Texts (and error texts) are cut to kLogValueMax, so one huge reply cannot make a huge line.
template <class A>
decltype(auto) logValue(const A& a) {
    if constexpr (std::is_pointer_v<A> && std::is_convertible_v<A, const char*>) {
        return cutLogValue(a ? std::string_view(a) : std::string_view());
    } else if constexpr (std::is_convertible_v<const A&, std::string_view>) {
        return cutLogValue(std::string_view(a));
    } else if constexpr (std::is_same_v<A, Error>) {
        return cutLogValue(a.message);
    } else {
        return (a);
    }
}
}  // namespace detail

template <class... A>
void logf(std::string_view fmt, const A&... args) {
    logLine(strf(fmt, detail::logValue(args)...));
}

}  // namespace kelvora
