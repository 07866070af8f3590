#pragma once

// The file operations of the run log, one implementation per system.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora {

using LogHandle = intptr_t;
inline constexpr LogHandle kNoLogFile = -1;

// Opens (creating, owner-only) for appending; kNoLogFile on failure, with the reason.
LogHandle logOpenAppend(const std::string& path, std::string* why);
// One write of the whole line, so lines of two processes never interleave; bytes written (fewer
// when the disk took only part of it, 0 when it took nothing).
int64_t logWrite(LogHandle h, std::string_view line);
// Where the lines go that the log file cannot take: the process's standard error.
void logWriteStandardError(std::string_view line);
int64_t logFileSize(LogHandle h, int64_t otherwise);
void logSync(LogHandle h);
void logClose(LogHandle h);
// The size of the file at path, -1 when there is none.
int64_t logPathSize(const std::string& path);
void logRemove(const std::string& path);
void logRename(const std::string& from, const std::string& to);

}  // namespace kelvora
