// The poll cycle: the loop with its timers, the state push of every device and the service's
// notifications.
#include <algorithm>
#include <set>
#include <thread>

#include "app/core.h"
#include "app/poll.h"
#include "app/service_link.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "devices/energy.h"
#include "devices/readers.h"
#include "discovery/scan.h"
#include "i18n/i18n.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/task.h"

namespace kelvora {

using namespace std::chrono_literals;

namespace {

constexpr int kReadSlots = 8;
constexpr auto kReadWatch = 45s;
constexpr size_t kShownNoticesKept = 500;

std::string displayName(const std::string& name, const std::string& id) { return name.empty() ? id : name; }

}  // namespace

const DeviceReaders& DesktopApp::deviceReadersInUse() const { return readers ? *readers : deviceReaders(); }

bool DesktopApp::startTask(std::function<void()> fn) {
    ++loopTasksRunning;
    bool started = startDetached("arka plan görevi", [this, fn = std::move(fn)] {
        // Counted down also when the work fails (once the fault is logged), so a test that waits
        // for no task never hangs.
        (void)runGuarded("arka plan görevi", fn);
        --loopTasksRunning;
    });
    if (!started) --loopTasksRunning;
    return started;
}

void DesktopApp::PollLoop() {
    Wakeup never;
    pollLoopUntil(never);
}

void DesktopApp::pollLoopUntil(Wakeup& stop) {
    auto interval = pollInterval();
    logf("okuma aralığı %s", formatDuration(interval));
    // Built before the first cycle: a cycle longer than the interval is followed by the next at once.
    LoopTimers timers({{interval, [this] { tick(); }},
                       {15min, [this] { startTask([this] { autoScan(); }); }},
                       {6h, [this] { startTask([this] { resolveOrigin(); }); }},
                       // Reading the folder never runs on the loop: a file there or a hung share could hold it.
                       {15s, [this] { startTask([this] { ScanWatchFolder(); }); }}},
                      *clock);
    tick();
    if (HasKey()) {
        logf("izleme döngüsü aktif (%d yazıcı, %d makine)", printersSnapshot().size(), machinesSnapshot().size());
    }
    timers.run(stop);
}

void DesktopApp::tick() {
    if (!notice) return;  // the interface has not finished starting
    PushAll();
    // A command may wait for the person at the PC or for a long upload; the pushes and the
    // notifications keep their period meanwhile. The check is single-flight.
    startCommandCheck();
    CheckNotifications();
    if (onRows) onRows();
    releaseFreeMemory();
}

void DesktopApp::PushAll() {
    if (key().empty()) return;
    std::vector<std::function<void()>> tasks;
    for (const auto& p : printersSnapshot())
        if (!p.secret.empty()) tasks.push_back([this, p] { PollPush(p); });
    for (const auto& m : machinesSnapshot())
        if (!m.secret.empty()) tasks.push_back([this, m] { PollPushMachine(m); });
    runParallel(std::move(tasks), kReadSlots, kReadWatch, *clock);
}

uint64_t DesktopApp::claimRead(const std::string& device) {
    std::lock_guard<std::mutex> lock(mu);
    auto now = clock->now();
    auto it = readsInFlight.find(device);
    if (it != readsInFlight.end() && now - it->second.started < kReadWatch) return 0;
    uint64_t seq = ++readSeq;
    readsInFlight[device] = {seq, now};
    return seq;
}

bool DesktopApp::settleClaim(const std::string& device, uint64_t seq) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = readsInFlight.find(device);
    if (it != readsInFlight.end() && it->second.seq == seq) readsInFlight.erase(it);
    uint64_t& newest = newestRead[device];
    if (seq < newest) return false;
    newest = seq;
    return true;
}

int DesktopApp::countRead(const std::string& id, bool ok) {
    std::lock_guard<std::mutex> lock(mu);
    if (ok) {
        lastFail[id] = 0;
        return 0;
    }
    return ++lastFail[id];
}

std::string DesktopApp::swapLastState(const std::string& id, const std::string& state) {
    std::lock_guard<std::mutex> lock(mu);
    std::string previous;
    auto it = cfg.lastState.find(id);
    if (it != cfg.lastState.end()) previous = it->second;
    cfg.lastState[id] = state;
    return previous;
}

void DesktopApp::showNotice(const std::string& title, const std::string& message, const std::string& link) {
    if (notice) notice(title, message, link);
}

// Counts the read and decides what is pushed: the first failure in a row is only logged (false),
// from the second on the device is pushed as "offline" with the failure as its message.
bool DesktopApp::settleRead(const std::string& id, const std::string& name, const char* logPrefix, bool ok,
                            const std::string& reason, std::string& state, std::string& message) {
    int fails = countRead(id, ok);
    if (ok) return true;
    if (fails < 2) {
        logf("%sokuma hatası %s (geçici, %d/2): %s", logPrefix, name, fails, truncate(reason, 140));
        return false;
    }
    logf("%sokuma hatası %s: %s", logPrefix, name, truncate(reason, 160));
    state = "offline";
    message = reason;
    return true;
}

