// GRBL controllers behind a TCP serial bridge: the status read, G-code streaming and the real-time bytes.
#include "devices/grbl.h"

#include <re2/re2.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/busy.h"
#include "base/format.h"
#include "base/safename.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "devices/http.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
#include "platform/log.h"
#include "platform/task.h"

namespace kelvora {
namespace {

constexpr size_t kMaxContent = 536870912;  // 512 MiB
constexpr size_t kReplyLineMax = 4096;
constexpr size_t kWakeMax = 4096;
// How often a line that waits for its answer looks at the cancel and hold flags and the clock.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// GRBL's own way to learn that the planner is empty: a dwell is answered once every move has ended.
constexpr std::string_view kEndOfMotion = "G4 P0.01";

struct GrblStream {
    explicit GrblStream(std::string id) : machineId(std::move(id)) {}
    // Guards the flags, the last report and every write onto conn, so a real-time byte never splits a line.
    std::mutex mu;
    std::condition_variable seen;  // a new report, the stream under way, or its end
    TcpConn conn;                  // once dialled; until then nobody but the start touches it
    const std::string machineId;
    // The start dials the bridge or wakes the controller: nothing of the job has gone out yet. A
    // cancel ends it unstarted; a pause, a resume and a reading wait for it to stream or give up.
    bool starting = true;
    bool cancelled = false;
    bool held = false;
    bool ended = false;
    bool awaitingBanner = false;  // a cancel's reset has gone out and its banner has not come yet
    uint64_t reports = 0;         // status reports read on conn so far
    uint64_t banners = 0;         // welcome banners read on conn so far
    GrblStatus last;
    Deadline nextAsk{};  // a real-time byte's wait asks "?" again no sooner than this
};

// Guards only the map: nothing that waits on the network holds it. A machine's entry is there
// from the moment its start reserves the place (before the dial) until its stream has ended.
std::mutex registryMu;
std::map<std::string, std::shared_ptr<GrblStream>>& registry() {
    static std::map<std::string, std::shared_ptr<GrblStream>> streams;
    return streams;
}

std::shared_ptr<GrblStream> entryOf(const std::string& machineId) {
    std::lock_guard<std::mutex> lock(registryMu);
    auto it = registry().find(machineId);
    return it == registry().end() ? nullptr : it->second;
}

// What the agent keeps of a machine between its streams: the alarm ("ALARM:N") that a stream saw
// last, until the controller reports again, and the reading text of a job that was cut short,
// until the next job starts. Every stream's status reports touch it, so it has a lock of its own.
struct MachineRecord {
    std::string alarm;
    std::string cut;
};
std::mutex recordMu;
std::map<std::string, MachineRecord>& records() {
    static std::map<std::string, MachineRecord> kept;
    return kept;
}
template <class F>
void updateRecord(const std::string& machineId, F&& f) {
    std::lock_guard<std::mutex> lock(recordMu);
    MachineRecord& r = records()[machineId];
    f(r);
    if (r.alarm.empty() && r.cut.empty()) records().erase(machineId);
}
MachineRecord recordOf(const std::string& machineId) {
    std::lock_guard<std::mutex> lock(recordMu);
    auto it = records().find(machineId);
    return it == records().end() ? MachineRecord{} : it->second;
}

// How long a start may dial and wake the controller at most: what waits for one to stream or give
// up waits no longer.
std::chrono::milliseconds startingBound() {
    return grblTimings().dial + grblTimings().wake + grblTimings().write + std::chrono::seconds(1);
}

// The machine's running stream, or null when none runs. A start that dials or wakes the controller
// holds the bridge (one client may be all it takes), so it is waited for until it streams or gives
// up: neither the start's dial nor its wake-up can outlast that bound.
std::shared_ptr<GrblStream> findStream(const std::string& machineId) {
    auto stream = entryOf(machineId);
    if (!stream) return nullptr;
    std::unique_lock<std::mutex> lock(stream->mu);
    stream->seen.wait_for(lock, startingBound(), [&] { return !stream->starting || stream->ended; });
    return stream->starting || stream->ended ? nullptr : stream;
}

// A cancel of a start that still dials or wakes the controller: the start ends unstarted, and this
// returns once it has let the machine go. False when no start was on its way.
bool endStartingStream(const std::string& machineId) {
    auto stream = entryOf(machineId);
    if (!stream) return false;
    std::unique_lock<std::mutex> lock(stream->mu);
    if (!stream->starting || stream->ended) return false;
    // The start looks at the flag under this lock before its first line, so it never streams now.
    stream->cancelled = true;
    return stream->seen.wait_for(lock, startingBound(), [&] { return stream->ended; });
}

// A status report read on the stream's connection: the machine's reading while the stream holds
// the bridge, and the sign that the controller answers again after an alarm.
void noteReport(GrblStream& stream, const GrblStatus& st) {
    updateRecord(stream.machineId, [](MachineRecord& r) { r.alarm.clear(); });
    std::lock_guard<std::mutex> lock(stream.mu);
    stream.last = st;
    ++stream.reports;
    stream.seen.notify_all();
}

// The welcome banner read on the stream's connection: a cancel's reset has taken effect.
void noteBanner(GrblStream& stream) {
    std::lock_guard<std::mutex> lock(stream.mu);
    stream.awaitingBanner = false;
    ++stream.banners;
    stream.seen.notify_all();
}

std::optional<char> realtimeByte(std::string_view verb) {
    if (verb == "pause") return '!';      // feed hold
    if (verb == "resume") return '~';     // cycle start
    if (verb == "cancel") return '\x18';  // soft reset
    return std::nullopt;
}

bool failingReply(std::string_view reply) { return startsWith(reply, "error") || startsWith(reply, "ALARM"); }

// The welcome banner ("Grbl 1.1h ['$' for help]"): the controller has just started again, from a
// soft reset, its reset button or a reboot, and has forgotten everything it was sent.
bool isBanner(std::string_view reply) { return startsWith(reply, "Grbl") && contains(reply, "'$'"); }

enum class Heard { Nothing, Ok, Report, Other };

// The stream's side of one connection while it waits for answers.
struct Waiter {
    TcpConn& conn;
    const GrblStreamHooks& hooks;
    const GrblTimings& t;
    Clock& clock;
    GrblStreamOutcome& out;
    std::optional<Error> lastTimeout;
    bool reportHeld = false;  // the last report showed a hold or an open door

