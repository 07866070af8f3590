#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvora {

enum class RegistryRoot { LocalMachine, CurrentUser };

// Reads of the Windows registry in the program's own (native) view. Keys are paths with "\".
class RegistryView {
public:
    virtual ~RegistryView() = default;
    // The names of a key's subkeys in the order listed; an error when the key cannot be opened or
    // listed.
    virtual Result<std::vector<std::string>> subkeys(RegistryRoot root, const std::string& key) = 0;
    // The text values of a key by name ("" is the default value); a value that is missing or not
    // text is left out. An error when the key cannot be opened.
    virtual Result<std::map<std::string, std::string>> textValues(RegistryRoot root, const std::string& key,
                                                                  const std::vector<std::string>& names) = 0;
    // The version that the system's package database records for the package that installed each
    // of these program files, by path; a file that no package it knows owns is left out. Windows
    // keeps versions in the uninstall entries instead and has none here.
    virtual std::map<std::string, std::string> packageVersions(const std::vector<std::string>& programFiles) {
        (void)programFiles;
        return {};
    }
};

// The registry of this system: on Linux there is none and every key fails to open; its package
// versions come from Debian's package database (dpkgRegistry of "/var/lib/dpkg").
RegistryView& systemRegistry();
// Linux: the package database of a dpkg administration folder (its "status" file and the file
// lists in "info"), with no registry keys.
std::unique_ptr<RegistryView> dpkgRegistry(const std::string& adminDir);

// A registry held in memory for tests: keys are added with their values; a key marked locked
// fails to open, as a key the user may not read does.
class FakeRegistryView : public RegistryView {
public:
    void addKey(RegistryRoot root, const std::string& key, std::map<std::string, std::string> values = {});
    void lockKey(RegistryRoot root, const std::string& key);

    Result<std::vector<std::string>> subkeys(RegistryRoot root, const std::string& key) override;
    Result<std::map<std::string, std::string>> textValues(RegistryRoot root, const std::string& key,
                                                          const std::vector<std::string>& names) override;
    void setPackageVersion(const std::string& programFile, const std::string& version);
    std::map<std::string, std::string> packageVersions(const std::vector<std::string>& programFiles) override;

private:
    std::map<std::string, std::string> packageVersions_;
    struct Key {
        RegistryRoot root;
        std::string path;
        std::map<std::string, std::string> values;
        bool locked = false;
    };
    Key* find(RegistryRoot root, const std::string& key);
    std::vector<Key> keys_;  // in the order added
};

}  // namespace kelvora
