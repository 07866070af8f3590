// The numbered stream of a Marlin printer: the agent as the printer's host. The stream's state is
// one struct, and one table says what each answer of the printer does in each phase, so that a
// rule (what counts as an ok, when a line goes again, when silence ends the stream) lives in one
// place.
#include <charconv>
#include <deque>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/strings.h"
#include "devices/grbl.h"
#include "devices/marlin.h"
#include "platform/log.h"

namespace kelvora {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Lines kept for resend requests; how often one line may be asked for in a row; how often the
// numbering's M110 goes before the stream gives up on the printer; how many probes may go
// unanswered while a line of the job waits, and while the heaters go off.
constexpr size_t kKeptLines = 64;
constexpr int kResendsInARow = 10;
constexpr int kHandshakeTries = 3;
constexpr int kProbes = 3;
constexpr int kEndingProbes = 1;
// The boot banner of a board that the open reset is waited for at most this many quiet windows.
constexpr int kDrainWindowsMax = 10;

// The lines a stream sends: every line of the text, cleaned, empty ones dropped.
template <class F>
void forEachStreamLine(std::string_view text, F&& f) {
    forEachRawLine(text, [&](std::string_view raw) {
        std::string line = grblCleanLine(raw);
        return line.empty() || f(line);
    });
}

// The line a numbered stream sends: "N<n> <line>*<checksum>", the checksum the XOR of every byte
// before the "*" (as Marlin's queue.cpp checks it).
std::string numberedLine(long n, std::string_view line) {
    std::string wire = "N" + std::to_string(n) + " " + std::string(line);
    unsigned char sum = 0;
    for (char c : wire) sum ^= static_cast<unsigned char>(c);
    return wire + "*" + std::to_string(sum);
}

// "Resend: 12", "rs N12", "Resend:N:12": the number asked for.
std::optional<long> resendNumber(std::string_view reply) {
    size_t at = reply.find_first_of("0123456789");
    if (at == std::string_view::npos) return std::nullopt;
    long n = 0;
    auto r = std::from_chars(reply.data() + at, reply.data() + reply.size(), n);
    if (r.ec != std::errc()) return std::nullopt;
    return n;
}

bool isResendRequest(std::string_view lower) {
    return startsWith(lower, "resend") ||
           (startsWith(lower, "rs") && (lower.size() == 2 || lower[2] == ' ' || lower[2] == ':' || lower[2] == 'n'));
}

// An error line about the line itself (a damaged or missing line): the printer asks for it again
// in the resend request that follows.
bool isLineError(std::string_view lower) {
    for (const char* word : {"checksum", "line number", "linenumber", "expected line", "format error"})
        if (lower.find(word) != std::string_view::npos) return true;
    return false;
}

// An error after which Marlin takes no more of the job: kill() ("Printer halted. kill() called!",
// after a thermal runaway, MAXTEMP, MINTEMP, a heating failure: "…, system stopped! Heater_ID: 0")
// or stop() ("Printer stopped due to errors. … use M999 to restart"). Every other "Error:" line
// (G2/G3 bad parameters, Probing Failed, Mesh point out of range) is the result of one command,
// and the firmware goes on with the next.
bool isHaltingError(std::string_view lower) {
    for (const char* word : {"kill() called", "halted", "stopped", "thermal runaway", "thermal malfunction",
                             "heating failed", "maxtemp", "mintemp", "watchdog"})
        if (lower.find(word) != std::string_view::npos) return true;
    return false;
}

// The report that M109 and M190 print every second while they wait (Temperature::wait_for_hotend,
// wait_for_bed): the heater states with the residency time left, " W:?" until the target is
// reached ("T:71.43 /200.00 B:21.30 /0.00 @:127 B@:0 W:?"), or in older builds the extruder in
// place of the targets ("T:71.43 E:0 W:?", "T:21.3 E:0 B:45.2"). They stand for the host
// keep-alive, which these waits switch off.
bool isHeatingReport(const std::string& reply) {
    return reply.find(" W:") != std::string::npos || reply.find(" E:") != std::string::npos;
}

// What one line of the printer is.
enum class Answer {
    Ok,         // "ok", also "ok T:210.0 /210.0 …"
    Wait,       // "wait": NO_TIMEOUTS, the firmware's queue is empty and nothing comes in
    Resend,     // "Resend: n", "rs n"
    Busy,       // the host keep-alive: "echo:busy: processing", "busy: paused for user"
    Start,      // "start": the board booted
    LineError,  // "Error:checksum mismatch, Last Line: n" and the like; its resend request follows
    Halt,       // an error that halts the firmware
    Error,      // an error that is one command's result
    Heating,    // a report while M109/M190 heat: "T:71.43 E:0 W:?", "T:71.43 /200.00 B:… W:?"
    Report,     // a temperature report of M155 (AUTO_REPORT_TEMPERATURES)
    Other,      // echo lines, a command's output, a banner line
    Silence,    // nothing for the phase's silence limit while a line waits
    Count
};

// The phases of a stream.
enum class Phase {
    Handshake,   // before line 1: the banner drained, "M110 N0" awaits its own ok
    Streaming,   // the file's lines go, one in flight
    Held,        // paused between two lines; the reading's M105 may still go
    Ending,      // the job has stopped: M108 breaks a heating or user wait the printer may be in
    HeatersOff,  // M104 S0, M140 S0, M107
    Count
};

// What an answer does.
enum class Act {
    Ignore,     // nothing (an idle "wait", an echo, a banner line)
    Ack,        // the oldest line in flight is done
    AckFlight,  // taken as the ok only while a numbered line is in flight: the line or its ok was lost
    Resend,     // the printer asks for a line again
    Alive,      // the printer is at the line: the silence starts again
    Again,      // handshake: the board is (re)starting or did not answer: drain, then M110 again
    Restarted,  // the board was reset under the job: what it had of it is gone
    Reset,      // reset while the heaters go off: a board that booted has every heater off
    Fault,      // the firmware halted: the job ends on it
    Refused,    // an error in place of the line's ok while the heaters go off: the line is done
    Result,     // an error that is the line's result: logged, its ok follows
    Probe,      // silence: a numbered M105 asks after the line (its answer goes through this table)
};

constexpr int kPhases = static_cast<int>(Phase::Count);
using A = Act;
// clang-format off
constexpr Act kTable[static_cast<int>(Answer::Count)][kPhases] = {
    //               Handshake    Streaming     Held          Ending       HeatersOff
    /* Ok        */ {A::Ack,      A::Ack,       A::Ack,       A::Ack,      A::Ack},
    /* Wait      */ {A::Ignore,   A::AckFlight, A::AckFlight, A::AckFlight, A::AckFlight},
    /* Resend    */ {A::Resend,   A::Resend,    A::Resend,    A::Resend,   A::Resend},
    /* Busy      */ {A::Alive,    A::Alive,     A::Alive,     A::Alive,    A::Alive},
    /* Start     */ {A::Again,    A::Restarted, A::Restarted, A::Reset,    A::Reset},
    /* LineError */ {A::Ignore,   A::Ignore,    A::Ignore,    A::Ignore,   A::Ignore},
    /* Halt      */ {A::Fault,    A::Fault,     A::Fault,     A::Refused,  A::Refused},
    /* Error     */ {A::Result,   A::Result,    A::Result,    A::Result,   A::Result},
    /* Heating   */ {A::Alive,    A::Alive,     A::Alive,     A::Alive,    A::Alive},
    /* Report    */ {A::Ignore,   A::Ignore,    A::Ignore,    A::Ignore,   A::Ignore},
    /* Other     */ {A::Alive,    A::Alive,     A::Alive,     A::Alive,    A::Alive},
    /* Silence   */ {A::Again,    A::Probe,     A::Probe,     A::Probe,    A::Probe},
};
// clang-format on

Answer classify(const std::string& reply, const std::string& lower) {
    if (startsWith(reply, "ok")) return Answer::Ok;
    if (reply == "wait") return Answer::Wait;
    if (isResendRequest(lower) && resendNumber(reply)) return Answer::Resend;
    if (startsWith(lower, "error")) {
        if (isLineError(lower)) return Answer::LineError;
        return isHaltingError(lower) ? Answer::Halt : Answer::Error;
    }
    if (reply == "start") return Answer::Start;
    if (marlinKeepAlive(reply)) return Answer::Busy;
    MarlinTemps t = parseM105(reply);
    if (t.nozzle || t.bed) return isHeatingReport(reply) ? Answer::Heating : Answer::Report;
    return Answer::Other;
}

struct Sent {
    long n;
    std::string text;
    int fileLine;        // 0: a line of the stream's own (M110, M105, the heaters-off lines)
    bool probe = false;  // an M105 that asks after a silent line
    std::string wire;
};

struct StreamStop {
    MarlinStreamEnd end;
    std::string cause;
    std::string detail;  // the port's own words, for the run log only
    bool again = false;  // handshake: drain and number again
};
using Step = tl::expected<void, StreamStop>;
tl::unexpected<StreamStop> stopWith(MarlinStreamEnd end, std::string cause) {
    return tl::unexpected<StreamStop>(StreamStop{end, std::move(cause)});
}
tl::unexpected<StreamStop> cancelled() { return stopWith(MarlinStreamEnd::Cancelled, "akış iptal edildi"); }

// Everything the stream knows.
struct StreamState {
    Phase phase = Phase::Handshake;
    std::deque<Sent> kept;
    long lastSent = -1;              // the newest number given to a line
    long wrote = -1;                 // the newest number on the wire since the last resend; lines after it that
                                     // a resend brought back go one by one, each after the ok of the one before
    std::optional<long> flight;      // the oldest line whose ok is awaited
    std::optional<long> resendFrom;  // asked for; it goes when its request's ok came
    bool requestOk = false;          // the ok that follows a resend request is still to come
    SteadyClock::time_point requestOkBy{};
    long repeatN = -1;
    int repeats = 0;
    int acked = 0;            // file lines acknowledged
    int fileSent = 0;         // file lines sent
    Clock::Steady heardAt{};  // the printer's last answer (on the probe clock)
    int probes = 0;           // probes sent since the printer last answered
    bool renumbered = false;  // the heaters-off lines went again from "M110 N0"
    bool reported = false;    // the printer sent temperatures unasked since the reading last asked
};

Clock& probeClock() { return marlinTimings().probeClock ? *marlinTimings().probeClock : systemClock(); }

class Streamer {
public:
    Streamer(MarlinLink& link, const MarlinStreamHooks& hooks, int total) : link_(link), hooks_(hooks), total_(total) {
        s_.heardAt = probeClock().now();
    }

