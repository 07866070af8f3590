#include "service/commands.h"

#include "app/core.h"
#include "base/busy.h"
#include "app/service_link.h"
#include "base/fileutil.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "platform/log.h"
#include "platform/task.h"
#include "service/commands_dedupe.h"
#include "service/commands_dispatch.h"
#include "service/commands_lanes.h"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

namespace kelvora {

void decodeFields(JsonIn& in, AgentCommand& c) {
    in.field("id", c.id).field("kind", c.kind).field("printerId", c.printerId).field("machineId", c.machineId);
    if (const Json* p = in.find("payload")) c.payload = dumpJson(*p);
}

bool allowedCommandKind(std::string_view kind) {
    for (auto k : allowedCommandKinds)
        if (k == kind) return true;
    return false;
}

namespace {

// Reads a command-list reply one item at a time, so that an item that cannot be read (nested past
// the depth bound, a field of the wrong type, not an object) costs only itself: the library's
// parser keeps its own nesting in a bit stack, and an item is built into a value only while it
// stays within the bound. Keys are matched as the lenient record decoder matches them.
class CommandListReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() {
        return scalar(Member::Null, nullptr, [](Dom& d) { return d.null(); });
    }
    bool boolean(bool v) {
        return scalar(Member::Other, nullptr, [v](Dom& d) { return d.boolean(v); });
    }
    bool number_integer(number_integer_t v) {
        return scalar(Member::Other, nullptr, [v](Dom& d) { return d.number_integer(v); });
    }
    bool number_unsigned(number_unsigned_t v) {
        return scalar(Member::Other, nullptr, [v](Dom& d) { return d.number_unsigned(v); });
    }
    bool number_float(number_float_t v, const string_t& t) {
        return scalar(Member::Other, nullptr, [v, &t](Dom& d) { return d.number_float(v, t); });
    }
    bool string(string_t& v) {
        return scalar(Member::String, &v, [&v](Dom& d) { return d.string(v); });
    }
    bool binary(binary_t& v) {
        return scalar(Member::Other, nullptr, [&v](Dom& d) { return d.binary(v); });
    }
    bool key(string_t& k) {
        if (level_ == 1) topKey_ = k;
        if (inItem_ && level_ == kItemLevel) itemKey_ = k;
        if (inItem_ && dom_) return dom_->key(k);
        return true;
    }
    bool start_object(std::size_t n) { return open(true, n); }
    bool start_array(std::size_t n) { return open(false, n); }
    bool end_object() { return close(true); }
    bool end_array() { return close(false); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        refuse("invalid character in JSON reply");
        return false;
    }

    Result<std::vector<AgentCommand>> result() {
        if (!refused_.empty()) return fail(refused_);
        // The exact key first, else the first that matches whatever its letter case.
        auto it = lists_.find("items");
        if (it == lists_.end()) it = lists_.begin();
        if (it == lists_.end()) return std::vector<AgentCommand>{};
        if (!it->second.error.empty()) return fail("json: field \"items\": " + it->second.error);
        return std::move(it->second.items);
    }

private:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
    static constexpr size_t kItemLevel = 3;  // inside the reply object, the list and the item
    struct Member {
        enum Kind { Null, String, Other } kind;
        std::string text;
    };
    struct List {
        std::string error;
        std::vector<AgentCommand> items;
    };

    bool atItems() const { return level_ == 1 && equalFold(topKey_, "items"); }

    void refuse(std::string why) {
        if (refused_.empty()) refused_ = std::move(why);
    }

    template <class Feed>
    bool scalar(Member::Kind kind, const std::string* text, Feed feed) {
        if (level_ == 0) {
            refuse("expected an object");
            return false;
        }
        if (atItems()) lists_[topKey_] = kind == Member::Null ? List{} : List{.error = "expected an array"};
        if (inItem_) {
            if (level_ == kItemLevel) members_[itemKey_] = Member{kind, text ? *text : std::string()};
            if (dom_) return feed(*dom_);
        }
        return true;  // a scalar item, or a value outside the list: nothing to read
    }

