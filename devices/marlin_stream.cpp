// The numbered stream of a Marlin printer: the agent as the printer's host, one line in flight,
// resend requests met from the lines kept.
#include <charconv>
#include <deque>

#include "base/strings.h"
#include "devices/grbl.h"
#include "devices/marlin.h"

namespace kelvora {
namespace {

using SteadyClock = std::chrono::steady_clock;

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
        if (marlinKeepAlive(reply)) progressed = true;  // the line is still being worked on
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

}  // namespace kelvora