    Step run(std::string_view text) {
        if (auto r = handshake(); !r) return r;
        s_.phase = Phase::Streaming;
        Step result;
        int index = 0;
        forEachStreamLine(text, [&](const std::string& line) {
            ++index;
            result = holdOrGo();
            if (result) result = askTemps();
            if (result) result = pump(milliseconds(0));
            if (result) {
                ++s_.fileSent;
                result = sendAndSettle(line, index);
            }
            return static_cast<bool>(result);
        });
        return result;
    }

    // After a job that stopped early: M108 ends a heating wait (M109, M190) or a wait for the
    // user (M0, M1, M600) that the printer may be held in, then the heaters and the part fan go
    // off, each a numbered line that is acknowledged and sent again when asked for. Nothing of
    // the file runs any more: a file line asked for again goes as a numbering line in its place.
    void heatersOff(MarlinStreamEnd end) {
        if (end == MarlinStreamEnd::Gone || s_.fileSent == 0) return;
        s_.phase = Phase::Ending;
        s_.probes = 0;
        s_.heardAt = probeClock().now();
        if (end == MarlinStreamEnd::Restarted || end == MarlinStreamEnd::Resend) {
            // The printer counts from a number the stream cannot meet: number again.
            renumber();
        } else {
            for (Sent& s : s_.kept) {
                if (s.fileLine == 0) continue;
                s.fileLine = 0;
                s.text = "M110 N" + std::to_string(s.n);
                s.wire = numberedLine(s.n, s.text);
            }
        }
        if (!endingGroup({"M108"})) return;
        s_.phase = Phase::HeatersOff;
        (void)endingGroup({"M104 S0", "M140 S0", "M107"});
    }

