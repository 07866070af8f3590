// The sources of the program scan: the registry's uninstall entries and application paths,
// desktop entries and the program folders.
#include "software/software_scan.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/fileutil.h"
#include "base/strings.h"

namespace fs = std::filesystem;

namespace kelvora {

std::vector<InstalledEntry> readUninstall(RegistryView& reg, RegistryRoot root, const std::string& key) {
    std::vector<InstalledEntry> out;
    auto names = reg.subkeys(root, key);
    if (!names) return out;
    for (const auto& name : *names) {
        auto values = reg.textValues(root, key + "\\" + name,
                                     {"DisplayName", "DisplayVersion", "InstallLocation", "DisplayIcon"});
        if (!values) continue;
        auto get = [&](const char* n) {
            auto it = values->find(n);
            return it == values->end() ? std::string() : it->second;
        };
        InstalledEntry e{get("DisplayName"), get("DisplayVersion"), get("InstallLocation"), get("DisplayIcon")};
        if (matchDisplayName(e.DisplayName)) out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> readAppPaths(RegistryView& reg, RegistryRoot root, const ExistsFn& exists) {
    std::vector<std::string> out;
    auto names = reg.subkeys(root, kAppPathsKey);
    if (!names) return out;
    for (const auto& name : *names) {
        if (!matchExeName(name)) continue;
        auto values = reg.textValues(root, std::string(kAppPathsKey) + "\\" + name, {""});
        if (!values || !values->count("")) continue;
        std::string path = trimSpaceQuotes(values->at(""));
        if (!path.empty() && exists(path)) out.push_back(path);
    }
    return out;
}

std::vector<std::string> programDirRoots(const std::function<std::string(const char*)>& env,
                                         const std::vector<std::string>& extraRoots) {
    std::vector<std::string> roots;
    std::set<std::string> seen;
    auto add = [&](const std::string& r) {
        if (r.empty() || !seen.insert(asciiLower(r)).second) return;
        roots.push_back(r);
    };
    if (env) {
        for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) add(env(name));
        std::string local = env("LOCALAPPDATA");
        if (!local.empty()) add(joinWin(local, "Programs"));
    }
    for (const auto& r : extraRoots) add(r);
    return roots;
}

namespace {

void walk(const fs::path& dir, int depth, int& budget, std::vector<std::string>& found) {
    if (depth > 3 || budget < 1) return;
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& e : entries) {
        if (--budget <= 0) return;
        std::error_code sec;
        fs::file_status own = e.symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(own)) {
            walk(e.path(), depth + 1, budget, found);
            if (budget < 1) return;
            continue;
        }
        if (fs::is_symlink(own) && fs::is_directory(e.status(sec))) continue;  // links to folders are not followed
        std::string full = e.path().string();
        if (matchProgramFile(full)) found.push_back(full);
    }
}

std::string_view trimView(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The first word of an Exec value: a quoted argument with its backslash escapes undone, or the
// text up to the first blank.
std::string execProgram(std::string_view exec) {
    exec = trimView(exec);
    std::string out;
    if (!exec.empty() && exec.front() == '"') {
        for (size_t i = 1; i < exec.size(); ++i) {
            char c = exec[i];
            if (c == '"') return out;
            if (c == '\\' && i + 1 < exec.size()) c = exec[++i];
            out += c;
        }
        return "";  // no closing quote: not a valid entry
    }
    size_t end = exec.find_first_of(" \t");
    return std::string(exec.substr(0, end));
}

std::string lookUp(const std::string& program, const std::vector<std::string>& searchDirs) {
    if (program.empty()) return "";
    if (program.find('/') != std::string::npos) return program.front() == '/' ? program : "";
    for (const auto& dir : searchDirs) {
        std::string candidate = joinPath(dir, program);
        if (programFileExists(candidate)) return candidate;
    }
    return "";
}

void collectDesktopFiles(const fs::path& dir, int depth, size_t& left, std::vector<std::string>& files) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator() && left > 0; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
        --left;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& e : entries) {
        std::error_code sec;
        if (fs::is_directory(e.symlink_status(sec))) {
            if (depth < 2) collectDesktopFiles(e.path(), depth + 1, left, files);
        } else if (e.path().extension() == ".desktop") {
            files.push_back(e.path().string());
        }
    }
}

}  // namespace

std::vector<std::string> scanProgramDirs(const std::vector<std::string>& roots, int budget) {
    std::vector<std::string> found;
    for (const auto& root : roots) {
        if (budget < 1) break;
        walk(fs::path(root), 0, budget, found);
    }
    return found;
}

DesktopEntry parseDesktopEntry(std::string_view text) {
    DesktopEntry e;
    bool inGroup = false, application = false, hidden = false;
    for (const auto& raw : split(text, "\n")) {
        std::string_view line = trimView(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trimView(line.substr(0, eq));
        std::string_view value = trimView(line.substr(eq + 1));
        if (key == "Name" && e.name.empty()) e.name = std::string(value);
        else if (key == "Exec" && e.program.empty()) e.program = execProgram(value);
        else if (key == "Type") application = value == "Application";
        else if (key == "Hidden") hidden = value == "true";
    }
    if (!application || hidden) return {};
    return e;
}

InstalledSources readDesktopEntries(const std::vector<std::string>& dirs, const std::vector<std::string>& searchDirs) {
    InstalledSources out;
    size_t left = 5000;  // entries listed over all folders
    std::vector<std::string> files;
    for (const auto& d : dirs) collectDesktopFiles(fs::path(d), 0, left, files);
    for (const auto& f : files) {
        auto text = readFile(f, 64 << 10);
        if (!text) continue;
        DesktopEntry e = parseDesktopEntry(*text);
        if (e.name.empty() || !matchDisplayName(e.name)) continue;
        out.entries.push_back({e.name, "", "", ""});
        std::string program = lookUp(e.program, searchDirs);
        if (!program.empty() && matchProgramFile(program) && programFileExists(program)) out.paths.push_back(program);
    }
    return out;
}

InstalledSources listInstalledSources(const ScanPlaces& places) {
    CatalogPatternScope patterns;
    InstalledSources out;
    if (places.registry) {
        for (RegistryRoot root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser})
            for (const char* key : {kUninstallKey, kUninstallKeyWow}) {
                auto found = readUninstall(*places.registry, root, key);
                out.entries.insert(out.entries.end(), found.begin(), found.end());
            }
        for (RegistryRoot root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
            auto found = readAppPaths(*places.registry, root, programFileExists);
            out.paths.insert(out.paths.end(), found.begin(), found.end());
        }
    }
    InstalledSources desktop = readDesktopEntries(places.desktopEntryDirs, places.programSearchDirs);
    out.entries.insert(out.entries.end(), desktop.entries.begin(), desktop.entries.end());
    out.paths.insert(out.paths.end(), desktop.paths.begin(), desktop.paths.end());
    auto folders = scanProgramDirs(programDirRoots(places.env, places.programRoots));
    out.paths.insert(out.paths.end(), folders.begin(), folders.end());
    if (places.registry) out.versions = places.registry->packageVersions(out.paths);
    return out;
}

}  // namespace kelvora