    bool cancelled() const { return hooks.cancelled && hooks.cancelled(); }
    bool held() const { return hooks.held && hooks.held(); }
    Status send(std::string_view text) {
        return hooks.write ? hooks.write(text) : conn.writeAll(text, deadlineIn(t.write));
    }

    // One reply line of the controller, read within a short slice. Error and alarm replies and the
    // banner of a reset become the stream's failure for line `no`.
    Result<Heard> hear(int no, std::string_view line) {
        auto r = conn.readLine(deadlineIn(kWaitSlice), kReplyLineMax);
        if (!r) {
            if (!isTimeout(r.error())) return fail(strf("GRBL yanıtı alınamadı (satır %d): %v", no, r.error()));
            lastTimeout = r.error();
            return Heard::Nothing;
        }
        const std::string reply = trimSpace(*r);
        if (reply == "ok") return Heard::Ok;
        if (startsWith(reply, "ALARM") && out.alarm.empty()) out.alarm = reply;
        // A cancel's soft reset makes the controller report the aborted motion as an alarm and
        // print its banner: both are the cancel's.
        if (failingReply(reply) || isBanner(reply)) {
            if (isBanner(reply) && hooks.banner) hooks.banner();
            if (cancelled()) return fail("akış iptal edildi");
            if (isBanner(reply)) return fail(strf("GRBL denetleyicisi sıfırlandı (satır %d): akış durduruldu", no));
            return fail(strf("GRBL %s (satır %d: %s)", reply, no, truncate(line, 60)));
        }
        if (startsWith(reply, "<")) {
            GrblStatus st = parseGrblStatus(reply);
            if (st.found) {
                reportHeld = st.state == "paused";
                if (hooks.status) hooks.status(st);
                return Heard::Report;
            }
        }
        return Heard::Other;  // messages in brackets and the like
    }

    // Reads the answer of line `no`: "ok" ends it. Every keepAlive without it a "?" goes out, and
    // a status report proves the controller alive: with a full planner GRBL holds the "ok" until a
    // move ends, so only a controller that answers neither fails the line. `late` tells an "ok"
    // that came late or during a hold.
    Status awaitAnswer(int no, std::string_view line, Clock::Steady start, bool& late) {
        Clock::Steady deadline = start + t.perLine;
        Clock::Steady nextAsk = start + t.keepAlive;
        Clock::Steady lastLook = start;
        bool hold = false;
        reportHeld = false;
        while (true) {
            auto heard = hear(no, line);
            if (!heard) return fail(heard.error());
            const Clock::Steady now = clock.now();
            if (*heard == Heard::Ok) {
                late = hold || reportHeld || held() || now - start >= t.resetCheck;
                return {};
            }
            if (*heard == Heard::Report) {
                deadline = now + t.perLine;
                hold = hold || reportHeld;
            }
            // After a soft reset the controller never answers the line in flight, so a cancel must
            // not wait for that answer.
            if (cancelled()) return fail("akış iptal edildi");
            if (held()) {
                deadline += now - lastLook;
                hold = true;
            }
            lastLook = now;
            if (now >= nextAsk) {
                if (auto w = send("?"); !w) return fail(w.error());
                nextAsk = now + t.keepAlive;
            }
            if (*heard == Heard::Nothing && now >= deadline)
                return fail(strf("GRBL yanıtı alınamadı (satır %d): %v", no, *lastTimeout));
        }
    }

    // A reset during a hold (or a dwell, or a full planner) makes GRBL answer "ok" for the line it
    // cut short and then print its banner. A status report asked for after that "ok" can only come
    // after the banner, so a late "ok" counts once a report has come, or once `confirm` has passed
    // without a banner.
    Status confirmNoReset(int no, std::string_view line) {
        if (auto w = send("?"); !w) return fail(w.error());
        const Clock::Steady end = clock.now() + t.confirm;
        while (true) {
            auto heard = hear(no, line);
            if (!heard) return fail(heard.error());
            if (*heard == Heard::Report) return {};
            if (cancelled()) return fail("akış iptal edildi");
            if (clock.now() >= end) return {};
        }
    }

