// Marlin printers on a serial port: status queries, job control and streaming a file as the
// printer's host.
#include "devices/marlin.h"

#include <re2/re2.h>

#include <charconv>
#include <deque>
#include <map>
#include <thread>

#include "base/busy.h"
#include "base/format.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/grbl.h"
#include "platform/log.h"
#include "platform/task.h"

namespace kelvora {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kLineMax = 4096;
// Lines kept of one exchange (a chatty printer must not grow it without bound).
constexpr size_t kExchangeLinesMax = 256;

std::optional<double> number(const std::string& s) { return parseDouble(s); }

// A Marlin line that reports a refused command although an "ok" follows it: an unknown G-code
// ("echo:Unknown command: "M524"") or a file the card does not hold ("open failed, File: x.gco.").
std::optional<std::string> refusalIn(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        const std::string body = hasPrefixFold(l, "echo:") ? trimSpace(std::string_view(l).substr(5)) : l;
        if (hasPrefixFold(body, "Unknown command") || hasPrefixFold(body, "open failed")) return l;
    }
    return std::nullopt;
}

// One control line: an exchange that also fails when the printer refused the line before its "ok".
Status controlStep(MarlinLink& link, std::string_view line) {
    auto r = marlinExchange(link, line, marlinTimings().control);
    if (!r) return fail(r.error());
    if (auto refused = refusalIn(*r)) return fail(strf("Marlin: %s", *refused));
    return {};
}

struct PortRegistry {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<marlinPort>> ports;
};
PortRegistry& portRegistry() {
    static PortRegistry r;
    return r;
}

void sleepFor(std::chrono::milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

// The lines a stream sends: every line of the text, cleaned, empty ones dropped.
template <class F>
void forEachStreamLine(std::string_view text, F&& f) {
    forEachRawLine(text, [&](std::string_view raw) {
        std::string line = grblCleanLine(raw);
        return line.empty() || f(line);
    });
}

// Closes the port and frees it for the next stream.
void endStream(marlinPort& rec, MarlinLink& link) {
    std::lock_guard<std::mutex> lock(rec.mu);
    link.close();
    rec.streaming = false;
}

void streamTask(marlinPort& rec, std::shared_ptr<MarlinLink> link, const std::string& text, const std::string& port) {
    // However the stream ends, the port is free for the next one.
    struct Done {
        marlinPort& rec;
        MarlinLink& link;
        ~Done() { endStream(rec, link); }
    } done{rec, *link};
    sleepFor(marlinTimings().streamStart);
    MarlinStreamHooks hooks;
    hooks.flow = [&rec] {
        std::lock_guard<std::mutex> lock(rec.mu);
        if (rec.cancel) return MarlinStreamHooks::Flow::Cancel;
        return rec.paused ? MarlinStreamHooks::Flow::Hold : MarlinStreamHooks::Flow::Go;
    };
    hooks.progress = [&rec](int done, int total) {
        std::lock_guard<std::mutex> lock(rec.mu);
        rec.done = done;
        rec.total = total;
    };
    hooks.temps = [&rec](const MarlinTemps& t) {
        std::lock_guard<std::mutex> lock(rec.mu);
        if (t.nozzle) {
            rec.temps.nozzle = t.nozzle;
            rec.temps.nozzleTarget = t.nozzleTarget;
        }
        if (t.bed) {
            rec.temps.bed = t.bed;
            rec.temps.bedTarget = t.bedTarget;
        }
    };
    MarlinStreamOutcome out = marlinStreamLines(*link, text, hooks);
    if (!out.error) return;
    logf("Marlin akışı durdu (%s): %v", port, *out.error);
    {
        std::lock_guard<std::mutex> lock(rec.mu);
        rec.cut = cutJobMessage(out.line, out.cause);
        rec.fault = out.end == MarlinStreamEnd::FirmwareError;
    }
    // The file's own end code never ran: switch the heaters and the part fan off, as a print host
    // does after a cancel or a failed print, unless the printer is gone. Plain lines: whatever the
    // numbering has come to, the printer takes them. One that does not answer is left as it is.
    if (out.end == MarlinStreamEnd::Gone) return;
    for (const char* line : {"M104 S0", "M140 S0", "M107"}) {
        auto r = marlinExchange(*link, line, marlinTimings().coolDown);
        if (!r && r.error().is(kSerialGone)) break;
    }
}

}  // namespace

