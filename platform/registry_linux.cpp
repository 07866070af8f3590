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

// The packages of a status file that are installed ("Status: install ok installed"). Stanzas are
// separated by empty lines; continuation lines (a leading blank) belong to the field before.
std::vector<DpkgPackage> installedPackages(std::string_view status) {
    std::vector<DpkgPackage> out;
    DpkgPackage cur;
    bool installed = false;
    auto finish = [&] {
        if (installed && !cur.name.empty() && !cur.version.empty()) out.push_back(cur);
        cur = {};
        installed = false;
    };
    for (std::string_view line : split(status, "\n")) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            finish();
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view field = line.substr(0, colon);
        std::string value = trimSpace(line.substr(colon + 1));
        if (field == "Package") {
            cur.name = value;
        } else if (field == "Architecture") {
            cur.arch = value;
        } else if (field == "Version") {
            cur.version = value;
        } else if (field == "Status") {
            installed = endsWith(value, " installed");
        }
    }
    finish();
    return out;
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
    for (std::string_view line : split(*text, "\n"))
        for (const auto& p : paths)
            if (line == p) return true;
    return false;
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
        auto status = readFile(joinPath(dir_, "status"));
        if (!status) return out;
        const std::vector<DpkgPackage> packages = installedPackages(*status);
        for (const auto& file : programFiles) {
            if (out.count(file)) continue;
            std::vector<std::string> paths = {file};
            std::error_code ec;
            std::string real = std::filesystem::canonical(file, ec).string();
            if (!ec && real != file) paths.push_back(real);
            std::vector<std::string> names;
            for (const auto& p : paths) names.push_back(lowerBaseName(p));
            if (auto v = versionOf(packages, names, paths); !v.empty()) out[file] = v;
        }
        return out;
    }

private:
    std::string versionOf(const std::vector<DpkgPackage>& packages, const std::vector<std::string>& names,
                          const std::vector<std::string>& paths) {
        for (bool exact : {true, false}) {
            for (const auto& pkg : packages) {
                bool named = false;
                for (const auto& n : names) named = named || (exact ? pkg.name == n : startsWith(pkg.name, n + "-"));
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