    // Writes one line and waits for its answer (and, when that came late, for the proof that no
    // reset followed it).
    Status exchange(int no, std::string_view line) {
        std::string wire(line);
        wire += '\n';
        const Clock::Steady start = clock.now();
        if (auto w = send(wire); !w) return fail(w.error());
        bool late = false;
        if (auto a = awaitAnswer(no, line, start, late); !a) return a;
        if (late) return confirmNoReset(no, line);
        return {};
    }
};

}  // namespace

GrblTimings& grblTimings() {
    static GrblTimings t;
    return t;
}

std::string grblCleanLine(std::string_view raw) {
    // Parentheses first, as GRBL reads a line: a ";" inside a comment ends nothing.
    // ASCII parentheses and ";" cannot sit inside a multi-byte character, so once invalid bytes are
    // replaced a byte walk sees the same characters as a walk by characters.
    const std::string text = sanitizeUtf8(raw);
    std::string out;
    out.reserve(text.size());
    int depth = 0;
    for (char c : text) {
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth > 0) {
            continue;
        } else if (c == ';') {
            break;
        } else {
            out += c;
        }
    }
    const auto first = out.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const auto last = out.find_last_not_of(" \t\r");
    out = out.substr(first, last - first + 1);
    // A program delimiter: GRBL has no "%" ("TODO: Install '%' feature") and answers "error:1".
    if (out == "%") return std::string();
    return out;
}

GrblStreamOutcome grblStreamLines(TcpConn& conn, std::string_view text, std::chrono::milliseconds perLine,
                                  const GrblStreamHooks& hooks) {
    GrblStreamOutcome out;
    GrblTimings t = grblTimings();
    t.perLine = perLine;
    Waiter w{conn, hooks, t, t.clock ? *t.clock : systemClock(), out, std::nullopt};
    int written = 0;
    forEachRawLine(text, [&](std::string_view raw) {
        if (w.cancelled()) {
            out.error = Error("akış iptal edildi");
            return false;
        }
        const std::string line = grblCleanLine(raw);
        if (line.empty()) return true;
        const int no = ++written;
        out.written = written;
        if (auto a = w.exchange(no, line); !a) {
            out.error = a.error();
            return false;
        }
        out.sent = written;
        return true;
    });
    if (out.error || written == 0) return out;
    // The last "ok" only says the last line is in the planner; the job ends with its motion.
    if (w.cancelled()) {
        out.error = Error("akış iptal edildi");
    } else if (auto a = w.exchange(written + 1, kEndOfMotion); !a) {
        out.error = a.error();
    }
    return out;
}

Result<TcpConn> grblDial(const MachineSetting& machine, const std::function<bool()>& stop) {
    auto hostPort = endpointHost(machine.baseUrl, 23);
    if (!hostPort) return fail(hostPort.error());
    return dialHostPort(*hostPort, grblTimings().dial, stop);
}

namespace {

constexpr std::string_view kBridgeClosed = "GRBL köprüsü bağlantıyı kapattı (başka bir istemci bağlı olabilir)";
// How often at most a real-time byte asks "?" while it waits for the state that it brings.
constexpr auto kAskEvery = std::chrono::milliseconds(250);
constexpr int kWakeOks = 4;  // GRBL answers each of the wake-up's line ends

std::string notApplied(const std::string& verb, std::string_view seen) {
    return strf("%s uygulanmadı (GRBL: %s)", verb, seen.empty() ? std::string_view("yanıt yok") : seen);
}

void releasePlace(const std::string& machineId, const std::shared_ptr<GrblStream>& stream) {
    std::lock_guard<std::mutex> lock(registryMu);
    auto it = registry().find(machineId);
    if (it != registry().end() && it->second == stream) registry().erase(it);
}

// After a cancel the stream stops at once; the reset's banner, the sign that the byte took effect,
// may still be on its way, and the stream's task is the one reader of the connection.
void readUntilResetBanner(GrblStream& stream) {
    const Deadline end = deadlineIn(grblTimings().applied);
    while (true) {
        {
            std::lock_guard<std::mutex> lock(stream.mu);
            if (!stream.awaitingBanner) return;
        }
        if (std::chrono::steady_clock::now() >= end) return;
        auto r = stream.conn.readLine(std::min(end, deadlineIn(kWaitSlice)), kReplyLineMax);
        if (!r) {
            if (isTimeout(r.error())) continue;
            return;
        }
        const std::string reply = trimSpace(*r);
        if (GrblStatus st = parseGrblStatus(reply); st.found) noteReport(stream, st);
        if (isBanner(reply)) noteBanner(stream);
    }
}

// The wake-up's replies: every one of them is read here, so that none acknowledges a line of the
// file, and at least one must be GRBL's own ("ok", the banner, a status report). A bridge that
// takes one client closes a second one at once (ser2net says "Port already in use" first), and a
// bridge whose board is off says nothing: neither is a machine that streams.
Status wakeController(GrblStream& stream, const std::function<bool()>& stop) {
    (void)stream.conn.writeAll("\r\n\r\n", deadlineIn(grblTimings().write));
    const Deadline end = deadlineIn(grblTimings().wake);
    bool spoke = false;
    int oks = 0;
    while (oks < kWakeOks) {
        if (stop()) return fail(kStartTakenBack);
        auto r = stream.conn.readLine(std::min(end, deadlineIn(kWaitSlice)), kWakeMax);
        if (!r) {
            if (isTimeout(r.error())) {
                if (std::chrono::steady_clock::now() < end) continue;
                break;
            }
            return fail(std::string(kBridgeClosed));
        }
        const std::string reply = trimSpace(*r);
        if (reply == "ok") {
            ++oks;
            spoke = true;
        } else if (isBanner(reply)) {
            spoke = true;
        } else if (GrblStatus st = parseGrblStatus(reply); st.found) {
            // A reading asked for meanwhile: still the machine's report.
            noteReport(stream, st);
            spoke = true;
        }
    }
    if (!spoke) return fail(std::string(kBridgeClosed));
    return {};
}

}  // namespace

