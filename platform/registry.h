#pragma once

#include <map>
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
};

// The registry of this system: on Linux there is none and every key fails to open.
RegistryView& systemRegistry();

// A registry held in memory for tests: keys are added with their values; a key marked locked
// fails to open, as a key the user may not read does.
class FakeRegistryView : public RegistryView {
public:
    void addKey(RegistryRoot root, const std::string& key, std::map<std::string, std::string> values = {});
    void lockKey(RegistryRoot root, const std::string& key);

    Result<std::vector<std::string>> subkeys(RegistryRoot root, const std::string& key) override;
    Result<std::map<std::string, std::string>> textValues(RegistryRoot root, const std::string& key,
                                                          const std::vector<std::string>& names) override;

private:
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