    int acked() const { return s_.acked; }

private:
    Step write(const Sent& s) {
        if (auto w = link_.writeLine(s.wire); !w) return portFailure(w.error());
        return {};
    }

    StreamStop portStop(const Error& e) const {
        if (e.is(kSerialGone))
            return {MarlinStreamEnd::Gone,
                    strf("yazıcının bağlantısı koptu (%s çıkarıldı ya da kapandı)", link_.path()), e.message};
        return {MarlinStreamEnd::Failed, e.message, ""};
    }
    tl::unexpected<StreamStop> portFailure(const Error& e) const { return tl::unexpected<StreamStop>(portStop(e)); }

    const Sent* kept(long n) const {
        for (const Sent& s : s_.kept)
            if (s.n == n) return &s;
        return nullptr;
    }

    // Numbers the next line and writes it; the lines before it may still be in flight.
    Step send(const std::string& text, int fileLine, bool probe = false) {
        const long n = ++s_.lastSent;
        s_.kept.push_back(Sent{n, text, fileLine, probe, numberedLine(n, text)});
        if (s_.kept.size() > kKeptLines) s_.kept.pop_front();
        if (!s_.flight) s_.flight = n;
        if (s_.wrote + 1 == n) {
            s_.wrote = n;
        } else if (!probe) {
            return {};  // in the middle of a resend the line waits for its turn
        }
        // A probe goes at once: out of its turn the printer refuses it and says which line it
        // wants, which is what the probe asks.
        return write(s_.kept.back());
    }

