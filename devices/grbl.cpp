// GRBL controllers behind a TCP serial bridge: the status read, G-code streaming and the real-time bytes.
#include "devices/grbl.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/busy.h"
#include "base/format.h"
#include "base/safename.h"
#include "base/strings.h"
#include "devices/http.h"
#include "devices/readers.h"
#include "platform/log.h"
#include "platform/task.h"

namespace kelvora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxContent = 536870912;  // 512 MiB
constexpr size_t kReplyLineMax = 4096;
constexpr size_t kWakeMax = 4096;
// How often a line that waits for its answer looks at the cancel and hold flags.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

struct GrblStream {
    explicit GrblStream(TcpConn c) : conn(std::move(c)) {}
    std::mutex mu;  // guards the flags and every write onto conn, so a real-time byte never splits a line
    TcpConn conn;
    bool cancelled = false;
    bool held = false;
};

std::mutex registryMu;
std::map<std::string, std::shared_ptr<GrblStream>>& registry() {
    static std::map<std::string, std::shared_ptr<GrblStream>> streams;
    return streams;
}

std::shared_ptr<GrblStream> findStream(const std::string& machineId) {
    std::lock_guard<std::mutex> lock(registryMu);
    auto it = registry().find(machineId);
    return it == registry().end() ? nullptr : it->second;
}

std::optional<char> realtimeByte(std::string_view verb) {
    if (verb == "pause") return '!';   // feed hold
    if (verb == "resume") return '~';  // cycle start
    if (verb == "cancel") return '\x18';  // soft reset
    return std::nullopt;
}

bool failingReply(std::string_view reply) { return startsWith(reply, "error") || startsWith(reply, "ALARM"); }

// Reads the answer of line `no`: "ok" ends it; error and alarm replies fail it; anything else
// (status reports, messages, a banner) is skipped.
Status awaitAnswer(TcpConn& conn, int no, const std::string& line, std::chrono::milliseconds perLine,
                   const GrblStreamHooks& hooks) {
    Clock::time_point deadline = Clock::now() + perLine;
    Clock::time_point lastLook = Clock::now();
    while (true) {
        const Clock::time_point sliceEnd = std::min(deadline, Clock::now() + kWaitSlice);
        auto r = conn.readLine(sliceEnd, kReplyLineMax);
        if (r) {
            std::string reply = trimSpace(*r);
            if (reply == "ok") return {};
            if (failingReply(reply)) {
                // A cancel's soft reset makes the controller report the aborted motion as an alarm.
                if (hooks.cancelled && hooks.cancelled()) return fail("akış iptal edildi");
                return fail(strf("GRBL %s (satır %d: %s)", reply, no, truncate(line, 60)));
            }
        } else if (!isTimeout(r.error())) {
            return fail(strf("GRBL yanıtı alınamadı (satır %d): %v", no, r.error()));
        }
        // After a soft reset the controller never answers the line in flight, so a cancel must
        // not wait for that answer.
        if (hooks.cancelled && hooks.cancelled()) return fail("akış iptal edildi");
        const Clock::time_point now = Clock::now();
        if (hooks.held && hooks.held()) deadline += now - lastLook;
        lastLook = now;
        if (!r && now >= deadline) return fail(strf("GRBL yanıtı alınamadı (satır %d): %v", no, r.error()));
    }
}

}  // namespace

GrblTimings& grblTimings() {
    static GrblTimings t;
    return t;
}

std::string grblCleanLine(std::string_view raw) {
    std::string_view code = raw.substr(0, raw.find(';'));
    // ASCII parentheses cannot sit inside a multi-byte character, so once invalid bytes are
    // replaced a byte walk sees the same characters as a walk by characters.
    const std::string text = sanitizeUtf8(code);
    std::string out;
    out.reserve(text.size());
    int depth = 0;
    for (char c : text) {
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            out += c;
        }
    }
    const auto first = out.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const auto last = out.find_last_not_of(" \t\r");
    return out.substr(first, last - first + 1);
}

GrblStreamOutcome grblStreamLines(TcpConn& conn, std::string_view text, std::chrono::milliseconds perLine,
                                  const GrblStreamHooks& hooks) {
    GrblStreamOutcome out;
    int written = 0;
    forEachRawLine(text, [&](std::string_view raw) {
        if (hooks.cancelled && hooks.cancelled()) {
            out.error = Error("akış iptal edildi");
            return false;
        }
        const std::string line = grblCleanLine(raw);
        if (line.empty()) return true;
        const std::string wire = line + "\n";
        Status w = hooks.write ? hooks.write(wire) : conn.writeAll(wire, deadlineIn(grblTimings().write));
        if (!w) {
            out.error = w.error();
            return false;
        }
        const int no = ++written;
        if (auto a = awaitAnswer(conn, no, line, perLine, hooks); !a) {
            out.error = a.error();
            return false;
        }
        out.sent = written;
        return true;
    });
    return out;
}

Result<TcpConn> grblDial(const MachineSetting& machine) {
    auto hostPort = endpointHost(machine.baseUrl, 23);
    if (!hostPort) return fail(hostPort.error());
    return dialHostPort(*hostPort, grblTimings().dial);
}

