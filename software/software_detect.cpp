// Matching what the scan found against the catalog, and the agent's detected-program list.
#include "software/software_detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/core.h"
#include "base/format.h"
#include "base/pathtext.h"
#include "base/strings.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/task.h"
#include "software/software_scan.h"

namespace kelvora {

std::string baseLower(std::string_view p) { return asciiLower(baseNameAny(p)); }

std::string trimSpaceQuotes(std::string_view s) {
    std::string t = trimSpace(s);
    std::string_view v = t;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
}

std::string joinWin(std::string_view folder, std::string_view file) {
    std::string f = trimSpaceQuotes(folder);
    std::string_view v = f;
    while (!v.empty() && (v.back() == '\\' || v.back() == '/')) v.remove_suffix(1);
    if (v.empty()) return "";
    return std::string(v) + "\\" + std::string(file);
}

std::string iconPath(std::string_view displayIcon) {
    std::string v = trimSpace(displayIcon);
    if (v.empty()) return "";
    std::string p = v;
    if (v.front() == '"') {
        size_t close = v.find('"', 1);
        if (close != std::string::npos) p = v.substr(1, close - 1);
    } else {
        size_t comma = v.rfind(',');
        if (comma != std::string::npos && comma > 0) p = v.substr(0, comma);
    }
    return endsWith(asciiLower(p), ".exe") ? p : "";
}

bool programFileExists(const std::string& p) {
    if (p.empty() || p.find('\0') != std::string::npos) return false;
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string resolveExe(const InstalledEntry& entry, const ExistsFn& exists, const catalogEntry& row) {
    std::string p = iconPath(entry.DisplayIcon);
    if (!p.empty() && std::find(row.ExeNames.begin(), row.ExeNames.end(), baseLower(p)) != row.ExeNames.end()) return p;
    for (const auto& name : row.ExeNames) {
        std::string q = joinWin(entry.InstallLocation, name);
        if (!q.empty() && exists(q)) return q;
    }
    return "";
}

namespace {

DetectedSoftware recordOf(const catalogEntry& row) {
    DetectedSoftware d;
    d.ID = row.ID;
    d.Name = row.Name;
    d.Category = row.Category;
    d.Level = row.Level;
    return d;
}

// The program file that opens files for a record found through another of its executables: on
// Windows the LaunchExe beside it, here the same name without ".exe".
std::string launchSibling(const std::string& path, const std::string& launchExe) {
    std::string_view dir = dirNameAny(path);
    if (startsWith(path, "/")) {
        std::string_view name = launchExe;
        if (endsWith(name, ".exe")) name.remove_suffix(4);
        return std::string(dir) + "/" + std::string(name);
    }
    return replaceAll(joinWin(dir, launchExe), "/", "\\");
}

}  // namespace

std::vector<DetectedSoftware> detectFromSources(const std::vector<InstalledEntry>& entries,
                                                const std::vector<std::string>& paths, const ExistsFn& exists,
                                                const std::map<std::string, std::string>& versions) {
    CatalogPatternScope patterns;
    std::vector<DetectedSoftware> out;
    auto recordFor = [&](const std::string& id) -> DetectedSoftware* {
        for (auto& d : out)
            if (d.ID == id) return &d;
        return nullptr;
    };
    for (const auto& e : entries) {
        const catalogEntry* row = matchDisplayName(e.DisplayName);
        if (!row) continue;
        std::string exe = resolveExe(e, exists, *row);
        if (DetectedSoftware* d = recordFor(row->ID)) {
            if (d->Path.empty()) d->Path = exe;
            if (d->Version.empty()) d->Version = e.DisplayVersion;
            continue;
        }
        DetectedSoftware d = recordOf(*row);
        d.Version = truncate(trimSpace(e.DisplayVersion), 40);
        d.Path = exe;
        out.push_back(std::move(d));
    }
    for (const auto& p : paths) {
        const catalogEntry* row = matchProgramFile(p);
        if (!row) continue;
        if (DetectedSoftware* d = recordFor(row->ID)) {
            if (d->Path.empty()) d->Path = p;
            continue;
        }
        DetectedSoftware d = recordOf(*row);
        d.Path = p;
        out.push_back(std::move(d));
    }
    // A program found only by its file: its package's version, where the package database knows it.
    for (auto& d : out) {
        if (!d.Version.empty()) continue;
        if (auto it = versions.find(d.Path); it != versions.end()) d.Version = truncate(trimSpace(it->second), 40);
    }
    for (auto& d : out) {
        const catalogEntry* row = catalogByID(d.ID);
        if (!row || row->LaunchExe.empty() || d.Path.empty()) continue;
        if (programKey(d.Path) == row->LaunchExe) continue;
        std::string q = launchSibling(d.Path, row->LaunchExe);
        if (!q.empty() && exists(q)) d.Path = q;
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return out;
}

Json softwareReportBody(const std::vector<DetectedSoftware>& list) {
    Json items = Json::array();
    for (const auto& d : list)
        items.push_back({{"id", d.ID},
                         {"name", d.Name},
                         {"category", d.Category},
                         {"level", d.Level},
                         {"version", d.Version},
                         {"path", d.Path}});
    return Json{{"items", items}};
}

std::vector<DetectedSoftware> DesktopApp::ScanSoftware() {
    std::vector<DetectedSoftware> list;
    std::exception_ptr failed;
    auto scan = [&] {
        try {
            // The patterns are compiled once for the scan and go with what it listed.
            CatalogPatternScope patterns;
            InstalledSources sources =
                installedSources ? installedSources() : listInstalledSources(programScanPlaces());
            list = detectFromSources(sources.entries, sources.paths, programFileExists, sources.versions);
        } catch (...) {
            failed = std::current_exception();
        }
    };
    // On a thread that ends with the scan: its stack and the allocator's cache of small blocks
    // kept per thread go back with it, instead of staying with a loop that waits a day.
    {
        GuardedThreads thread;
        if (!thread.start("program taraması", scan)) scan();
    }
    if (failed) std::rethrow_exception(failed);
    {
        std::lock_guard<std::mutex> lock(mu);
        software = list;
    }
    logf("program taraması: %d katalog programı bulundu", list.size());
    if (IsPaired()) {
        if (auto st = reportSoftware(list); !st) logf("program bildirimi: %v", st.error());
    }
    // A scan runs once a day: what it used is handed back now, not kept until the next one.
    releaseFreeMemory();
    return list;
}

std::vector<DetectedSoftware> DesktopApp::SoftwareList() {
    std::lock_guard<std::mutex> lock(mu);
    return software;
}

Status DesktopApp::reportSoftware(const std::vector<DetectedSoftware>& list) {
    ServiceReply r = doJSON("POST", "/api/agent/software", {}, softwareReportBody(list));
    if (r.error) return fail(*r.error);
    if (r.status != 200) return fail(strf("HTTP %d", r.status));
    return {};
}

void DesktopApp::softwareLoopUntil(Wakeup& stop) {
    using namespace std::chrono_literals;
    // Built now, among what lives as long as the agent, rather than scattered among what a scan frees.
    (void)softwareCatalog();
    if (!clock->sleepFor(20s, stop)) return;
    for (;;) {
        // A scan that fails in an unforeseen way is logged; the next one comes all the same.
        (void)runGuarded("program taraması", [this] { ScanSoftware(); });
        // The day counts from the end of a scan, so a slow scan delays the next one.
        if (!clock->sleepFor(24h, stop)) return;
    }
}

void DesktopApp::SoftwareLoop() {
    Wakeup never;
    softwareLoopUntil(never);
}

}  // namespace kelvora