    bool open(bool object, std::size_t n) {
        if (level_ == 0 && !object) {
            refuse("expected an object");
            return false;
        }
        if (atItems()) {
            if (object) {
                lists_[topKey_] = List{.error = "expected an array"};
            } else {
                list_ = List{};
                listKey_ = topKey_;
                inList_ = true;
            }
        } else if (inList_ && level_ == kItemLevel - 1 && object) {
            inItem_ = true;
            item_ = Json();
            dom_ = std::make_unique<Dom>(item_, false);
            members_.clear();
            itemKey_.clear();
            tooDeep_ = false;
        } else if (inItem_) {
            if (level_ == kItemLevel) members_[itemKey_] = Member{Member::Other, {}};
            if (level_ + 1 > kJsonMaxDepth) {
                tooDeep_ = true;
                dom_.reset();  // what is past the bound is only counted, never built
            }
        }
        ++level_;
        if (inItem_ && dom_) return object ? dom_->start_object(n) : dom_->start_array(n);
        return true;
    }

    bool close(bool object) {
        if (inItem_ && dom_ && !(object ? dom_->end_object() : dom_->end_array())) return false;
        --level_;
        if (inItem_ && level_ == kItemLevel - 1) {
            finishItem();
        } else if (inList_ && level_ == 1) {
            lists_[listKey_] = std::move(list_);
            inList_ = false;
        }
        return true;
    }

    // The text of a top-level member of the item as the record decoder finds it; nullopt when it
    // is there but not a text, "" when it is absent or null.
    std::optional<std::string> member(std::string_view name) const {
        auto it = members_.find(std::string(name));
        if (it == members_.end())
            for (it = members_.begin(); it != members_.end() && !equalFold(it->first, name); ++it) {
            }
        if (it == members_.end() || it->second.kind == Member::Null) return std::string();
        if (it->second.kind != Member::String) return std::nullopt;
        return it->second.text;
    }

    void finishItem() {
        inItem_ = false;
        std::string why = strf("%d düzeyden derin", kJsonMaxDepth);
        if (dom_ && !tooDeep_) {
            AgentCommand c;
            std::string err;
            bool read = decodeValue(item_, c, err);
            dom_.reset();
            item_ = Json();
            if (read) {
                if (!c.id.empty() && allowedCommandKind(c.kind)) list_.items.push_back(std::move(c));
                return;
            }
            why = err;
        }
        dom_.reset();
        item_ = Json();
        // Unreadable: answered as failed when its id can be read, like any other command of a
        // kind this agent runs; a kind that can be read and is not one of them is dropped.
        AgentCommand c;
        auto id = member("id");
        auto kind = member("kind");
        if (!id || id->empty() || (kind && !allowedCommandKind(*kind))) return;
        c.id = *id;
        c.kind = kind.value_or("");
        c.printerId = member("printerId").value_or("");
        c.machineId = member("machineId").value_or("");
        c.unreadable = "komut okunamadı: " + why;
        list_.items.push_back(std::move(c));
    }

    size_t level_ = 0;
    std::string topKey_;
    std::map<std::string, List> lists_;  // every "items" key of the reply, by its spelling
    bool inList_ = false;
    std::string listKey_;
    List list_;
    bool inItem_ = false;
    Json item_;
    std::unique_ptr<Dom> dom_;
    bool tooDeep_ = false;
    std::string itemKey_;
    std::map<std::string, Member> members_;  // the item's top-level members, in the decoder's order
    std::string refused_;
};

}  // namespace

Result<std::vector<AgentCommand>> parseCommands(std::string_view body) {
    CommandListReader reader;
    (void)Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, true);
    return reader.result();
}

void decodeFields(JsonIn& in, commandPayload& p) {
    in.field("gcodePath", p.gcodePath).field("fileName", p.fileName).field("auto", p.autoStart);
    in.field("startAfter", p.startAfter);
}

