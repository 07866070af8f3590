#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace kelvora {

// The run log "run.log" in the configuration folder. Lines that cannot be written are dropped.
Status openLog(const std::string& dir);
void logLine(std::string_view message);
void flushLog();
void closeLog();

template <class... A>
void logf(std::string_view fmt, const A&... args) {
    logLine(strf(fmt, args...));
}

}  // namespace kelvora
