#pragma once

#include <string>
#include <vector>

namespace kelvora {

// The per-user folders of this platform's desktop conventions. Each is absolute, or empty when it
// cannot be found (no valid variable and no home folder).

// Where per-user settings live: $XDG_CONFIG_HOME, else ~/.config.
std::string userConfigHome();
// Where per-user data lives: $XDG_DATA_HOME, else ~/.local/share.
std::string userDataHome();
// Where per-user caches live: $XDG_CACHE_HOME, else ~/.cache.
std::string userCacheHome();
// The user's home folder.
std::string userHome();
// The system's data folders in order of preference: $XDG_DATA_DIRS (its absolute entries), else
// /usr/local/share and /usr/share.
std::vector<std::string> systemDataDirs();
// The per-user runtime folder of the session ($XDG_RUNTIME_DIR); empty when unset.
std::string userRuntimeDir();

}  // namespace kelvora