commandPayload decodeCommandPayload(std::string_view raw) {
    commandPayload p;
    auto j = parseJson(raw);
    if (!j || !j->is_object()) return p;
    JsonIn in(*j, /*tolerant=*/true);
    decodeFields(in, p);
    return p;
}

void decodeFields(JsonIn& in, LabelPayload& p) {
    in.field("qr", p.qr).field("barcode", p.barcode).field("title", p.title).field("lines", p.lines);
    in.field("copies", p.copies);
}

void decodeFields(JsonIn& in, openPayload& p) { in.field("fileName", p.fileName).field("programId", p.programId); }

const Error& errNotTracked() {
    static const Error e("cihaz bu ajanda takipli değil");
    return e;
}

bool isNotTracked(const Error& e) { return e.is(errNotTracked().message); }

bool commandTargetTracked(const AgentCommand& c, const std::vector<PrinterSetting>& printers,
                          const std::vector<MachineSetting>& machines) {
    if (!c.machineId.empty()) {
        for (const auto& m : machines)
            if (m.machineId == c.machineId) return true;
        return false;
    }
    if (!c.printerId.empty()) {
        for (const auto& p : printers)
            if (p.printerId == c.printerId) return true;
        return false;
    }
    return true;
}

bool startsAJob(const AgentCommand& c) {
    return c.kind == "start" || (c.kind == "upload" && decodeCommandPayload(c.payload).startAfter);
}

bool isLongCommand(std::string_view kind) { return kind == "upload" || kind == "start" || kind == "open"; }

std::function<void()> startCommandHeartbeat(std::function<void()> report, std::chrono::nanoseconds interval,
                                            Clock& clock) {
    report();
    struct Beat {
        Wakeup stop;
        std::thread task;
        std::once_flag stopped;
        void end() {
            std::call_once(stopped, [&] {
                stop.raise();
                if (task.joinable()) task.join();
            });
        }
        ~Beat() { end(); }
    };
    auto beat = std::make_shared<Beat>();
    if (interval.count() <= 0) return [beat] { beat->end(); };
    // Without a thread for it the command still runs, only without its "running" reports.
    try {
        beat->task = guardedThread("komut nabzı", [b = beat.get(), report = std::move(report), interval, &clock] {
            // A ticker: reports fall on the interval's multiples; a report that runs long skips the
            // ticks it overlapped instead of catching up.
            auto start = clock.now();
            int64_t n = 1;
            while (true) {
                auto next = start + n * std::chrono::duration_cast<Clock::Steady::duration>(interval);
                if (!clock.sleepUntil(next, b->stop)) return;
                report();
                auto after = clock.now();
                while (start + n * std::chrono::duration_cast<Clock::Steady::duration>(interval) <= after) ++n;
            }
        });
    } catch (const std::system_error& e) {
        logf("komut nabzı başlatılamadı: %s", e.what());
    }
    return [beat] { beat->end(); };
}

namespace {
// One command check at a time in the process; a busy caller returns at once.
std::mutex commandsMu;
}  // namespace

bool DesktopApp::commandTargetTracked(const std::string&, const std::string&, const std::string& printerId,
                                      const std::string& machineId, const std::string&) {
    AgentCommand c{.printerId = printerId, .machineId = machineId};
    return kelvora::commandTargetTracked(c, printersSnapshot(), machinesSnapshot());
}

void DesktopApp::startCommandCheck() {
    startTask([this] { CheckCommands(); });
}

CommandLanes& DesktopApp::commandLanes() {
    std::lock_guard<std::mutex> l(lanesMu);
    if (!lanes) lanes = std::make_shared<CommandLanes>([this](std::function<void()> fn) { return startTask(std::move(fn)); });
    return *lanes;
}

namespace {

// The lane a command runs in: its device's; labels share the one label printer's, files opened
// on this PC one lane of their own.
std::string commandLane(const AgentCommand& c) {
    if (c.kind == "label") return "label";
    if (c.kind == "open") return "open";
    return commandDevice(c.printerId, c.machineId);
}

// What a cancel says once it ran at its device, when it took back starts of that device first.
Result<std::string> withTakenBack(Result<std::string> res, int takenBack) {
    if (takenBack == 0) return res;
    return strf("%s; cihaz: %s", kCancelTookBackStart, res ? *res : res.error().message);
}

}  // namespace

