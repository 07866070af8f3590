#include "platform/registry.h"

#include "base/strings.h"

namespace kelvora {

FakeRegistryView::Key* FakeRegistryView::find(RegistryRoot root, const std::string& key) {
    for (auto& k : keys_)
        if (k.root == root && equalFold(k.path, key)) return &k;
    return nullptr;
}

void FakeRegistryView::addKey(RegistryRoot root, const std::string& key, std::map<std::string, std::string> values) {
    if (Key* k = find(root, key)) {
        k->values = std::move(values);
        return;
    }
    keys_.push_back({root, key, std::move(values), false});
}

void FakeRegistryView::lockKey(RegistryRoot root, const std::string& key) {
    if (!find(root, key)) addKey(root, key);
    find(root, key)->locked = true;
}

Result<std::vector<std::string>> FakeRegistryView::subkeys(RegistryRoot root, const std::string& key) {
    Key* self = find(root, key);
    if (!self || self->locked) return fail("The system cannot find the file specified.");
    std::vector<std::string> names;
    std::string prefix = key + "\\";
    for (const auto& k : keys_) {
        if (k.root != root || k.path.size() <= prefix.size() || !hasPrefixFold(k.path, prefix)) continue;
        std::string rest = k.path.substr(prefix.size());
        if (rest.find('\\') == std::string::npos) names.push_back(rest);
    }
    return names;
}

Result<std::map<std::string, std::string>> FakeRegistryView::textValues(RegistryRoot root, const std::string& key,
                                                                      const std::vector<std::string>& names) {
    Key* k = find(root, key);
    if (!k || k->locked) return fail("The system cannot find the file specified.");
    std::map<std::string, std::string> out;
    for (const auto& n : names) {
        for (const auto& [name, value] : k->values)
            if (equalFold(name, n)) {
                out[n] = value;
                break;
            }
    }
    return out;
}

void FakeRegistryView::setPackageVersion(const std::string& programFile, const std::string& version) {
    packageVersions_[programFile] = version;
}

std::map<std::string, std::string> FakeRegistryView::packageVersions(const std::vector<std::string>& programFiles) {
    std::map<std::string, std::string> out;
    for (const auto& f : programFiles)
        if (auto it = packageVersions_.find(f); it != packageVersions_.end()) out[f] = it->second;
    return out;
}

}  // namespace kelvora