MarlinTimings& marlinTimings() {
    static MarlinTimings t;
    return t;
}

Result<SerialAddress> parseSerialAddr(std::string_view address) {
    const std::string addr = trimSpace(address);
    if (!hasPrefixFold(addr, "serial:")) return fail("seri adres “serial:COM3@115200” biçiminde olmalı");
    std::string_view rest = std::string_view(addr).substr(7);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    SerialAddress out;
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        auto baud = parseInt(rest.substr(at + 1));
        if (!baud || *baud < 1200 || *baud > 3000000) return fail("geçersiz baud hızı");
        out.baud = static_cast<int>(*baud);
        rest = rest.substr(0, at);
    }
    if (rest.empty() || rest.find_first_of(" \t") != std::string_view::npos) return fail("seri port adı yok");
    out.port = std::string(rest);
    return out;
}

MarlinTemps parseM105(std::string_view line) {
    static const RE2 nozzle(R"(T0?:\s*(-?\d+(?:\.\d+)?)\s*/\s*(-?\d+(?:\.\d+)?))");
    static const RE2 bed(R"(B:\s*(-?\d+(?:\.\d+)?)\s*/\s*(-?\d+(?:\.\d+)?))");
    const re2::StringPiece text(line.data(), line.size());
    MarlinTemps t;
    std::string a, b;
    if (RE2::PartialMatch(text, nozzle, &a, &b)) {
        t.nozzle = number(a);
        t.nozzleTarget = number(b);
    }
    if (RE2::PartialMatch(text, bed, &a, &b)) {
        t.bed = number(a);
        t.bedTarget = number(b);
    }
    return t;
}

MarlinSdProgress parseM27(std::string_view line) {
    static const RE2 sd(R"(SD printing byte (\d+)/(\d+))");
    std::string a, b;
    MarlinSdProgress p;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), sd, &a, &b)) return p;
    p.found = true;
    auto done = number(a), total = number(b);
    if (done && total && *total > 0) p.percent = *done * 100 / *total;
    return p;
}

Result<std::vector<std::string>> marlinCommandFor(std::string_view verb, std::string_view fileName) {
    if (verb == "pause") return std::vector<std::string>{"M25"};
    if (verb == "resume") return std::vector<std::string>{"M24"};
    if (verb == "cancel") return std::vector<std::string>{"M524"};
    if (verb == "start") return std::vector<std::string>{"M23 " + asciiLower(safeFileName(fileName)), "M24"};
    return fail(strf("Marlin için %s desteklenmiyor", verb));
}

Status MarlinLink::writeLine(std::string_view line) {
    if (!port_) return fail("write: port closed");
    std::string wire(line);
    wire += '\n';
    return port_->write(wire, marlinTimings().write);
}

Result<std::optional<std::string>> MarlinLink::readLine(std::chrono::milliseconds wait) {
    const auto end = SteadyClock::now() + wait;
    while (true) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (trimSpace(line) == "start") heardStart_ = true;
            return std::optional<std::string>(std::move(line));
        }
        if (buf_.size() >= kLineMax) {  // a line that never ends is cut where the reader is full
            std::string line = std::move(buf_);
            buf_.clear();
            return std::optional<std::string>(std::move(line));
        }
        if (!port_) return fail("read: port closed");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        auto got = port_->read(kLineMax - buf_.size(), left);
        if (!got) return fail(got.error());
        if (got->empty()) return std::optional<std::string>();
        buf_ += *got;
    }
}

Result<MarlinLink> marlinOpen(const std::string& port, int baud) {
    auto opened = openSerialPort(port, baud);
    if (!opened) {
        // The hint only where it can be true: a port that is missing is no port in use.
        if (opened.error().is(kSerialInUse))
            return fail(errorf("%s açılamadı (başka program kullanıyor olabilir): %w", port, opened.error()));
        return fail(errorf("%s açılamadı: %w", port, opened.error()));
    }
    return MarlinLink(std::move(*opened));
}