// The fields every state push starts with.
Json DesktopApp::stateBody(const char* idKey, const std::string& id, const std::string& secret,
                           const std::string& agentType, const std::string& state) {
    Json body = Json::object();
    body[idKey] = id;
    body["secret"] = secret;
    body["agentType"] = agentType;
    body["state"] = state;
    body["measuredAt"] = rfc3339Nano(clock->wallNow());
    body["agentVersion"] = kAgentVersion;
    body["device"] = deviceName();
    return body;
}

// Posts one reading and logs how the service took it; logPrefix tells machines from printers.
void DesktopApp::sendState(const char* path, const char* logPrefix, const std::string& name, const Json& body,
                           const std::string& state) {
    ServiceReply r = doJSON("POST", path, {}, body);
    if (r.error) {
        logf("%sping hatası %s: %v", logPrefix, name, *r.error);
    } else if (r.status == 200) {
        logf("%sping OK %s → %s", logPrefix, name, state);
    } else {
        logf("%sping reddedildi %s → HTTP %d: %s", logPrefix, name, r.status, truncate(r.body, 140));
    }
}

void DesktopApp::PollPush(const PrinterSetting& s) {
    const std::string device = "p:" + s.printerId;
    uint64_t seq = claimRead(device);
    if (seq == 0) return;  // an overlapping cycle is reading it
    PrinterState st = readPrinter(s, deviceReadersInUse(), lastPrinterStates());
    if (!settleClaim(device, seq)) {
        logf("eski okuma atlandı %s", s.name);
        return;
    }
    std::string state = st.State;
    std::string message = st.Message;
    // A printer that waits for its user to allow the agent, or whose full report is on its way, is
    // answering: no failure to count, nothing to push until it has a state to give.
    if (st.Awaiting) {
        logf("okuma bekliyor %s: %s", s.name, truncate(st.Reason, 160));
        return;
    }
    if (!settleRead(s.printerId, s.name, "", st.OK, st.Reason, state, message)) return;

    Json body = stateBody("printerId", s.printerId, s.secret, s.agentType, state);
    auto put = [&](const char* k, const std::optional<double>& v) {
        if (v) body[k] = *v;
    };
    put("progress", st.Progress);
    put("nozzleTemp", st.NozzleTemp);
    put("bedTemp", st.BedTemp);
    put("elapsedSec", st.ElapsedSec);
    put("remainingSec", st.RemainingSec);
    put("totalSec", st.TotalSec);
    put("layerCurrent", st.LayerCurrent);
    put("nozzleTarget", st.NozzleTarget);
    put("bedTarget", st.BedTarget);
    if (st.FilamentDetected) {
        body["filamentDetected"] = *st.FilamentDetected;
    } else if (st.OK && st.State == "printing") {
        body["filamentDetected"] = true;
    }
    if (!message.empty()) body["message"] = message;
    auto energy = readEnergy(s);
    if (!energy) {
        logf("priz okunamadı %s: %v", s.name, energy.error());
    } else if (*energy) {
        body["energyWh"] = (*energy)->TotalWh;
        body["powerW"] = (*energy)->PowerW;
    }

    sendState("/api/agent/state", "", s.name, body, state);

    std::string previous = swapLastState(s.printerId, state);
    maybeCaptureCamera(previous, state, s);
    std::string who = displayName(s.name, s.printerId);
    if (previous.empty()) return;
    if (previous == "printing" && state != "printing") {
        showNotice(T("n.printChanged"), Tf("n.nowState", who, stateText(state)), "/dashboard/printers");
    } else if (previous != "offline" && state == "offline") {
        showNotice(T("n.printerOffline"), Tf("n.noResponse", who), "/dashboard/printers");
    }
}

void DesktopApp::PollPushMachine(const MachineSetting& m) {
    const std::string device = "m:" + m.machineId;
    uint64_t seq = claimRead(device);
    if (seq == 0) return;  // an overlapping cycle is reading it
    MachineState st = readMachine(m, deviceReadersInUse());
    if (!settleClaim(device, seq)) {
        logf("makine eski okuma atlandı %s", m.name);
        return;
    }
    std::string state = st.State;
    std::string message = st.Message;
    if (!settleRead(m.machineId, m.name, "makine ", st.OK, st.Reason, state, message)) return;

    Json body = stateBody("machineId", m.machineId, m.secret, m.agentType, state);
    auto put = [&](const char* k, const std::optional<double>& v) {
        if (v) body[k] = *v;
    };
    put("progress", st.Progress);
    put("elapsedSec", st.ElapsedSec);
    put("remainingSec", st.RemainingSec);
    put("totalSec", st.TotalSec);
    if (!message.empty()) body["message"] = message;

    sendState("/api/agent/machine-state", "makine ", m.name, body, state);

    std::string previous = swapLastState(m.machineId, state);
    maybeCaptureMachineCamera(previous, state, m);
    std::string who = displayName(m.name, m.machineId);
    if (previous.empty()) return;
    if (previous == "printing" && state != "printing") {
        showNotice(T("n.prodChanged"), Tf("n.nowState", who, stateText(state)), "/dashboard/machines");
    } else if (previous != "offline" && state == "offline") {
        showNotice(T("n.machineOffline"), Tf("n.noResponse", who), "/dashboard/machines");
    }
}