Result<std::string> grblStartStream(const std::string& name, std::string_view content, const MachineSetting& machine,
                                    std::function<bool()> stopped) {
    if (isHTTPURL(machine.baseUrl))
        return fail("GRBL akışı yalnız TCP/telnet adresiyle çalışır (http köprüsü desteklenmez)");
    if (content.size() > kMaxContent) return fail("dosya çok büyük");
    // Taken before anything starts, so an update never ends the agent between this start and
    // the stream's first line; refused while the agent is ending for one or quitting.
    auto streaming = std::make_shared<BusyMark>("u.busyStream");
    if (!*streaming) return fail(endingRefusal());
    auto stream = std::make_shared<GrblStream>(machine.machineId);
    {
        // The machine's place is reserved for the dial, which runs outside the lock: another
        // machine's stream, reading or command never waits for this one's network.
        std::lock_guard<std::mutex> lock(registryMu);
        if (registry().count(machine.machineId)) return fail("bu makinede zaten bir akış sürüyor");
        registry()[machine.machineId] = stream;
    }
    auto unregister = [stream, id = machine.machineId] {
        releasePlace(id, stream);
        std::lock_guard<std::mutex> lock(stream->mu);
        stream->ended = true;
        stream->seen.notify_all();
        stream->conn.close();
    };
    // A cancel while the start dials or wakes the controller, from the machine's own road or from
    // the owner's (a cancel of the service taking the start back), ends it unstarted.
    auto stop = [stream, stopped] {
        if (stopped && stopped()) return true;
        std::lock_guard<std::mutex> lock(stream->mu);
        return stream->cancelled;
    };
    auto conn = grblDial(machine, stop);
    if (!conn) {
        unregister();
        return fail(stop() ? Error(kStartTakenBack) : conn.error());
    }
    stream->conn = std::move(*conn);
    if (auto woke = wakeController(*stream, stop); !woke) {
        unregister();
        return fail(stop() ? Error(kStartTakenBack) : woke.error());
    }
    {
        // Decided under the lock that a cancel takes: from here a cancel goes into the stream.
        std::unique_lock<std::mutex> lock(stream->mu);
        if (stream->cancelled || (stopped && stopped())) {
            lock.unlock();
            unregister();
            return fail(kStartTakenBack);
        }
        stream->starting = false;
        stream->seen.notify_all();
    }
    // A new job: what the last one left in the reading is no longer the machine's news.
    updateRecord(machine.machineId, [](MachineRecord& r) { r.cut.clear(); });

    // The mark lives as long as the stream: an update waits until the machine has its whole file.
    bool started = startDetached("GRBL akışı", [stream, streaming, unregister, name,
                                                text = std::string(content)]() mutable {
        // However the stream ends, the machine is free for the next one. The mark goes first: once
        // the machine is free the stream is seen as ended, and what is left of its task touches
        // nothing that the process's end takes away.
        ScopeExit done([&] {
            streaming.reset();
            unregister();
        });
        GrblStreamHooks hooks;
        hooks.cancelled = [&] {
            std::lock_guard<std::mutex> lock(stream->mu);
            return stream->cancelled;
        };
        hooks.held = [&] {
            std::lock_guard<std::mutex> lock(stream->mu);
            return stream->held;
        };
        hooks.write = [&](std::string_view line) -> Status {
            // The cancel sets the flag and writes its reset under this lock: once the reset is out,
            // only the real-time "?" may follow it, never a line that GRBL would run afresh.
            std::lock_guard<std::mutex> lock(stream->mu);
            if (stream->cancelled && line != "?") return fail("akış iptal edildi");
            return stream->conn.writeAll(line, deadlineIn(grblTimings().write));
        };
        hooks.status = [&](const GrblStatus& st) { noteReport(*stream, st); };
        hooks.banner = [&] { noteBanner(*stream); };
        GrblStreamOutcome out = grblStreamLines(stream->conn, text, grblTimings().perLine, hooks);
        if (hooks.cancelled()) readUntilResetBanner(*stream);
        updateRecord(stream->machineId, [&](MachineRecord& r) {
            // After a limit alarm GRBL answers no status query until it is reset.
            if (!out.alarm.empty()) r.alarm = out.alarm;
            if (out.error) r.cut = cutJobMessage(out.written, out.error->message);
        });
        if (out.error)
            logf("GRBL akışı (%s) durdu: %d satır, %v", name, out.sent, *out.error);
        else
            logf("GRBL akışı (%s) tamamlandı: %d satır", name, out.sent);
    });
    if (!started) {
        unregister();
        return fail("GRBL akışı başlatılamadı");
    }

    return strf("%s GRBL akışı başladı (%s, beta)", safeFileName(name), uploadSize(content.size()));
}