Result<std::string> grblStartStream(const std::string& name, std::string_view content, const MachineSetting& machine) {
    if (isHTTPURL(machine.baseUrl))
        return fail("GRBL akışı yalnız TCP/telnet adresiyle çalışır (http köprüsü desteklenmez)");
    if (content.size() > kMaxContent) return fail("dosya çok büyük");
    // Taken before anything starts, so an update never ends the agent between this start and
    // the stream's first line; refused while the agent is ending for one.
    auto streaming = std::make_shared<BusyMark>("u.busyStream");
    if (!*streaming) return fail(kEndingForUpdate);
    std::shared_ptr<GrblStream> stream;
    {
        // Held across the dial, so a second start for the machine waits for this one's outcome.
        std::lock_guard<std::mutex> lock(registryMu);
        if (registry().count(machine.machineId)) return fail("bu makinede zaten bir akış sürüyor");
        auto conn = grblDial(machine);
        if (!conn) return fail(conn.error());
        stream = std::make_shared<GrblStream>(std::move(*conn));
        registry()[machine.machineId] = stream;
    }

    // Wake the controller. It answers each of the four line ends with "ok" (and a bridge that
    // resets the board on connect sends the banner); every reply of the window is read here so
    // that none of them acknowledges a line of the file.
    {
        std::lock_guard<std::mutex> lock(stream->mu);
        (void)stream->conn.writeAll("\r\n\r\n", deadlineIn(grblTimings().write));
    }
    const Deadline wakeEnd = deadlineIn(grblTimings().wake);
    for (size_t drained = 0; drained < kWakeMax;) {
        auto got = stream->conn.readSome(kWakeMax - drained, wakeEnd);
        if (!got) break;
        drained += got->size();
    }

    auto unregister = [stream, id = machine.machineId] {
        {
            std::lock_guard<std::mutex> lock(registryMu);
            auto it = registry().find(id);
            if (it != registry().end() && it->second == stream) registry().erase(it);
        }
        std::lock_guard<std::mutex> lock(stream->mu);
        stream->conn.close();
    };
    // The mark lives as long as the stream: an update waits until the machine has its whole file.
    bool started = startDetached("GRBL akışı", [stream, streaming, unregister, name, text = std::string(content)] {
        // However the stream ends, the machine is free for the next one.
        struct Done {
            std::function<void()> fn;
            ~Done() { fn(); }
        } done{unregister};
        GrblStreamHooks hooks;
        hooks.cancelled = [&] {
            std::lock_guard<std::mutex> lock(stream->mu);
            return stream->cancelled;
        };
        hooks.held = [&] {
            std::lock_guard<std::mutex> lock(stream->mu);
            return stream->held;
        };
        hooks.write = [&](std::string_view line) {
            std::lock_guard<std::mutex> lock(stream->mu);
            return stream->conn.writeAll(line, deadlineIn(grblTimings().write));
        };
        GrblStreamOutcome out = grblStreamLines(stream->conn, text, grblTimings().perLine, hooks);
        if (out.error)
            logf("GRBL akışı (%s) durdu: %d satır, %v", name, out.sent, *out.error);
        else
            logf("GRBL akışı (%s) tamamlandı: %d satır", name, out.sent);
    });
    if (!started) {
        unregister();
        return fail("GRBL akışı başlatılamadı");
    }

    return strf("%s GRBL akışı başladı (%d KB, beta)", safeFileName(name), content.size() / 1024);
}

Result<std::string> grblRealtime(const std::string& verb, const MachineSetting& machine) {
    auto byte = realtimeByte(verb);
    if (!byte) return fail(strf("GRBL için %s desteklenmiyor", verb));
    const std::string one(1, *byte);
    if (auto stream = findStream(machine.machineId)) {
        std::lock_guard<std::mutex> lock(stream->mu);
        if (verb == "cancel") stream->cancelled = true;
        auto w = stream->conn.writeAll(one, deadlineIn(grblTimings().write));
        if (!w) return fail(w.error());
        if (verb == "pause") stream->held = true;
        if (verb == "resume") stream->held = false;
        return verb + " uygulandı (akış)";
    }
    auto conn = grblDial(machine);
    if (!conn) return fail(conn.error());
    auto w = conn->writeAll(one, deadlineIn(grblTimings().write));
    conn->close();
    if (!w) return fail(w.error());
    return verb + " uygulandı";
}

bool grblStreamRunning(const std::string& machineId) { return findStream(machineId) != nullptr; }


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

}  // namespace

Result<MachineState> readGrblTCP(const MachineSetting& s) {
    auto hostPort = endpointHost(s.baseUrl, 23);
    if (!hostPort) return fail(hostPort.error());
    auto conn = dialHostPort(*hostPort, kGrblDial);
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
    if (!st.found) return fail(strf("GRBL durum raporu alınamadı (%s)", *hostPort));
    MachineState m;
    m.OK = true;
    m.State = st.state;
    m.Message = "GRBL " + st.raw;
    if (st.spindle && *st.spindle > 0) m.Message += strf(" · iş mili %.0f", *st.spindle);
    return m;
}

}  // namespace kelvora
