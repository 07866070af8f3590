#include <filesystem>
#include <string_view>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/registry.h"

namespace kelvora {
namespace {

// One installed package of the dpkg status file.
struct DpkgPackage {
    std::string name;
    std::string arch;
    std::string version;
};

// Calls fn with each line of text, without its line feed and without copying it: a status file
// has tens of thousands of lines, and the scan that reads it must not leave its heap in pieces.
template <class F>
void forEachLine(std::string_view text, F&& fn) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// The packages of a status file that are installed ("Status: install ok installed") and whose
// name `wanted` accepts. Stanzas are separated by empty lines; continuation lines (a leading
// blank) belong to the field before.
template <class Wanted>
std::vector<DpkgPackage> installedPackages(std::string_view status, const Wanted& wanted) {
    std::vector<DpkgPackage> out;
    DpkgPackage cur;
    bool installed = false;
    auto finish = [&] {
        if (installed && !cur.name.empty() && !cur.version.empty() && wanted(cur.name)) out.push_back(cur);
        cur.name.clear();  // cleared, not replaced: each stanza reuses the same buffers
        cur.arch.clear();
        cur.version.clear();
        installed = false;
    };
    forEachLine(status, [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            finish();
            return;
        }
        if (line.front() == ' ' || line.front() == '\t') return;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view field = line.substr(0, colon);
        std::string* into = field == "Package"        ? &cur.name
                            : field == "Architecture" ? &cur.arch
                            : field == "Version"      ? &cur.version
                                                      : nullptr;
        if (into) {
            into->assign(trimSpace(line.substr(colon + 1)));
        } else if (field == "Status") {
            installed = endsWith(trimSpace(line.substr(colon + 1)), " installed");
        }
    });
    finish();
    return out;
}

// A package named n (exact), or n with a suffix ("freecad-python3" for "freecad").
bool namedLike(std::string_view pkg, std::string_view n, bool exact) {
    if (exact) return pkg == n;
    return pkg.size() > n.size() && startsWith(pkg, n) && pkg[n.size()] == '-';
}

// The version as the program carries it: dpkg's epoch ("1:") only orders package versions.
std::string withoutEpoch(const std::string& v) {
    size_t colon = v.find(':');
    if (colon == std::string::npos || colon == 0) return v;
    for (size_t i = 0; i < colon; ++i)
        if (v[i] < '0' || v[i] > '9') return v;
    return v.substr(colon + 1);
}

std::string lowerBaseName(const std::string& path) {
    return asciiLower(std::filesystem::path(path).filename().string());
}

// Whether a package's file list names one of the paths.
bool listNames(const std::string& listFile, const std::vector<std::string>& paths) {
    auto text = readFile(listFile, 16u << 20);
    if (!text) return false;
    bool named = false;
    forEachLine(*text, [&](std::string_view line) {
        if (named) return;
        for (const auto& p : paths) named = named || line == p;
    });
    return named;
}

// Debian's package database. A program file's package is looked for among the packages named
// like the file (or the file a link leads to, as the alternatives system makes them): exactly, or
// with a suffix ("freecad-python3" for FreeCAD), and only taken when its file list names the file.
// That reads the status file once and a few small lists, never every list of the system.
class DpkgRegistry : public RegistryView {
public:
    explicit DpkgRegistry(std::string adminDir) : dir_(std::move(adminDir)) {}

    Result<std::vector<std::string>> subkeys(RegistryRoot, const std::string&) override {
        return fail("kayıt defteri yok");
    }
    Result<std::map<std::string, std::string>> textValues(RegistryRoot, const std::string&,
                                                          const std::vector<std::string>&) override {
        return fail("kayıt defteri yok");
    }

    std::map<std::string, std::string> packageVersions(const std::vector<std::string>& programFiles) override {
        std::map<std::string, std::string> out;
        if (programFiles.empty()) return out;
        struct Program {
            std::string file;
            std::vector<std::string> paths, names;
        };
        std::vector<Program> programs;
        for (const auto& file : programFiles) {
            Program p{file, {file}, {}};
            std::error_code ec;
            std::string real = std::filesystem::canonical(file, ec).string();
            if (!ec && real != file) p.paths.push_back(real);
            for (const auto& path : p.paths) p.names.push_back(lowerBaseName(path));
            programs.push_back(std::move(p));
        }
        auto status = readFile(joinPath(dir_, "status"));
        if (!status) return out;
        // Only the packages that can be one of the programs' are kept from the whole database.
        const std::vector<DpkgPackage> packages = installedPackages(*status, [&](const std::string& pkg) {
            for (const auto& p : programs)
                for (const auto& n : p.names)
                    if (namedLike(pkg, n, true) || namedLike(pkg, n, false)) return true;
            return false;
        });
        for (const auto& p : programs) {
            if (out.count(p.file)) continue;
            if (auto v = versionOf(packages, p.names, p.paths); !v.empty()) out[p.file] = v;
        }
        return out;
    }

private:
    std::string versionOf(const std::vector<DpkgPackage>& packages, const std::vector<std::string>& names,
                          const std::vector<std::string>& paths) {
        for (bool exact : {true, false}) {
            for (const auto& pkg : packages) {
                bool named = false;
                for (const auto& n : names) named = named || namedLike(pkg.name, n, exact);
                if (!named) continue;
                const std::string info = joinPath(dir_, "info");
                if (listNames(joinPath(info, pkg.name + ".list"), paths) ||
                    (!pkg.arch.empty() && listNames(joinPath(info, pkg.name + ":" + pkg.arch + ".list"), paths)))
                    return withoutEpoch(pkg.version);
            }
        }
        return "";
    }

    std::string dir_;
};

}  // namespace

RegistryView& systemRegistry() {
    static DpkgRegistry debian("/var/lib/dpkg");
    return debian;
}

std::unique_ptr<RegistryView> dpkgRegistry(const std::string& adminDir) {
    return std::make_unique<DpkgRegistry>(adminDir);
}

}  // namespace kelvora