void DesktopApp::CheckCommands() {
    std::unique_lock<std::mutex> busy(commandsMu, std::try_to_lock);
    if (!busy.owns_lock()) return;
    BusyMark answering("u.busyCommands");
    if (!answering) return;  // the agent is ending for an update: the next start fetches them
    const std::string k = key();
    if (k.empty()) return;
    const HttpHeaders auth{{"x-agent-key", k}};
    ServiceReply list = doJSON("GET", "/api/agent/commands", auth);
    if (list.error || list.status != 200) return;
    auto items = parseCommands(list.body);
    if (!items) return;
    executedStore& store = executedCommands(dir);
    CommandLanes& lanes = commandLanes();
    // By value: the commands answer from their lanes after this check has ended.
    auto answer = [this, auth](const std::string& id, bool ok, const std::string& result) {
        (void)doJSON("POST", "/api/agent/commands", auth, Json{{"id", id}, {"ok", ok}, {"result", result}});
    };
    // A second delivery gets the first run's answer; a run that never recorded its end (the agent
    // stopped in the middle) is not reported as done.
    auto answerRepeat = [&store, answer](const std::string& id) {
        auto first = store.outcome(id);
        if (!first) return;
        if (first->known) {
            // A store of an older version may have kept a result with this machine's folders.
            answer(id, first->ok, withoutLocalPaths(first->result));
        } else {
            answer(id, false, kRepeatUnknownResult);
        }
    };
    // The lane of each command handed over by this check, by id.
    std::map<std::string, std::string> handed;

    for (const auto& c : *items) {
        if (!commandTargetTracked(c.id, c.kind, c.printerId, c.machineId, c.payload)) {
            logf("komut %s (%s): cihaz bu ajanda takipli değil, atlandı", c.kind, c.id);
            continue;
        }
        // A start that has not ended answers for itself when it ends.
        if (pendingStartOf(c.id)) continue;
        if (auto first = handed.find(c.id); first != handed.end()) {
            // The same id again in this list: answered with the first run's outcome, once that ran.
            auto mark = std::make_shared<BusyMark>("u.busyCommands");  // granted: the check holds one
            lanes.post(first->second, c.id, [answerRepeat, mark, id = c.id] { answerRepeat(id); });
            continue;
        }
        // Handed over by an earlier check and still queued or running: its run answers it.
        if (lanes.holds(c.id)) continue;
        if (store.outcome(c.id)) {
            answerRepeat(c.id);
            continue;
        }
        // Before the run, so that a started command is never started again. A job is started only
        // once its mark is on the disk: in memory alone, the next start of the agent would run it again.
        const bool startsJob = c.unreadable.empty() && startsAJob(c);
        const Status marked = store.Mark(c.id, startsJob);
        if (!marked) {
            logf("komut %s (%s): kaydı saklanamadı: %v", c.kind, c.id, marked.error());
            if (startsJob) {
                logf("komut %s (%s): ok=false %s", c.kind, c.id, kMarkNotStoredResult);
                answer(c.id, false, kMarkNotStoredResult);
                continue;
            }
        }
        const std::string lane = commandLane(c);
        handed[c.id] = lane;
        // A cancel reaches, as it is handed over, the starts of its device that have not reached
        // the device: the ones queued behind another command of the device, on their way, or in
        // their box. One already at the device is left to it: the cancel runs after it in the lane.
        std::vector<std::shared_ptr<PendingStart>> onItsWay;
        int takenBack = 0;
        if (c.kind == "cancel" && c.unreadable.empty()) {
            for (auto& [start, reach] : withdrawPendingStarts(commandDevice(c.printerId, c.machineId))) {
                if (reach == PendingStart::Reach::TakenBack) ++takenBack;
                if (reach == PendingStart::Reach::OnItsWay) onItsWay.push_back(start);
            }
        }
        std::function<void()> stopBeat;
        if (c.unreadable.empty() && isLongCommand(c.kind)) {
            stopBeat = startCommandHeartbeat(
                [this, auth, id = c.id] {
                    (void)doJSON("POST", "/api/agent/commands", auth, Json{{"id", id}, {"status", "running"}});
                },
                120s, *clock);
        }
        std::shared_ptr<PendingStart> start = startsJob ? openPendingStart(c.id, commandDevice(c.printerId, c.machineId)) : nullptr;
        // Held until the command has answered, so an update never ends the agent in the middle.
        auto mark = std::make_shared<BusyMark>("u.busyCommands");  // granted: the check holds one
        auto run = [this, &store, answer, c, stopBeat, start, onItsWay, takenBack, mark,
                    markStored = marked.has_value()] {
            Result<std::string> res = c.unreadable.empty()
                                          ? runCommand(c.id, c.kind, c.printerId, c.machineId, c.payload)
                                          : Result<std::string>(fail(c.unreadable));
            if (stopBeat) stopBeat();
            if (start) {
                // Whatever failed once a cancel had taken the start back, the start did not start;
                // unless all of it had gone out first: the device may have started it just the same.
                const bool back = !res && start->cancelled() && !res.error().is(kSentNoReply);
                if (back) res = fail(kStartTakenBack);
                start->settle(back);
            }
            // A start that was on its way when this cancel came has ended before it (it ran ahead
            // in the lane): its end tells whether the cancel stopped it in time.
            int back = takenBack;
            for (const auto& s : onItsWay) back += s->endedTakenBack() ? 1 : 0;
            if (back > 0) res = withTakenBack(std::move(res), back);
            auto record = [&](bool ok, const std::string& result) {
                // Where the mark could not be stored either, that was said already.
                if (auto st = store.Record(c.id, ok, result); !st && markStored)
                    logf("komut %s (%s): sonucu saklanamadı: %v", c.kind, c.id, st.error());
            };
            if (!res && isNotTracked(res.error())) {
                record(false, errNotTracked().message);
                return;
            }
            const std::string message = res ? *res : res.error().message;
            logf("komut %s (%s): ok=%v %s", c.kind, c.id, res.has_value(), truncate(message, 140));
            const std::string result = truncate(withoutLocalPaths(message), 400);
            record(res.has_value(), result);
            answer(c.id, res.has_value(), result);
        };
        // A start that asks the person at the PC first does so on a task of its own: the box has
        // no time limit, and its device's other commands go on while it is open. Answered Yes, it
        // takes its turn in the lane: a turn there waits while the start's task carries it out.
        if (start && !decodeCommandPayload(c.payload).autoStart) {
            start->setLaneEntry([&lanes, lane, id = c.id, start] {
                const auto asker = std::this_thread::get_id();
                lanes.post(lane, id, [start, asker] {
                    start->beginTurn();
                    // Where no thread could be had, the asker's own thread runs the lane: it must
                    // not wait for itself.
                    if (std::this_thread::get_id() != asker) start->waitFinished();
                });
                start->waitTurn();
            });
            const bool started = startTask([start, run, id = c.id] {
                BusyMark answering("u.busyCommands");  // granted: the check holds one meanwhile
                ScopeExit done([&] {
                    closePendingStart(id);
                    start->finished();
                });
                run();
            });
            if (started) {
                // Until the box shows (or the command ended without one), so that a quick answer
                // keeps the commands' order and a cancel behind it finds the box.
                start->waitAskingOrFinished();
                continue;
            }
            // Without a task of its own it asks in its lane.
            start->setLaneEntry(nullptr);
        }
        lanes.post(lane, c.id, [run, start, id = c.id] {
            if (!start) return run();
            start->beginTurn();
            ScopeExit done([&] {
                closePendingStart(id);
                start->finished();
            });
            run();
        });
    }
}

}  // namespace kelvora
