/*
 * Keeps the ids of executed commands in a deque (oldest first) and a map from id to outcome, both
 * guarded by one mutex, and mirrors them into a JSON file after each change. Mark holds an id
 * before its command runs and Record later fills in its outcome; each of these rewrites the whole
 * file atomically. Loading reads the file once and skips entries it cannot use. A file that cannot
 * be read is moved aside at the first write rather than overwritten. executedCommands hands out
 * one store per configuration folder for the whole process.
 */
#include "service/commands_dedupe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/pathtext.h"
#include "platform/log.h"

namespace kelvora {
namespace {

// Far above 500 outcomes of 400 bytes each.
constexpr size_t kStoreFileMax = 16u << 20;

// Parent folder of a path, so that makeDirs always gets a folder: "a/b/c.json" gives "a/b",
// "/c.json" gives "/", and a bare name gives ".".
std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) { return std::string(baseNameAny(path)); }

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
    // Called under mu_, or by newExecutedStore while it alone holds the store. An empty or already
    // held id is ignored, so ids_ and set_ always hold the same ids, each once.
    if (id.empty() || set_.count(id)) return;
    ids_.push_back(id);
    set_.emplace(id, std::move(o));
}

void executedStore::trim(std::vector<Entry>* dropped) {
    // Drops from the front, so the oldest ids go first; with kMaxIds 500, the 501st Mark pushes
    // out exactly one.
    while (ids_.size() > kMaxIds) {
        auto it = set_.find(ids_.front());
        if (dropped) dropped->emplace_back(it->first, std::move(it->second));
        set_.erase(it);
        ids_.pop_front();
    }
}

Status executedStore::Mark(const std::string& id, bool onlyWhenStored) {
    std::lock_guard<std::mutex> lock(mu_);
    if (id.empty() || set_.count(id)) return {};
    add(id, {});
    std::vector<Entry> dropped;
    trim(&dropped);
    // The file is written with the new id before the command runs, so a restart after a crash
    // mid-command still sees the id.
    Status written = writeLocked();
    if (!written && onlyWhenStored) {
        // As before the call: the id goes, and the ids it pushed out come back in their place.
        set_.erase(id);
        // pop_back undoes the push_back done by add. Dropped entries are pushed back to the front
        // in reverse, so the oldest ends up first again.
        ids_.pop_back();
        for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
            ids_.push_front(it->first);
            set_.emplace(std::move(it->first), std::move(it->second));
        }
    }
    return written;
}

Status executedStore::Record(const std::string& id, bool ok, const std::string& result) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = set_.find(id);
    if (it == set_.end()) return {};
    // known becomes true, so the next write stores this id as an object rather than a plain
    // string.
    it->second = CommandOutcome{true, ok, result};
    return writeLocked();
}

size_t executedStore::size() {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_.size();
}

Status executedStore::writeLocked() {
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
    if (auto made = makeDirs(folderOf(path_), 0700); !made) return made;
    if (keepBad_) {
        // The unreadable file is moved aside once. If the move fails, keepBad_ stays set and
        // nothing is written, so the old file is never overwritten; the next write tries again.
        if (auto moved = keepAsBad(path_); !moved) return moved;
        keepBad_ = false;
        logf("okunamayan %s, %s%s olarak saklandı", baseOf(path_), baseOf(path_), kBadSuffix);
    }
    return writeFileAtomic(path_, dumpJson(arr), 0600);
}

std::unique_ptr<executedStore> newExecutedStore(const std::string& path) {
    auto store = std::make_unique<executedStore>(path);
    removeAtomicLeftovers(path);  // what a killed write left: nothing else removes it
    KeptJson kept = readKeptJson(path, kStoreFileMax);
    std::string why = kept.why;
    // Valid JSON of another type counts as unreadable too, so it is also kept aside.
    if (kept.doc && !kept.doc->is_array()) why = "JSON dizisi değil";
    if (!why.empty()) {
        // Its ids are lost to this run, but not to whoever looks into why a command ran twice.
        store->keepBad_ = true;
        logf("%s okunamadı (%s); yürütülen komutlar bilinmeden başlanıyor, ilk kayıtta %s%s olarak saklanacak",
             baseOf(path), why, baseOf(path), kBadSuffix);
        return store;
    }
    // Nothing read and no reason given: the store starts empty.
    if (!kept.doc) return store;
    for (const auto& item : *kept.doc) {
        if (item.is_string()) {
            store->add(item.get<std::string>(), {});
        } else if (item.is_object()) {
            auto id = item.find("id");
            if (id == item.end() || !id->is_string()) continue;
            CommandOutcome o;
            auto ok = item.find("ok");
            auto result = item.find("result");
            // An outcome counts as known only with a boolean "ok"; a "result" without it is
            // ignored.
            if (ok != item.end() && ok->is_boolean()) {
                o.known = true;
                o.ok = ok->get<bool>();
                if (result != item.end() && result->is_string()) o.result = result->get<std::string>();
            }
            store->add(id->get<std::string>(), std::move(o));
        }
    }
    // A longer file keeps only its newest kMaxIds ids.
    store->trim();
    return store;
}

executedStore& executedCommands(const std::string& configDir) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<executedStore>> stores;
    std::lock_guard<std::mutex> lock(mu);
    // operator[] makes an empty slot on the first call for a folder; the static mutex makes the
    // check and the creation one step for concurrent callers.
    auto& s = stores[configDir];
    if (!s) s = newExecutedStore(joinPath(configDir, "executed-commands.json"));
    return *s;
}

}  // namespace kelvora
