#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora {

// Writes a file so that a crash leaves either the old or the new content: a temporary file in
// the same folder, flushed to disk, then renamed over the target.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);
// mkdir -p with the given mode for folders it creates.
Status makeDirs(const std::string& path, unsigned mode = 0755);
std::string joinPath(std::string_view a, std::string_view b);
bool fileExists(const std::string& path);

}  // namespace kelvora
