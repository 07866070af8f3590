#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kelvora {
namespace {

// Relative values are invalid under the XDG rules and are ignored.
std::string absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return "";
    return v;
}

std::string homeDir() {
    std::string home = absoluteEnv("HOME");
    if (!home.empty()) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "";
}

std::string xdgHome(const char* var, const char* underHome) {
    std::string v = absoluteEnv(var);
    if (!v.empty()) return v;
    std::string home = homeDir();
    if (home.empty()) return "";
    if (home.back() != '/') home += '/';
    return home + underHome;
}

}  // namespace

std::string userConfigHome() { return xdgHome("XDG_CONFIG_HOME", ".config"); }
std::string userDataHome() { return xdgHome("XDG_DATA_HOME", ".local/share"); }
std::string userCacheHome() { return xdgHome("XDG_CACHE_HOME", ".cache"); }
std::string userHome() { return homeDir(); }

std::vector<std::string> systemDataDirs() {
    std::vector<std::string> out;
    const char* v = std::getenv("XDG_DATA_DIRS");
    std::string list = v && *v ? v : "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') out.push_back(dir);
        start = end + 1;
    }
    return out;
}

std::string userRuntimeDir() { return absoluteEnv("XDG_RUNTIME_DIR"); }

}  // namespace kelvora
