#include <cstdlib>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/paths.h"
#include "software/software_scan.h"

namespace kelvora {

// No registry and none of the Windows program-folder variables here: programs are found through
// their desktop entries and in the usual program folders.
ScanPlaces programScanPlaces() {
    ScanPlaces p;
    p.registry = &systemRegistry();
    p.env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    std::string home = userHome();
    p.programRoots = {"/opt", "/usr/bin"};
    if (!home.empty()) p.programRoots.push_back(joinPath(home, ".local/bin"));
    std::string data = userDataHome();
    if (!data.empty()) p.desktopEntryDirs.push_back(joinPath(data, "applications"));
    for (const auto& d : systemDataDirs()) p.desktopEntryDirs.push_back(joinPath(d, "applications"));
    const char* path = std::getenv("PATH");
    for (const auto& d : split(path ? path : "", ":"))
        if (!d.empty() && d[0] == '/') p.programSearchDirs.push_back(d);
    return p;
}

}  // namespace kelvora
