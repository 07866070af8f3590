#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/records.h"
#include "software/software_catalog.h"

namespace kelvora {

// Path texts of the scan; "\" and "/" both separate folders, so registry paths read alike here.

// The file name of p, lower-cased.
std::string baseLower(std::string_view p);
// The text without white space around it, then without double quotes at both ends.
std::string trimSpaceQuotes(std::string_view s);
// folder + "\" + file, the folder trimmed of blanks, of double quotes at both ends and of
// trailing separators; empty when no folder is left.
std::string joinWin(std::string_view folder, std::string_view file);
// The executable path of a DisplayIcon value ("\"C:\\x\\a.exe\",0", "C:\\x\\a.exe,1"); empty
// when the value names no ".exe".
std::string iconPath(std::string_view displayIcon);
// True when p names something that exists and is not a folder; any failure counts as absent.
bool programFileExists(const std::string& p);

using ExistsFn = std::function<bool(const std::string&)>;
// The executable of an uninstall entry: its icon when that is one of the row's executables, else
// the first of them that exists in its install folder; empty when neither.
std::string resolveExe(const InstalledEntry& entry, const ExistsFn& exists, const catalogEntry& row);

// One record per catalog program from the uninstall entries, then the candidate paths, sorted by
// ID; each record is started through its row's LaunchExe when that file lies beside the one found.
// A record without a version takes its path's entry in versions (the package database's).
std::vector<DetectedSoftware> detectFromSources(const std::vector<InstalledEntry>& entries,
                                                const std::vector<std::string>& paths, const ExistsFn& exists,
                                                const std::map<std::string, std::string>& versions = {});

// The report body {"items": [...]}, every key always present.
Json softwareReportBody(const std::vector<DetectedSoftware>& list);

}  // namespace kelvora
