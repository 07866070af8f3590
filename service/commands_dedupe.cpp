#include "service/commands_dedupe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/fileutil.h"
#include "base/json.h"

namespace kelvora {
namespace {

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool executedStore::Seen(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return set_.count(id) > 0;
}

std::optional<CommandOutcome> executedStore::outcome(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = set_.find(id);
    if (it == set_.end()) return std::nullopt;
    return it->second;
}

void executedStore::add(const std::string& id, CommandOutcome o) {
    if (id.empty() || set_.count(id)) return;
    ids_.push_back(id);
    set_.emplace(id, std::move(o));
}

void executedStore::trim() {
    while (ids_.size() > kMaxIds) {
        set_.erase(ids_.front());
        ids_.pop_front();
    }
}

void executedStore::Mark(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (id.empty() || set_.count(id)) return;
    add(id, {});
    trim();
    writeLocked();
}

void executedStore::Record(const std::string& id, bool ok, const std::string& result) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = set_.find(id);
    if (it == set_.end()) return;
    it->second = CommandOutcome{true, ok, result};
    writeLocked();
}

size_t executedStore::size() {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_.size();
}

void executedStore::writeLocked() {
    // Failures leave the protection to this process's memory; the next write tries again.
    Json arr = Json::array();
    for (const auto& id : ids_) {
        const auto& o = set_.at(id);
        if (!o.known) {
            arr.push_back(id);
        } else {
            arr.push_back(Json{{"id", id}, {"ok", o.ok}, {"result", o.result}});
        }
    }
    if (!makeDirs(folderOf(path_), 0700)) return;
    (void)writeFileAtomic(path_, dumpJson(arr), 0600);
}

std::unique_ptr<executedStore> newExecutedStore(const std::string& path) {
    auto store = std::make_unique<executedStore>(path);
    removeAtomicLeftovers(path);  // what a killed write left: nothing else removes it
    auto text = readFile(path);
    if (!text) return store;
    auto j = parseJson(*text);
    if (!j || !j->is_array()) return store;
    for (const auto& item : *j) {
        if (item.is_string()) {
            store->add(item.get<std::string>(), {});
        } else if (item.is_object()) {
            auto id = item.find("id");
            if (id == item.end() || !id->is_string()) continue;
            CommandOutcome o;
            auto ok = item.find("ok");
            auto result = item.find("result");
            if (ok != item.end() && ok->is_boolean()) {
                o.known = true;
                o.ok = ok->get<bool>();
                if (result != item.end() && result->is_string()) o.result = result->get<std::string>();
            }
            store->add(id->get<std::string>(), std::move(o));
        }
    }
    store->trim();
    return store;
}

executedStore& executedCommands(const std::string& configDir) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<executedStore>> stores;
    std::lock_guard<std::mutex> lock(mu);
    auto& s = stores[configDir];
    if (!s) s = newExecutedStore(joinPath(configDir, "executed-commands.json"));
    return *s;
}

}  // namespace kelvora