namespace {

// What a real-time byte's wait heard next.
enum class Got { Report, Banner, Other, Silent, Ended, Closed };
struct Said {
    Got got = Got::Silent;
    GrblStatus st;               // Report
    std::string text;            // Report, Banner, Other: the reply line (cut)
    std::optional<Error> error;  // Closed: why, when the answer must say so
};

// The way of the real-time bytes to the controller and of its replies back: the running stream's
// connection, or a short connection of their own.
class RealtimeRoad {
public:
    virtual ~RealtimeRoad() = default;
    virtual Status send(char byte) = 0;
    // The next reply that says something, until `end`. With `ask` a "?" goes out whenever none has
    // for kAskEvery, never more often (GRBL's interface.md: "at no more than 5Hz", beyond that
    // "you are taxing Grbl's CPU").
    virtual Said next(Deadline end, bool ask) = 0;
    // A hold that GRBL shows stops the clock of a stream's line in flight.
    virtual void held(bool) {}
};

// The running stream's connection: the stream's task is its one reader and hands reports and
// banners over. Holds the stream's lock for its life (the waits let it go), so the bytes never
// split a line.
class StreamRoad : public RealtimeRoad {
public:
    explicit StreamRoad(GrblStream& s) : s_(s), lock_(s.mu), reports_(s.reports), banners_(s.banners) {}
    bool ended() const { return s_.ended; }
    Status send(char byte) override {
        if (byte == '\x18') {
            // From here on the stream's writer refuses every line: the reset has made GRBL new.
            s_.cancelled = true;
            s_.awaitingBanner = true;
        }
        return s_.conn.writeAll(std::string(1, byte), deadlineIn(grblTimings().write));
    }
    Said next(Deadline end, bool ask) override {
        while (true) {
            if (s_.reports > reports_) {
                reports_ = s_.reports;
                return {Got::Report, s_.last, s_.last.raw, std::nullopt};
            }
            if (s_.banners > banners_) {
                banners_ = s_.banners;
                return {Got::Banner, {}, "Grbl", std::nullopt};
            }
            if (s_.ended) return {Got::Ended};
            const Deadline now = std::chrono::steady_clock::now();
            if (now >= end) return {Got::Silent};
            if (ask && now >= s_.nextAsk) {
                if (auto q = s_.conn.writeAll("?", deadlineIn(grblTimings().write)); !q)
                    return {Got::Closed, {}, "", q.error()};
                s_.nextAsk = now + kAskEvery;
            }
            s_.seen.wait_until(lock_, ask ? std::min(end, s_.nextAsk) : end,
                               [&] { return s_.reports > reports_ || s_.banners > banners_ || s_.ended; });
        }
    }
    void held(bool on) override { s_.held = on; }

private:
    GrblStream& s_;
    std::unique_lock<std::mutex> lock_;
    uint64_t reports_, banners_;
};

// A short connection of the byte's own.
class OwnRoad : public RealtimeRoad {
public:
    explicit OwnRoad(TcpConn c) : conn_(std::move(c)) {}
    Status send(char byte) override {
        // A write that fails on a connection just opened: the bridge has already closed it.
        if (!conn_.writeAll(std::string(1, byte), deadlineIn(grblTimings().write))) return fail(closed().message);
        return {};
    }
    Said next(Deadline end, bool ask) override {
        while (true) {
            const Deadline now = std::chrono::steady_clock::now();
            if (now >= end) return {Got::Silent};
            if (ask && now >= nextAsk_) {
                if (!conn_.writeAll("?", deadlineIn(grblTimings().write))) return {Got::Closed, {}, "", closedError()};
                nextAsk_ = now + kAskEvery;
            }
            auto r = conn_.readLine(ask ? std::min(end, nextAsk_) : end, kReplyLineMax);
            if (!r) {
                if (isTimeout(r.error())) continue;
                return {Got::Closed, {}, "", closedError()};
            }
            const std::string reply = trimSpace(*r);
            if (reply.empty()) continue;
            if (GrblStatus st = parseGrblStatus(reply); st.found) {
                spoke_ = true;
                return {Got::Report, st, st.raw, std::nullopt};
            }
            // "Port already in use" and the like are the bridge's, not GRBL's.
            spoke_ = spoke_ || reply == "ok" || isBanner(reply) || failingReply(reply);
            return {isBanner(reply) ? Got::Banner : Got::Other, {}, truncate(reply, 60), std::nullopt};
        }
    }

private:
    // A bridge that closes before GRBL has said anything is busy or broken; after GRBL has spoken
    // the answer is what it showed.
    Error closed() const { return Error(std::string(kBridgeClosed)); }
    std::optional<Error> closedError() const { return spoke_ ? std::nullopt : std::optional<Error>(closed()); }
    TcpConn conn_;
    Deadline nextAsk_{};
    bool spoke_ = false;
};

// The answer of a real-time byte; none when the stream ended before GRBL could show anything.
using RealtimeAnswer = std::optional<Result<std::string>>;

enum class Waited { Shown, Deadline, Ended, Failed };

// Reads what GRBL says on a road until a reply shows what is waited for.
class RealtimeWait {
public:
    explicit RealtimeWait(RealtimeRoad& road) : road_(road) {}
    template <class F>
    Waited until(Deadline end, bool ask, F&& shown) {
        while (true) {
            Said h = road_.next(end, ask);
            if (h.got == Got::Silent) return Waited::Deadline;
            if (h.got == Got::Ended) return Waited::Ended;
            if (h.got == Got::Closed) {
                error = std::move(h.error);
                return Waited::Failed;
            }
            if (shown(h)) {
                last = std::move(h.st);
                return Waited::Shown;
            }
            seen = h.text;
        }
    }
    // The answer of a wait that did not see what it waited for.
    RealtimeAnswer missed(Waited w, const std::string& verb) const {
        if (w == Waited::Ended) return std::nullopt;
        if (w == Waited::Failed && error) return Result<std::string>(fail(*error));
        return Result<std::string>(fail(notApplied(verb, seen)));
    }
    std::string seen;            // the last thing GRBL said that was not the awaited
    GrblStatus last;             // Shown: the report that showed it
    std::optional<Error> error;  // Failed: why; none: say what GRBL showed

private:
    RealtimeRoad& road_;
};

bool reportShows(const Said& h, bool (*state)(std::string_view)) { return h.got == Got::Report && state(h.st.raw); }
bool isHold(std::string_view raw) { return startsWith(raw, "Hold"); }
// A hold that a cycle start resumes: a complete one (1.1's "Hold:0", "Door:0" once the door is
// closed), or 0.9's "Hold" and "Door", which tell no more.
bool resumable(std::string_view raw) { return raw == "Hold:0" || raw == "Door:0" || raw == "Hold" || raw == "Door"; }
// A cycle start has taken the machine out of its hold: it runs again, or rests with nothing left.
bool resumed(std::string_view raw) { return raw == "Run" || raw == "Idle"; }
// Still in motion: a reset now aborts a cycle (interface.md: "Reset will throw an alarm").
bool inMotion(std::string_view raw) {
    return raw == "Run" || raw == "Jog" || raw == "Home" || raw == "Hold:1" || raw == "Door:2" || raw == "Door:3";
}

RealtimeAnswer sendFailed(const Status& w) { return Result<std::string>(fail(w.error())); }

RealtimeAnswer pauseOn(RealtimeRoad& road, const std::string& verb, const std::string& applied) {
    if (auto w = road.send('!'); !w) return sendFailed(w);
    RealtimeWait wait(road);
    const Waited w =
        wait.until(deadlineIn(grblTimings().applied), true, [](const Said& h) { return reportShows(h, isHold); });
    if (w != Waited::Shown) return wait.missed(w, verb);
    road.held(true);
    return Result<std::string>(applied);
}

// GRBL takes a cycle start only from a completed hold (protocol.c: "Cycle start only when IDLE or
// when a hold is complete and ready to resume"; otherwise the flag is cleared): so the state comes
// first. A hold that still decelerates ("Hold:1") is waited for within the wake window; from any
// other state there is no hold to leave, and the answer says what GRBL shows.
RealtimeAnswer resumeOn(RealtimeRoad& road, const std::string& verb, const std::string& applied) {
    RealtimeWait wait(road);
    Deadline end = deadlineIn(grblTimings().applied);
    bool decelerating = false;
    while (true) {
        const Waited w = wait.until(end, true, [](const Said& h) { return h.got == Got::Report; });
        if (w != Waited::Shown) return wait.missed(w, verb);
        if (resumable(wait.last.raw)) break;
        wait.seen = wait.last.raw;
        if (wait.last.raw != "Hold:1") return Result<std::string>(fail(notApplied(verb, wait.seen)));
        if (!decelerating) end = deadlineIn(grblTimings().wake);
        decelerating = true;
    }
    if (auto w = road.send('~'); !w) return sendFailed(w);
    const Waited w =
        wait.until(deadlineIn(grblTimings().applied), true, [](const Said& h) { return reportShows(h, resumed); });
    if (w != Waited::Shown) return wait.missed(w, verb);
    road.held(false);
    return Result<std::string>(applied);
}

// A soft reset: its effect is the welcome banner of the controller made new.
RealtimeAnswer resetOn(RealtimeRoad& road, const std::string& verb, const std::string& applied) {
    if (auto w = road.send('\x18'); !w) return sendFailed(w);
    RealtimeWait wait(road);
    const Waited w =
        wait.until(deadlineIn(grblTimings().applied), false, [](const Said& h) { return h.got == Got::Banner; });
    if (w != Waited::Shown) return wait.missed(w, verb);
    return Result<std::string>(applied);
}

RealtimeAnswer realtimeOn(RealtimeRoad& road, const std::string& verb, char byte, const std::string& applied) {
    if (byte == '!') return pauseOn(road, verb, applied);
    if (byte == '~') return resumeOn(road, verb, applied);
    return resetOn(road, verb, applied);
}

// The end of a stream when the agent quits: a feed hold brings the machine to rest first, since a
// reset in motion aborts the cycle and loses the position (ALARM:3), then the cancel's reset.
RealtimeAnswer holdThenReset(RealtimeRoad& road) {
    if (auto w = road.send('!'); !w) return sendFailed(w);
    RealtimeWait wait(road);
    const Waited w = wait.until(deadlineIn(grblTimings().applied + grblTimings().wake), true,
                                [](const Said& h) { return h.got == Got::Report && !inMotion(h.st.raw); });
    if (w == Waited::Ended || w == Waited::Failed) return wait.missed(w, "cancel");
    return resetOn(road, "cancel", "cancel uygulandı (akış)");
}

}  // namespace

