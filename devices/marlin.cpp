// Marlin printers on a serial port: status queries, job control and streaming a file as the
// printer's host.
#include "devices/marlin.h"

#include <re2/re2.h>

#include <map>
#include <thread>
#include <utility>

#include "base/busy.h"
#include "base/format.h"
#include "base/safename.h"
#include "base/scope_exit.h"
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

// Closes the port and frees it for the next stream.
void endStream(marlinPort& rec, MarlinLink& link) {
    std::lock_guard<std::mutex> lock(rec.mu);
    link.close();
    rec.streaming = false;
}

void streamTask(marlinPort& rec, std::shared_ptr<MarlinLink> link, const std::string& text, const std::string& port) {
    // However the stream ends, the port is free for the next one.
    ScopeExit done([&] { endStream(rec, *link); });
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
    // A report that lacks a target (the older heating reports) keeps the one known.
    hooks.temps = [&rec](const MarlinTemps& t) {
        std::lock_guard<std::mutex> lock(rec.mu);
        if (t.nozzle) {
            rec.temps.nozzle = t.nozzle;
            if (t.nozzleTarget) rec.temps.nozzleTarget = t.nozzleTarget;
        }
        if (t.bed) {
            rec.temps.bed = t.bed;
            if (t.bedTarget) rec.temps.bedTarget = t.bedTarget;
        }
    };
    hooks.takeTempsRequest = [&rec] {
        std::lock_guard<std::mutex> lock(rec.mu);
        return std::exchange(rec.tempsWanted, false);
    };
    // The reading says at once how the job ended, while the heaters go off.
    hooks.stopped = [&rec, &port](const MarlinStreamOutcome& out) {
        logf("Marlin akışı durdu (%s): %v", port, *out.error);
        std::lock_guard<std::mutex> lock(rec.mu);
        rec.cut = cutJobMessage(out.line, out.cause);
        rec.fault = out.end == MarlinStreamEnd::FirmwareError;
    };
    (void)marlinStreamLines(*link, text, hooks);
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
    // The heating reports of older builds carry the extruder in place of the target
    // ("T:71.43 E:0 W:?", "T:21.3 E:0 B:45.2"): the temperatures only.
    static const RE2 oldNozzle(R"(T0?:\s*(-?\d+(?:\.\d+)?)\s+E:\d)");
    static const RE2 oldBed(R"(B:\s*(-?\d+(?:\.\d+)?)(?:\s|$))");
    if (RE2::PartialMatch(text, nozzle, &a, &b)) {
        t.nozzle = number(a);
        t.nozzleTarget = number(b);
    } else if (RE2::PartialMatch(text, oldNozzle, &a)) {
        t.nozzle = number(a);
        if (RE2::PartialMatch(text, oldBed, &a)) t.bed = number(a);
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
        if (opened.error().is(kSerialNoAccess))
            return fail(errorf("%s açılamadı (izin yok: kullanıcı %s grubunda olmalı): %w", port, serialPortGroup(port),
                               opened.error()));
        if (opened.error().is(kSerialInUse))
            return fail(errorf("%s açılamadı (başka program kullanıyor olabilir): %w", port, opened.error()));
        return fail(errorf("%s açılamadı: %w", port, opened.error()));
    }
    return MarlinLink(std::move(*opened));
}

// Marlin's host keep-alive (HOST_KEEPALIVE_FEATURE, GcodeSuite::host_keepalive): while a command
// keeps the firmware busy (a long heat-up, homing) or waits for the user (M0, M600) it sends
// "echo:busy: processing", "echo:busy: paused for user" or "... for input" every couple of seconds,
// precisely so that the host does not give up on the line; some builds leave out the "echo:".
bool marlinKeepAlive(std::string_view reply) {
    if (!hasPrefixFold(reply, "echo:")) return hasPrefixFold(reply, "busy:");
    return hasPrefixFold(trimSpace(reply.substr(5)), "busy:");
}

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
                if (marlinKeepAlive(reply))
                    deadline = SteadyClock::now() + timeout;  // the line is still being worked on
                if (lines.size() >= kExchangeLinesMax) lines.erase(lines.begin());
                lines.push_back(std::move(reply));
            }
        }
        if (SteadyClock::now() >= deadline) return fail(strf("Marlin yanıt vermedi (%s)", line));
    }
}

marlinPort& marlinState(const std::string& port) {
    PortRegistry& r = portRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto& slot = r.ports[serialDevicePath(port)];
    if (!slot) slot = std::make_unique<marlinPort>();
    return *slot;
}

namespace {

// Every port's record with its device path; the records live as long as the process.
std::vector<std::pair<std::string, marlinPort*>> everyPort() {
    PortRegistry& r = portRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    std::vector<std::pair<std::string, marlinPort*>> out;
    for (auto& [path, rec] : r.ports) out.emplace_back(path, rec.get());
    return out;
}

}  // namespace

std::vector<MarlinJob> marlinRunningJobs() {
    std::vector<MarlinJob> out;
    for (auto [path, rec] : everyPort()) {
        std::lock_guard<std::mutex> lock(rec->mu);
        if (rec->streaming) out.push_back({path, rec->name});
    }
    return out;
}

std::vector<std::pair<MarlinJob, bool>> marlinEndStreams() {
    std::vector<std::pair<MarlinJob, marlinPort*>> ending;
    for (auto [path, rec] : everyPort()) {
        std::lock_guard<std::mutex> lock(rec->mu);
        if (!rec->streaming) continue;
        rec->cancel = true;
        ending.push_back({{path, rec->name}, rec});
    }
    // The stream looks at the flag before each line and while one waits, its numbering handshake
    // (three tries) aside; then each group of its ending, M108 and the heaters-off lines, gives up
    // once a coolDown's silence and a probe's have passed.
    const MarlinTimings& t = marlinTimings();
    const auto end =
        std::chrono::steady_clock::now() + t.streamStart + t.handshake * 3 + t.slice * 2 + t.write + t.coolDown * 4;
    std::vector<std::pair<MarlinJob, bool>> out;
    for (auto& [job, rec] : ending) {
        bool ended = false;
        while (true) {
            {
                std::lock_guard<std::mutex> lock(rec->mu);
                ended = !rec->streaming;
            }
            if (ended || std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        out.emplace_back(job, ended);
    }
    return out;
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
        // The stream asks the printer between two lines, for the next reading: as often as the
        // agent reads it.
        rec.tempsWanted = true;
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
    // A printer heard booting has left the fault that ended its last stream behind; so has one
    // that answers at all, since a halted Marlin answers nothing until it is reset (kill() spins
    // with the interrupts off), and the reset may have come while no port was open.
    if (link->heardStart() || temps) rec.fault = false;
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
    // the stream's first line; refused while the agent is ending for one or quitting.
    auto streaming = std::make_shared<BusyMark>("u.busyStream");
    if (!*streaming) return fail(endingRefusal());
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
        rec.tempsWanted = false;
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