void decodeFields(JsonIn& in, siteNotice& n) {
    in.field("id", n.id).field("type", n.type).field("title", n.title).field("message", n.message);
    in.field("link", n.link).field("createdAt", n.createdAt);
}
void decodeFields(JsonIn& in, NoticeList& l) { in.field("items", l.items); }

// The digest is FNV-1a, 64 bits: stable across builds, unlike std::hash.
std::string noticeMark(const siteNotice& n) {
    if (!n.id.empty()) return n.id;
    uint64_t h = 14695981039346656037ull;
    for (const std::string* part : {&n.type, &n.title, &n.message, &n.link, &n.createdAt}) {
        for (unsigned char c : *part) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0x1f;  // a separator, so that moving text between fields changes the digest
        h *= 1099511628211ull;
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "~%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (the only form RFC 9110 lets a server send).
std::optional<SysTime> parseHttpDate(std::string_view s) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto parts = split(trimSpace(s), " ");
    if (parts.size() != 6 || parts[5] != "GMT") return std::nullopt;
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (parts[2] == months[i]) month = i + 1;
    auto day = parseInt(parts[1]);
    auto year = parseInt(parts[3]);
    if (month < 0 || !day || !year || parts[4].size() != 8) return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%sZ", static_cast<int>(*year), month, static_cast<int>(*day),
                  parts[4].c_str());
    return parseRfc3339(buf);
}

void DesktopApp::CheckNotifications() {
    std::string k = key();
    if (k.empty()) return;
    std::string since;
    {
        std::lock_guard<std::mutex> lock(mu);
        since = cfg.lastSeen;
    }
    if (since.empty()) since = rfc3339(clock->wallNow() - 60s);
    ServiceReply r = doJSON("GET", "/api/agent/notifications?since=" + since, {{"x-agent-key", k}});
    if (r.error || r.status != 200) return;
    auto list = decodeJson<NoticeList>(r.body);
    if (!list) return;

    // The cursor follows the service's own clock, so a PC clock that runs ahead or behind neither
    // loses nor repeats notifications: the newest "createdAt" that came, else the reply's Date
    // when the agent has no cursor yet, never later than the service's present time.
    std::optional<SysTime> newest;
    for (const auto& n : list->items) {
        auto t = parseRfc3339(n.createdAt);
        if (t && (!newest || *t > *newest)) newest = t;
    }
    std::optional<SysTime> serviceNow;
    if (auto d = r.header("Date")) serviceNow = parseHttpDate(*d);

    std::vector<siteNotice> fresh;
    {
        std::lock_guard<std::mutex> lock(mu);
        std::optional<SysTime> cursor = parseRfc3339(cfg.lastSeen);
        if (newest && (!cursor || *newest > *cursor)) cursor = newest;
        if (!cursor && serviceNow) cursor = serviceNow;
        if (cursor && serviceNow && *cursor > *serviceNow) cursor = serviceNow;
        if (cursor) cfg.lastSeen = rfc3339(*cursor);
        std::set<std::string> shown(cfg.shownNotices.begin(), cfg.shownNotices.end());
        for (auto& n : list->items) {
            std::string mark = noticeMark(n);
            if (!shown.insert(mark).second) continue;
            cfg.shownNotices.push_back(std::move(mark));
            fresh.push_back(std::move(n));
        }
        if (cfg.shownNotices.size() > kShownNoticesKept)
            cfg.shownNotices.erase(cfg.shownNotices.begin(),
                                   cfg.shownNotices.end() - static_cast<std::ptrdiff_t>(kShownNoticesKept));
    }
    (void)save();
    for (const auto& n : fresh) {
        showNotice(n.title.empty() ? std::string("Dunmaris") : n.title,
                   n.message.empty() ? T("n.defaultMsg") : n.message, n.link);
    }
}

void DesktopApp::autoScan() {
    if (!HasKey() || !autoDiscoverOn()) return;
    std::vector<DiscoverEntry> found;
    {
        NetworkScanMark mark;
        if (mark.othersRunning()) return;
        found = networkScan ? networkScan() : scanLocalNetworks();
    }
    if (found.empty()) return;
    int added = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        std::set<std::string> known(cfg.knownDevices.begin(), cfg.knownDevices.end());
        for (const auto& e : found) {
            if (e.kind.empty() || e.kind == "unknown") continue;
            if (known.insert(strf("%s:%d|%s", e.host, e.port, e.kind)).second) ++added;
        }
        cfg.knownDevices.assign(known.begin(), known.end());
        cfg.lastDiscoverAt = rfc3339(clock->wallNow());
    }
    (void)save();
    logf("otomatik tarama: %d cihaz görüldü, %d yeni", found.size(), added);
    if (added > 0) showNotice(T("n.newDevice"), Tn("n.newDeviceMsg", added), "/dashboard/machines");
}

}  // namespace kelvora