namespace {
// Marlin's host keep-alive (HOST_KEEPALIVE_FEATURE, GcodeSuite::host_keepalive): while a command
// keeps the firmware busy (a long heat-up, homing) or waits for the user (M0, M600) it sends
// "echo:busy: processing", "echo:busy: paused for user" or "... for input" every couple of seconds,
// precisely so that the host does not give up on the line; some builds leave out the "echo:".
bool isKeepAlive(std::string_view reply) {
    if (!hasPrefixFold(reply, "echo:")) return hasPrefixFold(reply, "busy:");
    return hasPrefixFold(trimSpace(reply.substr(5)), "busy:");
}
}  // namespace

Result<std::vector<std::string>> marlinExchange(MarlinLink& link, std::string_view line,
                                                std::chrono::milliseconds timeout) {
    if (auto w = link.writeLine(line); !w) return fail(w.error());
    auto deadline = SteadyClock::now() + timeout;
    std::vector<std::string> lines;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        auto got = link.readLine(std::clamp(left, std::chrono::milliseconds(0), marlinTimings().readWait));
        if (!got) return fail(got.error());
        if (*got) {
            std::string reply = trimSpace(**got);
            if (!reply.empty()) {
                if (startsWith(reply, "ok")) {
                    lines.push_back(std::move(reply));
                    return lines;
                }
                if (startsWith(asciiLower(reply), "error")) return fail(strf("Marlin: %s", reply));
                if (isKeepAlive(reply)) deadline = SteadyClock::now() + timeout;  // the line is still being worked on
                if (lines.size() >= kExchangeLinesMax) lines.erase(lines.begin());
                lines.push_back(std::move(reply));
            }
        }
        if (SteadyClock::now() >= deadline) return fail(strf("Marlin yanıt vermedi (%s)", line));
    }
}

namespace {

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
// in the resend request that follows, so it ends nothing.
bool isLineError(std::string_view lower) {
    for (const char* word : {"checksum", "line number", "linenumber", "expected line", "format error"})
        if (lower.find(word) != std::string_view::npos) return true;
    return false;
}

// Lines kept for resend requests, and how often one line may be asked for in a row.
constexpr size_t kKeptLines = 64;
constexpr int kResendsInARow = 10;

struct StreamStop {
    MarlinStreamEnd end;
    std::string cause;
    std::string detail;  // the port's own words, for the run log only
};
using Step = tl::expected<void, StreamStop>;
tl::unexpected<StreamStop> stopWith(MarlinStreamEnd end, std::string cause) {
    return tl::unexpected<StreamStop>(StreamStop{end, std::move(cause)});
}
tl::unexpected<StreamStop> cancelled() { return stopWith(MarlinStreamEnd::Cancelled, "akış iptal edildi"); }

// One stream with one line in flight. A "wait" while a line waits means the firmware's queue ran
// dry: the line's ok or the line itself was lost. It is taken as the ok and the stream goes on, as
// print hosts do; had the line been lost, the printer refuses the next numbered line and asks for
// the lost one, which is still kept.
class Streamer {
public:
    Streamer(MarlinLink& link, const MarlinStreamHooks& hooks, int total)
        : link_(link), hooks_(hooks), total_(total), tempsAt_(SteadyClock::now()) {}

    Step run(std::string_view text) {
        if (auto r = sendAndSettle("M110 N0", 0, 0); !r) return r;
        Step result;
        int index = 0;
        forEachStreamLine(text, [&](const std::string& line) {
            ++index;
            result = holdOrGo();
            if (result && SteadyClock::now() - tempsAt_ >= marlinTimings().tempPoll)
                result = sendAndSettle("M105", 0, lastSent_ + 1);
            if (result) result = pump(std::chrono::milliseconds(0));
            if (result) result = sendAndSettle(line, index, lastSent_ + 1);
            return static_cast<bool>(result);
        });
        return result;
    }

    int acked() const { return acked_; }

private:
    struct Sent {
        long n;
        std::string text;
        int fileLine;  // 0: a line of the stream's own (M110, M105)
        std::string wire;
    };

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

    Step sendAndSettle(const std::string& text, int fileLine, long n) {
        kept_.push_back(Sent{n, text, fileLine, numberedLine(n, text)});
        if (kept_.size() > kKeptLines) kept_.pop_front();
        lastSent_ = n;
        flight_ = n;
        if (auto w = write(kept_.back()); !w) return w;
        return settle();
    }

    const Sent* kept(long n) const {
        for (const Sent& s : kept_)
            if (s.n == n) return &s;
        return nullptr;
    }