    Step sendAndSettle(const std::string& text, int fileLine) {
        if (auto w = send(text, fileLine); !w) return w;
        return settle();
    }

    // Reads the board's boot banner and anything else that waited on the port, until it has been
    // quiet for a while: a board that the open reset prints its banner after its boot loader, and
    // takes no line before. Idle "wait"s and temperature reports do not count as talk.
    Step drain() {
        const milliseconds quiet = marlinTimings().streamStart;
        if (quiet.count() <= 0) return {};
        const auto cap = SteadyClock::now() + quiet * kDrainWindowsMax;
        auto quietBy = SteadyClock::now() + quiet;
        while (true) {
            if (cancelAsked()) return cancelled();
            const auto now = SteadyClock::now();
            if (now >= quietBy || now >= cap) return {};
            auto left = std::chrono::duration_cast<milliseconds>(quietBy - now);
            auto got = link_.readLine(std::clamp(left, milliseconds(0), marlinTimings().slice));
            if (!got) return portFailure(got.error());
            if (!*got) continue;
            const std::string reply = trimSpace(**got);
            if (reply.empty()) continue;
            noteTemps(reply);
            const Answer a = classify(reply, asciiLower(reply));
            if (a != Answer::Wait && a != Answer::Report) quietBy = SteadyClock::now() + quiet;
        }
    }

    // Before line 1: the banner drained, "M110 N0" numbers the lines from here and must be
    // answered by its own ok (an idle "wait" is no answer); a board that boots meanwhile or does
    // not answer gets it again.
    Step handshake() {
        for (int tries = 0; tries < kHandshakeTries; ++tries) {
            if (auto r = drain(); !r) return r;
            s_ = StreamState{};
            s_.heardAt = probeClock().now();
            auto r = sendAndSettle("M110 N0", 0);
            if (r) return r;
            if (!r.error().again) return r;
        }
        return stopWith(MarlinStreamEnd::Silent, "Marlin yanıt vermedi (M110 N0)");
    }

    // Before the next line: holds while the stream is paused, reading what the printer says (and
    // asking its temperatures for the reading) meanwhile.
    Step holdOrGo() {
        while (true) {
            switch (hooks_.flow ? hooks_.flow() : MarlinStreamHooks::Flow::Go) {
                case MarlinStreamHooks::Flow::Cancel:
                    return cancelled();
                case MarlinStreamHooks::Flow::Go:
                    s_.phase = Phase::Streaming;
                    return {};
                case MarlinStreamHooks::Flow::Hold:
                    break;
            }
            s_.phase = Phase::Held;
            if (auto r = askTemps(); !r) return r;
            if (auto r = pump(marlinTimings().pausePoll); !r) return r;
        }
    }

    // An M105 for the owner's reading, when it asked for one: as often as the agent reads the
    // printer, not before every line.
    Step askTemps() {
        if (!hooks_.takeTempsRequest || !hooks_.takeTempsRequest()) return {};
        // A printer that reports by itself (M155) has already answered the reading.
        if (std::exchange(s_.reported, false)) return {};
        return sendAndSettle("M105", 0);
    }

