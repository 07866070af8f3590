#include "service/commands.h"

#include "app/core.h"
#include "base/busy.h"
#include "app/service_link.h"
#include "base/strings.h"
#include "platform/log.h"
#include "service/commands_dedupe.h"

#include <memory>
#include <mutex>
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
struct CommandList {
    std::vector<AgentCommand> items;
};
void decodeFields(JsonIn& in, CommandList& l) { in.field("items", l.items); }
}  // namespace

Result<std::vector<AgentCommand>> parseCommands(std::string_view body) {
    auto list = decodeJson<CommandList>(body);
    if (!list) return fail(list.error());
    std::vector<AgentCommand> kept;
    for (auto& c : list->items)
        if (!c.id.empty() && allowedCommandKind(c.kind)) kept.push_back(std::move(c));
    return kept;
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
    beat->task = std::thread([b = beat.get(), report = std::move(report), interval, &clock] {
        // A ticker: reports fall on the interval's multiples; a report that runs long skips the
        // ticks it overlapped instead of catching up.
        auto start = clock.now();
        int64_t n = 1;
        while (true) {
            auto next = start + n * std::chrono::duration_cast<Clock::Steady::duration>(interval);
            if (!clock.sleepFor(next - clock.now(), b->stop)) return;
            report();
            auto after = clock.now();
            while (start + n * std::chrono::duration_cast<Clock::Steady::duration>(interval) <= after) ++n;
        }
    });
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

void DesktopApp::CheckCommands() {
    std::unique_lock<std::mutex> busy(commandsMu, std::try_to_lock);
    if (!busy.owns_lock()) return;
    BusyMark answering("u.busyCommands");
    const std::string k = key();
    if (k.empty()) return;
    const HttpHeaders auth{{"x-agent-key", k}};
    ServiceReply list = doJSON("GET", "/api/agent/commands", auth);
    if (list.error || list.status != 200) return;
    auto items = parseCommands(list.body);
    if (!items) return;
    executedStore& store = executedCommands(dir);
    auto answer = [&](const std::string& id, bool ok, const std::string& result) {
        (void)doJSON("POST", "/api/agent/commands", auth, Json{{"id", id}, {"ok", ok}, {"result", result}});
    };

    for (const auto& c : *items) {
        if (!commandTargetTracked(c.id, c.kind, c.printerId, c.machineId, c.payload)) {
            logf("komut %s (%s): cihaz bu ajanda takipli değil, atlandı", c.kind, c.id);
            continue;
        }
        if (auto first = store.outcome(c.id)) {
            // A second delivery gets the first run's answer; a run that never recorded its end
            // (the agent stopped in the middle) is not reported as done.
            if (first->known) {
                answer(c.id, first->ok, first->result);
            } else {
                answer(c.id, false, kRepeatUnknownResult);
            }
            continue;
        }
        store.Mark(c.id);  // before the run: a started command is never started again
        std::function<void()> stopBeat;
        if (isLongCommand(c.kind)) {
            stopBeat = startCommandHeartbeat(
                [this, auth, id = c.id] {
                    (void)doJSON("POST", "/api/agent/commands", auth, Json{{"id", id}, {"status", "running"}});
                },
                120s, *clock);
        }
        Result<std::string> res = runCommand(c.id, c.kind, c.printerId, c.machineId, c.payload);
        if (stopBeat) stopBeat();
        if (!res && isNotTracked(res.error())) {
            store.Record(c.id, false, errNotTracked().message);
            continue;
        }
        const std::string message = res ? *res : res.error().message;
        logf("komut %s (%s): ok=%v %s", c.kind, c.id, res.has_value(), truncate(message, 140));
        const std::string result = truncate(message, 400);
        store.Record(c.id, res.has_value(), result);
        answer(c.id, res.has_value(), result);
    }
}

}  // namespace kelvora
