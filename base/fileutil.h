#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora {

// Writes a file so that a crash leaves either the old or the new content: a temporary file in
// the same folder, flushed to disk, then renamed over the target.
// The temporary file is named path + ".tmp-" + 32 random hex digits and opened exclusively; a
// name that exists already is drawn again.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// The name of a temporary file for path (a fresh random suffix at each call).
std::string atomicTempName(const std::string& path);
// 128 random bits as 32 lower-case hex digits, for names that must not be guessed or repeat.
std::string randomHexName();
// Removes the regular files of this user in dir whose names `ours` accepts; the number removed.
int removeLeftovers(const std::string& dir, const std::function<bool(std::string_view name)>& ours);
// Removes what interrupted atomic writes of path left behind (regular files named as
// atomicTempName makes them, and the older path + ".tmp-<hex>" and path + ".tmp"). Run at
// start, before this process writes path. The number of files removed.
int removeAtomicLeftovers(const std::string& path);
// Reads a regular file without ever blocking on its opening: a FIFO, a device or a folder is
// an error ("not a regular file"), as is a file over maxBytes.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);
// mkdir -p with the given mode for folders it creates.
Status makeDirs(const std::string& path, unsigned mode = 0755);
std::string joinPath(std::string_view a, std::string_view b);
bool fileExists(const std::string& path);

}  // namespace kelvora