    // Reads what the printer sends unasked for up to `wait` (a stray "wait", a temperature report,
    // a late resend request, a fault) and settles whatever that starts.
    Step pump(milliseconds wait) {
        const auto end = SteadyClock::now() + wait;
        while (true) {
            auto left = std::chrono::duration_cast<milliseconds>(end - SteadyClock::now());
            auto got = link_.readLine(std::max(left, milliseconds(0)));
            if (!got) return portFailure(got.error());
            if (!*got) break;
            if (auto r = handle(**got); !r) return r;
        }
        return settle();
    }

    bool waiting() const { return s_.flight || s_.resendFrom || s_.requestOk; }

    // A cancel ends the job before its first line as well; once the job has stopped, the
    // heaters-off lines go whatever is asked.
    bool cancelAsked() const {
        if (s_.phase == Phase::Ending || s_.phase == Phase::HeatersOff) return false;
        return hooks_.flow && hooks_.flow() == MarlinStreamHooks::Flow::Cancel;
    }

    milliseconds silenceLimit() const {
        switch (s_.phase) {
            case Phase::Handshake:
                return marlinTimings().handshake;
            case Phase::Ending:
            case Phase::HeatersOff:
                return marlinTimings().coolDown;
            default:
                return marlinTimings().probe;
        }
    }

    // Waits until every line sent is acknowledged, honouring resend requests on the way.
    Step settle() {
        while (waiting()) {
            if (cancelAsked()) return cancelled();
            auto got = link_.readLine(std::min(marlinTimings().slice, marlinTimings().readWait));
            if (!got) return portFailure(got.error());
            if (*got) {
                if (auto r = handle(**got); !r) return r;
                continue;
            }
            if (s_.requestOk && SteadyClock::now() >= s_.requestOkBy) {
                // Firmware that sends no "ok" after its resend request: go on without it.
                s_.requestOk = false;
                if (s_.resendFrom) {
                    if (auto r = resend(); !r) return r;
                }
                continue;
            }
            if (s_.flight && !s_.requestOk && probeClock().now() - s_.heardAt >= silenceLimit()) {
                if (auto r = apply(Answer::Silence, ""); !r) return r;
            }
        }
        return {};
    }

    void noteTemps(const std::string& reply) {
        MarlinTemps t = parseM105(reply);
        if (!t.nozzle && !t.bed) return;
        if (hooks_.temps) hooks_.temps(t);
    }

    // The lines from the oldest in flight up to `last` are done; the next one a resend brought
    // back goes.
    Step ackThrough(long last) {
        for (long n = *s_.flight; n <= last; ++n) {
            const Sent* s = kept(n);
            if (s && s->fileLine > s_.acked) {
                s_.acked = s->fileLine;
                if (hooks_.progress) hooks_.progress(s_.acked, total_);
            }
        }
        const long next = last + 1;
        if (next > s_.lastSent) {
            s_.flight.reset();
            return {};
        }
        s_.flight = next;
        if (next <= s_.wrote) return {};
        const Sent* s = kept(next);
        if (!s) return unmet(next);
        s_.wrote = next;
        return write(*s);
    }

    // The printer's "ok" for the oldest line in flight. A probe on the wire behind it is done as
    // well: the printer answers in order, and had answered nothing for a whole silence before it.
    Step acknowledge() {
        if (!s_.flight) return {};  // a stray one: nothing is waiting
        long last = *s_.flight;
        for (const Sent& s : s_.kept)
            if (s.probe && s.n >= *s_.flight && s.n <= s_.wrote) last = std::max(last, s.n);
        return ackThrough(last);
    }

    tl::unexpected<StreamStop> unmet(long n) const {
        const long first = s_.kept.empty() ? 0 : s_.kept.front().n;
        return stopWith(MarlinStreamEnd::Resend,
                        strf("yeniden gönderim karşılanamadı (istenen N%d, elde N%d–N%d)", n, first, s_.lastSent));
    }