Result<std::string> grblRealtime(const std::string& verb, const MachineSetting& machine) {
    auto byte = realtimeByte(verb);
    if (!byte) return fail(strf("GRBL için %s desteklenmiyor", verb));
    // A start still on its way has sent nothing of the job: the cancel ends it there.
    if (*byte == '\x18' && endStartingStream(machine.machineId)) return verb + " uygulandı (akış başlamadan durduruldu)";
    if (auto stream = findStream(machine.machineId)) {
        StreamRoad road(*stream);
        if (!road.ended()) {
            if (auto r = realtimeOn(road, verb, *byte, verb + " uygulandı (akış)")) return std::move(*r);
        }
    }
    // Without a stream (or once it has ended) the bridge is free for a connection of our own.
    auto conn = grblDial(machine);
    if (!conn) return fail(conn.error());
    OwnRoad road(std::move(*conn));
    auto r = realtimeOn(road, verb, *byte, verb + " uygulandı");
    return r ? std::move(*r) : Result<std::string>(fail(notApplied(verb, "")));
}

std::vector<std::pair<std::string, Result<std::string>>> grblEndStreams() {
    std::vector<std::shared_ptr<GrblStream>> streams;
    {
        std::lock_guard<std::mutex> lock(registryMu);
        for (const auto& [id, stream] : registry())
            if (stream) streams.push_back(stream);
    }
    std::vector<std::pair<std::string, Result<std::string>>> ended(streams.size(), {"", fail("")});
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < streams.size(); ++i) {
        tasks.emplace_back([&, i] {
            GrblStream& s = *streams[i];
            Result<std::string> r = fail("akış kendiliğinden bitti");
            // A start still on its way has sent nothing of the job: it ends there, unstarted.
            if (endStartingStream(s.machineId)) {
                r = std::string("cancel uygulandı (akış başlamadan durduruldu)");
            } else {
                StreamRoad road(s);
                if (!road.ended()) {
                    if (auto answer = holdThenReset(road)) r = std::move(*answer);
                }
            }
            // The stream's task ends on the reset's banner; the process must not exit under it.
            std::unique_lock<std::mutex> lock(s.mu);
            s.seen.wait_until(lock, deadlineIn(grblTimings().applied), [&] { return s.ended; });
            ended[i] = {s.machineId, std::move(r)};
        });
    }
    for (auto& t : tasks) t.join();
    return ended;
}