    // Before the next line: holds while the stream is paused, reading what the printer says (and
    // asking its temperatures) meanwhile.
    Step holdOrGo() {
        while (true) {
            switch (hooks_.flow ? hooks_.flow() : MarlinStreamHooks::Flow::Go) {
                case MarlinStreamHooks::Flow::Cancel:
                    return cancelled();
                case MarlinStreamHooks::Flow::Go:
                    return {};
                case MarlinStreamHooks::Flow::Hold:
                    break;
            }
            if (SteadyClock::now() - tempsAt_ >= marlinTimings().tempPoll) {
                if (auto r = sendAndSettle("M105", 0, lastSent_ + 1); !r) return r;
            }
            if (auto r = pump(marlinTimings().pausePoll); !r) return r;
        }
    }

    // Reads what the printer sends unasked for up to `wait` (a stray "wait", a temperature report,
    // a late resend request, a fault) and settles whatever that starts.
    Step pump(std::chrono::milliseconds wait) {
        const auto end = SteadyClock::now() + wait;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
            auto got = link_.readLine(std::max(left, std::chrono::milliseconds(0)));
            if (!got) return portFailure(got.error());
            if (!*got) break;
            bool progressed = false;
            if (auto r = handle(**got, progressed); !r) return r;
        }
        if (flight_ || resendFrom_) return settle();
        return {};
    }

    // Waits until every line sent is acknowledged, honouring resend requests on the way.
    Step settle() {
        auto deadline = SteadyClock::now() + marlinTimings().line;
        while (flight_ || resendFrom_) {
            if (hooks_.flow && hooks_.flow() == MarlinStreamHooks::Flow::Cancel) return cancelled();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            left = std::clamp(left, std::chrono::milliseconds(0),
                              std::min(marlinTimings().slice, marlinTimings().readWait));
            auto got = link_.readLine(left);
            if (!got) return portFailure(got.error());
            if (*got) {
                bool progressed = false;
                if (auto r = handle(**got, progressed); !r) return r;
                if (progressed) deadline = SteadyClock::now() + marlinTimings().line;
                continue;
            }
            if (resendFrom_ && SteadyClock::now() >= resendOkBy_) {
                // Firmware that sends no "ok" after its resend request: go on without it.
                if (auto r = resend(); !r) return r;
                deadline = SteadyClock::now() + marlinTimings().line;
                continue;
            }
            if (SteadyClock::now() >= deadline) {
                const Sent* s = kept(flight_.value_or(lastSent_));
                return stopWith(MarlinStreamEnd::Silent, strf("Marlin yanıt vermedi (%s)", s ? s->text : ""));
            }
        }
        return {};
    }

    void noteTemps(const std::string& reply) {
        MarlinTemps t = parseM105(reply);
        if (!t.nozzle && !t.bed) return;
        tempsAt_ = SteadyClock::now();
        if (hooks_.temps) hooks_.temps(t);
    }

    // The printer's "ok" for the line in flight; a line after it that a resend brought back goes next.
    Step acknowledge() {
        if (!flight_) return {};
        if (const Sent* s = kept(*flight_); s && s->fileLine > acked_) {
            acked_ = s->fileLine;
            if (hooks_.progress) hooks_.progress(acked_, total_);
        }
        if (*flight_ >= lastSent_) {
            flight_.reset();
            return {};
        }
        const long next = *flight_ + 1;
        flight_ = next;
        const Sent* s = kept(next);
        if (!s) return unmet(next);
        return write(*s);
    }

    tl::unexpected<StreamStop> unmet(long n) const {
        const long first = kept_.empty() ? 0 : kept_.front().n;
        return stopWith(MarlinStreamEnd::Resend,
                        strf("yeniden gönderim karşılanamadı (istenen N%d, elde N%d–N%d)", n, first, lastSent_));
    }

    Step resend() {
        const long n = *resendFrom_;
        resendFrom_.reset();
        swallowOk_ = false;
        const Sent* s = kept(n);
        if (!s) return unmet(n);
        flight_ = n;
        return write(*s);
    }