    Step resend() {
        const long n = *s_.resendFrom;
        s_.resendFrom.reset();
        s_.requestOk = false;
        const Sent* s = kept(n);
        if (!s) return unmet(n);
        s_.flight = n;
        s_.wrote = n;
        return write(*s);
    }

    Step requestResend(long n) {
        if (n == s_.repeatN) {
            if (++s_.repeats >= kResendsInARow)
                return stopWith(MarlinStreamEnd::Resend,
                                strf("yeniden gönderim karşılanamadı (N%d, %d kez istendi)", n, s_.repeats + 1));
        } else {
            s_.repeatN = n;
            s_.repeats = 0;
        }
        // While only the numbering's M110 is out, the printer counts from its own last number:
        // whatever it asks for, the M110 goes again.
        if (s_.lastSent == 0) n = 0;
        // The ok that follows the request is the request's; the next line waits for it (or, on
        // firmware that sends none, for a moment).
        s_.requestOk = true;
        s_.requestOkBy = SteadyClock::now() + marlinTimings().resendOk;
        if (n == s_.lastSent + 1) {
            // The printer already has every line sent (it got the newest one twice): nothing is
            // missing.
            if (s_.flight) return ackThrough(s_.lastSent);
            return {};
        }
        if (n > s_.lastSent || !kept(n)) {
            s_.requestOk = false;
            return unmet(n);
        }
        s_.resendFrom = n;
        return {};
    }

    // A firmware fault: its first "Error:" line and the ones that follow it at once ("Thermal
    // Runaway, ..." then "Printer halted. kill() called!") make one text.
    tl::unexpected<StreamStop> fault(const std::string& first) {
        std::string text = first;
        const auto end = SteadyClock::now() + marlinTimings().errorTail;
        while (true) {
            auto left = std::chrono::duration_cast<milliseconds>(end - SteadyClock::now());
            if (left.count() <= 0) break;
            auto got = link_.readLine(left);
            if (!got || !*got) break;
            std::string more = trimSpace(**got);
            if (!hasPrefixFold(more, "error")) continue;
            std::string_view rest = std::string_view(more).substr(5);
            if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
            text += " - " + trimSpace(rest);
        }
        return stopWith(MarlinStreamEnd::FirmwareError, strf("Marlin: %s", text));
    }

    // The text of the line the printer is at: the oldest in flight that is no probe.
    std::string atLine() const {
        if (!s_.flight) return "";
        for (long n = *s_.flight; n <= s_.lastSent; ++n)
            if (const Sent* s = kept(n); s && !s->probe) return s->text;
        const Sent* s = kept(*s_.flight);
        return s ? s->text : "";
    }

    Step handle(const std::string& line) {
        const std::string reply = trimSpace(line);
        if (reply.empty()) return {};
        noteTemps(reply);
        return apply(classify(reply, asciiLower(reply)), reply);
    }

    // What the answer does in this phase: the table's cell, carried out.
    Step apply(Answer a, const std::string& reply) {
        if (a != Answer::Wait && a != Answer::Report && a != Answer::Silence) {
            s_.heardAt = probeClock().now();
            s_.probes = 0;
        }
        if (a == Answer::Report || a == Answer::Heating) {
            const Sent* asked = s_.flight ? kept(*s_.flight) : nullptr;
            if (!asked || !startsWith(asked->text, "M105")) s_.reported = true;
        }
        const bool ending = s_.phase == Phase::Ending || s_.phase == Phase::HeatersOff;
        switch (kTable[static_cast<int>(a)][static_cast<int>(s_.phase)]) {
            case Act::Ignore:
            case Act::Alive:
                return {};
            case Act::AckFlight:
                if (!s_.flight && !s_.requestOk) return {};
                [[fallthrough]];
            case Act::Ack:
                if (s_.requestOk) {
                    // The "ok" that follows a resend request (a "wait" stands in for a lost one).
                    s_.requestOk = false;
                    if (s_.resendFrom) return resend();
                    return {};
                }
                return acknowledge();
            case Act::Resend:
                if (auto n = resendNumber(reply)) return requestResend(*n);
                return {};
            case Act::Again: {
                StreamStop again{MarlinStreamEnd::Silent, "", "", true};
                return tl::unexpected<StreamStop>(again);
            }
            case Act::Restarted:
                // Marlin prints "start" only as it boots: what it had of the job is gone.
                return stopWith(MarlinStreamEnd::Restarted, "yazıcı yeniden başladı (start)");
            case Act::Reset:
                return stopWith(MarlinStreamEnd::Restarted, "");
            case Act::Fault:
                return fault(reply);
            case Act::Refused:
                return acknowledge();
            case Act::Result:
                logf("Marlin (%s) satırı reddetti (%s): %s", link_.path(), atLine(), reply);
                return {};
            case Act::Probe: {
                if (s_.probes >= (ending ? kEndingProbes : kProbes))
                    return stopWith(MarlinStreamEnd::Silent, strf("Marlin yanıt vermedi (%s)", atLine()));
                ++s_.probes;
                s_.heardAt = probeClock().now();
                return send("M105", 0, true);
            }
        }
        return {};
    }

