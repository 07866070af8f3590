#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvora {

// What the first run of a command gave. known is false for an id that was marked but whose run
// never recorded an end (the agent stopped in the middle), and for ids of stores written before
// outcomes were kept.
struct CommandOutcome {
    bool known = false;
    bool ok = false;
    std::string result;
};

// The answer to a second delivery of a command whose first run has no recorded outcome. It is
// never reported as done: the device may or may not have carried it out.
inline constexpr const char* kRepeatUnknownResult =
    "daha önce başlatıldı, sonucu bilinmiyor (yinelenen teslim atlandı)";

// The answer to a command that would start a job while its mark cannot be stored: run without
// the mark, a restart would start the same job again.
inline constexpr const char* kMarkNotStoredResult =
    "ajan klasörüne yazılamıyor (komut kaydı saklanamadı); iş iki kez başlamasın diye başlatılmadı";

// The ids of executed commands with their outcomes, so that a command delivered twice is never
// carried out twice, also across restarts. Kept in "executed-commands.json": a JSON array,
// oldest first, of plain id strings (marked, no outcome yet) and {"id","ok","result"} objects.
class executedStore {
public:
    static constexpr size_t kMaxIds = 500;

    explicit executedStore(std::string path) : path_(std::move(path)) {}

    bool Seen(const std::string& id);
    // The stored outcome of an id; nullopt when the id is not held.
    std::optional<CommandOutcome> outcome(const std::string& id);
    // Holds the id (without an outcome) and rewrites the file, before the command runs; the
    // result is that of the write. When the file cannot be written the id is still held for the
    // rest of the process, unless onlyWhenStored: then the store stays as it was.
    Status Mark(const std::string& id, bool onlyWhenStored = false);
    // Stores the outcome of a held id and rewrites the file; an id not held changes nothing.
    Status Record(const std::string& id, bool ok, const std::string& result);
    size_t size();
    const std::string& path() const { return path_; }

private:
    friend std::unique_ptr<executedStore> newExecutedStore(const std::string& path);
    using Entry = std::pair<std::string, CommandOutcome>;
    void add(const std::string& id, CommandOutcome o);
    // Forgets the oldest ids over kMaxIds, oldest first into dropped when given.
    void trim(std::vector<Entry>* dropped = nullptr);
    Status writeLocked();

    std::mutex mu_;
    std::string path_;
    std::deque<std::string> ids_;                               // oldest first
    std::unordered_map<std::string, CommandOutcome> set_;       // the same ids
    bool keepBad_ = false;  // the file was there but unreadable: moved aside before the first write
};

// Loads the store at path. A missing, unreadable or undecodable file gives an empty store; one
// that is there is logged and kept as path + ".bad" at the first write. Entries that are neither
// an id text nor an object with an id are skipped. Writes nothing.
std::unique_ptr<executedStore> newExecutedStore(const std::string& path);

// The process-wide store of a configuration folder ("executed-commands.json" in it), created on
// the first call for that folder, also with concurrent callers.
executedStore& executedCommands(const std::string& configDir);

}  // namespace kelvora