bool grblStreamRunning(const std::string& machineId) { return entryOf(machineId) != nullptr; }

namespace {

std::string grblWord(std::string_view raw) {
    std::string head = asciiLower(raw.substr(0, raw.find(':')));
    if (head == "run" || head == "jog" || head == "home") return "printing";
    if (head == "hold" || head == "door") return "paused";
    if (head == "alarm") return "error";
    return "idle";
}

}  // namespace

GrblStatus parseGrblStatus(std::string_view text) {
    static const RE2 report(R"(<([^>|]+)((?:\|[^>]*)?)>)");
    GrblStatus st;
    std::string field, rest;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), report, &field, &rest)) return st;
    // The 0.9 form puts the positions after commas in the same field.
    if (auto comma = field.find(','); comma != std::string::npos) {
        rest = "|" + field.substr(comma + 1);
        field = field.substr(0, comma);
    }
    st.found = true;
    st.raw = field;
    st.state = grblWord(field);
    for (const std::string& part : split(rest, "|")) {
        auto colon = part.find(':');
        if (colon == std::string::npos || part.substr(0, colon) != "FS") continue;
        auto speeds = split(part.substr(colon + 1), ",");
        if (speeds.size() < 2) continue;
        auto v = parseDouble(speeds[1]);
        // "inf" or "nan" from a garbled line is no speed.
        if (v && std::isfinite(*v)) st.spindle = *v;
    }
    return st;
}

