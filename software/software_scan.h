#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.h"
#include "platform/registry.h"
#include "software/software_detect.h"

namespace kelvora {

// Where one scan looks.
struct ScanPlaces {
    RegistryView* registry = nullptr;  // null: no registry
    // The environment (ProgramFiles, ProgramFiles(x86), ProgramW6432, LOCALAPPDATA); "" when unset.
    std::function<std::string(const char* name)> env;
    // Program folders of this system, walked after those of the environment.
    std::vector<std::string> programRoots;
    // Folders of desktop entries ("applications" under the data folders), read in this order.
    std::vector<std::string> desktopEntryDirs;
    // Folders where a desktop entry's bare program name is looked up (PATH).
    std::vector<std::string> programSearchDirs;
};

// The places of this system.
ScanPlaces programScanPlaces();

inline constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kUninstallKeyWow = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// The uninstall entries under a key whose display name is a catalog program's, in listing order.
std::vector<InstalledEntry> readUninstall(RegistryView& reg, RegistryRoot root, const std::string& key);
// The registered application paths of catalog executables that exist.
std::vector<std::string> readAppPaths(RegistryView& reg, RegistryRoot root, const ExistsFn& exists);

// The walk's budget of directory entries, shared by every root of one scan.
inline constexpr int kProgramDirBudget = 20000;
// The roots of the environment in order, then the extra ones, each once (letter case ignored).
std::vector<std::string> programDirRoots(const std::function<std::string(const char*)>& env,
                                         const std::vector<std::string>& extraRoots);
// Catalog program files in the roots and up to three folder levels below them, entries in name
// order, folder links not followed, at most budget - 1 entries looked at.
std::vector<std::string> scanProgramDirs(const std::vector<std::string>& roots, int budget = kProgramDirBudget);

// One desktop entry's launcher: its Name and the program of its Exec line (unquoted, not yet
// looked up); empty when the text is no application entry (another type, or hidden).
struct DesktopEntry {
    std::string name;
    std::string program;
};
DesktopEntry parseDesktopEntry(std::string_view text);
// Desktop entries of catalog programs as uninstall entries (their Name), and the programs they
// start as candidate paths.
InstalledSources readDesktopEntries(const std::vector<std::string>& dirs, const std::vector<std::string>& searchDirs);

// Uninstall entries of both roots and both views, desktop entries; then the candidate paths: the
// application paths of both roots, the desktop entries' programs and the folder finds.
InstalledSources listInstalledSources(const ScanPlaces& places);

}  // namespace kelvora