    Step requestResend(long n) {
        if (n == repeatN_) {
            if (++repeats_ >= kResendsInARow)
                return stopWith(MarlinStreamEnd::Resend,
                                strf("yeniden gönderim karşılanamadı (N%d, %d kez istendi)", n, repeats_ + 1));
        } else {
            repeatN_ = n;
            repeats_ = 0;
        }
        // While only the numbering's M110 is out, the printer counts from its own last number:
        // whatever it asks for, the M110 goes again.
        if (lastSent_ == 0) n = 0;
        if (n == lastSent_ + 1) {
            // The printer already has every line sent (it got the newest one twice): nothing is
            // missing; the "ok" after the request is not the newest line's.
            flight_.reset();
            swallowOk_ = true;
            resendOkBy_ = SteadyClock::now() + marlinTimings().resendOk;
            return {};
        }
        if (n > lastSent_ || !kept(n)) return unmet(n);
        resendFrom_ = n;
        swallowOk_ = true;
        resendOkBy_ = SteadyClock::now() + marlinTimings().resendOk;
        return {};
    }

    // A firmware fault: its first "Error:" line and the ones that follow it at once ("Thermal
    // Runaway, ..." then "Printer halted. kill() called!") make one text.
    tl::unexpected<StreamStop> fault(const std::string& first) {
        std::string text = first;
        const auto end = SteadyClock::now() + marlinTimings().errorTail;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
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

    Step handle(const std::string& line, bool& progressed) {
        const std::string reply = trimSpace(line);
        if (reply.empty()) return {};
        noteTemps(reply);
        if (startsWith(reply, "ok") || reply == "wait") {
            if (swallowOk_) {
                // The "ok" that follows a resend request (a "wait" stands in for a lost one).
                swallowOk_ = false;
                progressed = true;
                if (resendFrom_) return resend();
                return {};
            }
            if (!flight_) return {};  // a stray one: nothing is waiting
            progressed = true;
            return acknowledge();
        }
        const std::string lower = asciiLower(reply);
        if (isResendRequest(lower)) {
            auto n = resendNumber(reply);
            if (!n) return {};
            progressed = true;
            return requestResend(*n);
        }
        if (startsWith(lower, "error")) {
            if (isLineError(lower)) return {};
            return fault(reply);
        }
        // Marlin prints "start" only as it boots: the printer was reset under the stream, and
        // what it had of the job is gone.
        if (reply == "start") return stopWith(MarlinStreamEnd::Restarted, "yazıcı yeniden başladı (start)");
        if (isKeepAlive(reply)) progressed = true;  // the line is still being worked on
        return {};
    }

    MarlinLink& link_;
    const MarlinStreamHooks& hooks_;
    const int total_;
    std::deque<Sent> kept_;
    long lastSent_ = 0;
    std::optional<long> flight_;  // the line whose "ok" is awaited
    std::optional<long> resendFrom_;
    bool swallowOk_ = false;
    SteadyClock::time_point resendOkBy_{};
    long repeatN_ = -1;
    int repeats_ = 0;
    int acked_ = 0;
    SteadyClock::time_point tempsAt_;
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
    return out;
}

marlinPort& marlinState(const std::string& port) {
    PortRegistry& r = portRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto& slot = r.ports[serialDevicePath(port)];
    if (!slot) slot = std::make_unique<marlinPort>();
    return *slot;
}

Result<PrinterState> readMarlinSerial(const PrinterSetting& setting) {
    auto addr = parseSerialAddr(setting.baseUrl);
    if (!addr) return fail(addr.error());
    const std::string port = serialDevicePath(addr->port);
    marlinPort& rec = marlinState(port);
    std::lock_guard<std::mutex> lock(rec.mu);
    PrinterState st;
    if (rec.streaming) {
        st.State = rec.paused ? "paused" : "printing";
        st.Progress = rec.done * 100.0 / (rec.total <= 0 ? 1 : rec.total);
        st.Message = rec.name;
        if (!rec.cut.empty()) {  // the stream has ended early and is switching the heaters off
            st.State = rec.fault ? "error" : "idle";
            st.Message = rec.cut;
        }
        st.NozzleTemp = rec.temps.nozzle;
        st.NozzleTarget = rec.temps.nozzleTarget;
        st.BedTemp = rec.temps.bed;
        st.BedTarget = rec.temps.bedTarget;
        return st;
    }
    auto link = marlinOpen(port, addr->baud);
    if (!link) return fail(link.error());
    sleepFor(marlinTimings().settle);
    st.State = "idle";
    auto temps = marlinExchange(*link, "M105", marlinTimings().query);
    // A printer heard booting has left the fault that ended its last stream behind.
    if (link->heardStart()) rec.fault = false;
    st.Message = rec.cut;
    if (!temps) {
        // A halted Marlin answers nothing until it is reset: the fault is what it is in.
        if (!rec.fault) return fail(temps.error());
        st.State = "error";
        return st;
    }
    for (const std::string& line : *temps) {
        MarlinTemps t = parseM105(line);
        if (!t.nozzle) continue;
        st.NozzleTemp = t.nozzle;
        st.NozzleTarget = t.nozzleTarget;
        st.BedTemp = t.bed;
        st.BedTarget = t.bedTarget;
    }
    if (auto sd = marlinExchange(*link, "M27", marlinTimings().query)) {
        for (const std::string& line : *sd) {
            MarlinSdProgress p = parseM27(line);
            if (!p.found) continue;
            st.State = "printing";
            st.Progress = p.percent;
        }
    }
    if (rec.fault) st.State = "error";
    return st;
}

Result<std::string> marlinControl(const std::string& verb, const std::string& fileName, const PrinterSetting& setting) {
    auto addr = parseSerialAddr(setting.baseUrl);
    if (!addr) return fail(addr.error());
    const std::string port = serialDevicePath(addr->port);
    marlinPort& rec = marlinState(port);
    std::lock_guard<std::mutex> lock(rec.mu);
    if (rec.streaming) {
        if (verb == "pause") {
            rec.paused = true;
        } else if (verb == "resume") {
            rec.paused = false;
        } else if (verb == "cancel") {
            rec.cancel = true;
        } else {
            return fail(strf("akış sürerken %s yapılamaz", verb));
        }
        return verb + " uygulandı (akış)";
    }
    auto lines = marlinCommandFor(verb, fileName);
    if (!lines) return fail(lines.error());
    auto link = marlinOpen(port, addr->baud);
    if (!link) return fail(link.error());
    sleepFor(marlinTimings().settle);
    for (const std::string& line : *lines) {
        Status done = controlStep(*link, line);
        if (done) continue;
        if (line != "M524") return fail(done.error());
        // Firmware without M524 (or with an older SD abort): pause the card print and rewind it.
        if (!controlStep(*link, "M25")) return fail(done.error());
        (void)controlStep(*link, "M26 S0");
    }
    if (verb == "start") {  // a new job: the last one's end is no longer the news
        rec.cut.clear();
        rec.fault = false;
    }
    return verb + " uygulandı (Marlin)";
}

Result<std::string> marlinStartStream(const std::string& name, std::string_view content,
                                      const PrinterSetting& setting) {
    auto addr = parseSerialAddr(setting.baseUrl);
    if (!addr) return fail(addr.error());
    const std::string port = serialDevicePath(addr->port);
    marlinPort& rec = marlinState(port);
    // Taken before anything starts, so an update never ends the agent between this start and
    // the stream's first line; refused while the agent is ending for one.
    auto streaming = std::make_shared<BusyMark>("u.busyStream");
    if (!*streaming) return fail(kEndingForUpdate);
    std::shared_ptr<MarlinLink> link;
    {
        std::lock_guard<std::mutex> lock(rec.mu);
        if (rec.streaming) return fail(strf("%s üzerinde akış zaten sürüyor", port));
        auto opened = marlinOpen(port, addr->baud);
        if (!opened) return fail(opened.error());
        link = std::make_shared<MarlinLink>(std::move(*opened));
        rec.streaming = true;
        rec.paused = false;
        rec.cancel = false;
        rec.done = 0;
        rec.total = 1;
        rec.name = name;
        rec.temps = {};
        rec.cut.clear();
        rec.fault = false;
    }
    // The mark lives as long as the stream: an update waits until the printer has its whole file.
    bool started = startDetached("Marlin akışı", [&rec, link, streaming, text = std::string(content), port] {
        streamTask(rec, link, text, port);
    });
    if (!started) {
        endStream(rec, *link);
        return fail("Marlin akışı başlatılamadı");
    }
    return strf("%s akış başladı (%s)", name, port);
}

std::vector<std::string> listSerialPorts() {
    auto names = listSerialPortNames();
    if (!names) return {};
    return *names;
}

}  // namespace kelvora