namespace {

constexpr auto kGrblDial = std::chrono::seconds(6);
constexpr auto kGrblWindow = std::chrono::seconds(4);
constexpr auto kGrblTry = std::chrono::milliseconds(1200);
constexpr int kGrblTries = 3;
constexpr size_t kGrblBufferMax = 8192;

// GRBL 1.1 reports alarms by number only; these are the texts that GRBL itself printed with them
// before ("Alarm Message in v1.0-" of its doc/csv/alarm_codes_en_US.csv).
std::string alarmText(std::string_view alarm) {
    static const std::map<std::string, std::string, std::less<>> texts = {
        {"ALARM:1", "Hard limit"},   {"ALARM:2", "Soft limit"},  {"ALARM:3", "Abort during cycle"},
        {"ALARM:4", "Probe fail"},   {"ALARM:5", "Probe fail"},  {"ALARM:6", "Homing fail"},
        {"ALARM:7", "Homing fail"},  {"ALARM:8", "Homing fail"}, {"ALARM:9", "Homing fail"},
        {"ALARM:10", "Homing fail"},
    };
    auto it = texts.find(alarm);
    return it == texts.end() ? std::string() : it->second;
}

// A status report over a connection of the reader's own.
Result<GrblStatus> statusOnOwnConnection(const std::string& hostPort) {
    auto conn = dialHostPort(hostPort, kGrblDial);
    if (!conn) return fail(conn.error());
    const Deadline window = deadlineIn(kGrblWindow);
    // One buffer for the whole exchange: a report split over two tries still reads.
    std::string buf;
    GrblStatus st;
    for (int i = 0; i < kGrblTries && !st.found && std::chrono::steady_clock::now() < window; ++i) {
        if (auto w = conn->writeAll("?", window); !w) return fail(w.error());
        const Deadline tryEnd = deadlineIn(kGrblTry);
        while (true) {
            auto piece = conn->readSome(512, tryEnd);
            if (!piece) break;
            buf += *piece;
            st = parseGrblStatus(buf);
            if (st.found || buf.size() > kGrblBufferMax) break;
        }
    }
    conn->close();
    if (!st.found) return fail(strf("GRBL durum raporu alınamadı (%s)", hostPort));
    return st;
}

enum class StreamRead { Report, Silent, Ended };

// A status report over the running stream's connection: "?" goes out as a real-time byte (never
// inside a line) and the stream's task, the one reader of the connection, hands the report over.
StreamRead statusThroughStream(GrblStream& stream, GrblStatus& st) {
    const Deadline window = deadlineIn(kGrblWindow);
    std::unique_lock<std::mutex> lock(stream.mu);
    for (int i = 0; i < kGrblTries && !stream.ended && std::chrono::steady_clock::now() < window; ++i) {
        const uint64_t before = stream.reports;
        if (!stream.conn.writeAll("?", deadlineIn(grblTimings().write))) return StreamRead::Silent;
        const Deadline tryEnd = std::min(window, deadlineIn(kGrblTry));
        if (stream.seen.wait_until(lock, tryEnd, [&] { return stream.reports > before || stream.ended; })) {
            if (stream.reports == before) return StreamRead::Ended;
            st = stream.last;
            return StreamRead::Report;
        }
    }
    return stream.ended ? StreamRead::Ended : StreamRead::Silent;
}

}  // namespace

Result<MachineState> readGrblTCP(const MachineSetting& s) {
    auto hostPort = endpointHost(s.baseUrl, 23);
    if (!hostPort) return fail(hostPort.error());
    Result<GrblStatus> st = fail(strf("GRBL durum raporu alınamadı (%s)", *hostPort));
    StreamRead via = StreamRead::Ended;
    if (auto stream = findStream(s.machineId)) {
        GrblStatus got;
        via = statusThroughStream(*stream, got);
        if (via == StreamRead::Report) st = got;
    }
    // Without a stream (or once it has ended) the bridge is free for a connection of our own.
    if (via == StreamRead::Ended) st = statusOnOwnConnection(*hostPort);
    MachineRecord kept;
    if (st) {
        updateRecord(s.machineId, [&](MachineRecord& r) {
            r.alarm.clear();
            kept = r;
        });
    } else {
        kept = recordOf(s.machineId);
    }
    // A job that was cut short says so beside the state, until the next job starts.
    auto withCut = [&](std::string message) { return kept.cut.empty() ? message : message + " · " + kept.cut; };
    MachineState m;
    if (!st) {
        // After a hard or soft limit GRBL answers no "?" until it is reset: the alarm that the
        // stream saw is what the machine is in.
        if (kept.alarm.empty()) return fail(st.error());
        m.OK = true;
        m.State = "error";
        const std::string text = alarmText(kept.alarm);
        m.Message = withCut("GRBL " + kept.alarm + (text.empty() ? "" : " (" + text + ")"));
        return m;
    }
    m.OK = true;
    m.State = st->state;
    m.Message = "GRBL " + st->raw;
    if (st->spindle && *st->spindle > 0) m.Message += strf(" · iş mili %.0f", *st->spindle);
    m.Message = withCut(std::move(m.Message));
    return m;
}

}  // namespace kelvora