    // "M110 N0" and the lines of the ending still unanswered, from a fresh numbering.
    void renumber() {
        std::vector<std::string> pending;
        if (s_.flight)
            for (long n = *s_.flight; n <= s_.lastSent; ++n)
                if (const Sent* s = kept(n); s && s->fileLine == 0 && !s->probe && !startsWith(s->text, "M110"))
                    pending.push_back(s->text);
        const Phase phase = s_.phase;
        const int acked = s_.acked, fileSent = s_.fileSent;
        s_ = StreamState{};
        s_.phase = phase;
        s_.acked = acked;
        s_.fileSent = fileSent;
        s_.heardAt = probeClock().now();
        s_.renumbered = true;
        (void)send("M110 N0", 0);
        for (const std::string& p : pending) (void)send(p, 0);
    }

    // Sends the lines of one step of the ending at once and waits for their answers; false when
    // the rest of the ending is of no use (the port is gone, the board halted or booted).
    bool endingGroup(std::initializer_list<const char*> lines) {
        for (const char* l : lines)
            if (auto w = send(l, 0); !w) return false;
        while (true) {
            Step r = settle();
            if (r) return true;
            const StreamStop& stop = r.error();
            switch (stop.end) {
                case MarlinStreamEnd::Resend:
                    // A line the stream no longer has: the ending goes again from a fresh
                    // numbering, once.
                    if (!s_.renumbered) {
                        renumber();
                        continue;
                    }
                    [[fallthrough]];
                case MarlinStreamEnd::Silent:
                    // What is left unanswered is given up; the next step is still tried.
                    logUnanswered();
                    s_.flight.reset();
                    s_.resendFrom.reset();
                    s_.requestOk = false;
                    s_.probes = 0;
                    s_.wrote = s_.lastSent;
                    return true;
                default:
                    return false;
            }
        }
    }

    void logUnanswered() {
        if (!s_.flight) return;
        for (long n = *s_.flight; n <= s_.lastSent; ++n)
            if (const Sent* s = kept(n); s && !s->probe && !startsWith(s->text, "M110"))
                logf("Marlin (%s) şu satıra yanıt vermedi: %s", link_.path(), s->text);
    }

    MarlinLink& link_;
    const MarlinStreamHooks& hooks_;
    const int total_;
    StreamState s_;
};

}  // namespace

MarlinStreamOutcome marlinStreamLines(MarlinLink& link, std::string_view text, const MarlinStreamHooks& hooks) {
    int total = 0;
    forEachStreamLine(text, [&](const std::string&) {
        ++total;
        return true;
    });
    MarlinStreamOutcome out;
    if (total == 0) return out;
    // An unknown G-code does not stop the stream: slicers write commands that a given firmware
    // lacks, and print hosts go on.
    Streamer streamer(link, hooks, total);
    Step r = streamer.run(text);
    out.sent = streamer.acked();
    if (r) return out;
    out.end = r.error().end;
    out.line = out.sent + 1;
    out.cause = r.error().cause;
    if (out.end == MarlinStreamEnd::Cancelled)
        out.error = Error(out.cause);
    else
        out.error = errorf("satır %d: %w", out.line,
                           Error(r.error().detail.empty() ? out.cause : out.cause + ": " + r.error().detail));
    if (hooks.stopped) hooks.stopped(out);
    streamer.heatersOff(out.end);
    return out;
}

}  // namespace kelvora
