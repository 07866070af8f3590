#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileutil.h"

namespace kelvora {

using WatchTime = std::chrono::system_clock::time_point;

// ".gcode", ".gco" and ".g" in any letter case.
bool isWatchedFile(std::string_view name);

struct watchCandidate {
    std::string path;
    WatchTime mod;
    int64_t size = 0;
    ListedFile listed;  // the file as the folder's listing saw it
};

// The G-code files of the folder (not of its sub-folders) saved after the mark, or at the mark
// itself when their name is not among those handled at it, and at least 5 s old; oldest first.
// Only regular files count: a link could lead outside the folder.
std::vector<watchCandidate> pendingWatchFiles(const UntrustedFolder& folder, WatchTime mark,
                                              const std::vector<std::string>& handledAtMark, WatchTime now);

inline constexpr uint64_t kWatchRegionBytes = 256u << 10;
inline constexpr size_t kWatchCommentsMax = 64u << 10;
inline constexpr size_t kWatchLineMax = 400;
inline constexpr size_t kWatchPerPass = 5;

// The comment lines of a G-code file's first and last 256 KiB, each followed by a line feed, at
// most 64 KiB: the slicer's summary. Thumbnail blocks are left out (they would fill the budget
// before the figures at the end of the file), and so are settings that name a credential.
std::string extractComments(std::istream& file, uint64_t size);
// The same over a file read with positioned reads (a read that fails ends its region there).
std::string extractComments(const ReadOnlyFile& file, uint64_t size);

// True for a comment's key that names a credential (api key, password, token, secret, print host).
bool credentialKey(std::string_view key);

// The service's answer to a reported file (POST /api/agent/sliced-files).
struct SlicedFileReply {
    bool ok = false;
    std::string link;
};
class JsonIn;
void decodeFields(JsonIn& in, SlicedFileReply& r);

}  // namespace kelvora
