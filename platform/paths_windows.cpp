#include <windows.h>
#include <shlobj.h>

#include "platform/paths.h"
#include "base/win_text.h"

namespace kelvora {
namespace {

std::string knownFolder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path) out = fromWide(path);
    CoTaskMemFree(path);
    return out;
}

}  // namespace

// The roaming application data folder (APPDATA): settings follow the user between computers.
std::string userConfigHome() { return knownFolder(FOLDERID_RoamingAppData); }
std::string userDataHome() { return knownFolder(FOLDERID_LocalAppData); }
std::string userCacheHome() { return knownFolder(FOLDERID_LocalAppData); }
std::string userRuntimeDir() { return ""; }
std::string userHome() { return knownFolder(FOLDERID_Profile); }
// Desktop entries are a convention of other systems; programs here are found in the registry.
std::vector<std::string> systemDataDirs() { return {}; }

}  // namespace kelvora
