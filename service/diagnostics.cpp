#include "service/diagnostics.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "app/core.h"
#include "base/fileutil.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "devices/readers.h"
#include "i18n/i18n.h"
#include "platform/log.h"
#include "platform/os_arch.h"
#include "platform/task.h"
#include "service/update.h"

namespace kelvora {
namespace {

int64_t msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::vector<std::string> diagLogTail(const std::string& dir, size_t n) {
    std::FILE* f = std::fopen(joinPath(dir, "run.log").c_str(), "rbe");
    if (!f) return {};
    constexpr size_t kMaxLine = 1u << 20;
    std::deque<std::string> lines;
    std::string cur;
    bool tooLong = false;
    char buf[65536];
    size_t got;
    auto push = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (lines.size() > n) lines.pop_front();
    };
    while (!tooLong && (got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (buf[i] == '\n') {
                push(std::move(cur));
                cur.clear();
            } else if (cur.size() >= kMaxLine) {
                tooLong = true;  // a line this long is no log line: stop, keeping what came before
                break;
            } else {
                cur += buf[i];
            }
        }
    }
    std::fclose(f);
    if (!tooLong && !cur.empty()) push(std::move(cur));
    return {lines.begin(), lines.end()};
}

Result<std::string> RunDiagnostics(DesktopApp& app) {
    std::vector<std::string> out;
    auto line = [&](std::string s) { out.push_back(std::move(s)); };

    line(Tf("d.header", localDateTime(std::chrono::system_clock::now())));
    line(Tf("d.version", kAgentVersion));
    std::string os = osArch(), arch;
    if (auto slash = os.find('/'); slash != std::string::npos) {
        arch = os.substr(slash + 1);
        os.resize(slash);
    }
    line(Tf("d.system", os, arch, deviceName()));
    line(Tf("d.server", redactURL(app.server())));
    line(Tf("d.key", T(app.HasKey() ? "d.keyYes" : "d.keyNo")));
    line(Tf("d.settings", app.autoUpdateOn(), formatDuration(app.pollInterval())));
    line("");

    auto t0 = std::chrono::steady_clock::now();
    auto version = fetchVersionInfo(app);
    if (!version) {
        line(Tf("d.srvErr", redactText(version.error().message)));
    } else {
        std::string status = compareAgentVersions(version->info.latest, kAgentVersion) > 0
                                 ? Tf("d.newer", version->info.latest)
                                 : T("d.current");
        line(Tf("d.srvOK", version->base, msSince(t0), status));
    }
    line("");

    auto printers = app.printersSnapshot();
    auto machines = app.machinesSnapshot();
    std::vector<std::string> rows(printers.size() + machines.size());
    {
        // Every device at once: the report takes as long as the slowest read, not their sum.
        const DeviceReaders& readers = app.deviceReadersInUse();
        GuardedThreads tasks;
        // A read that fails in an unforeseen way gets its line all the same; one that finds no
        // thread runs here.
        using FailedLine = std::function<std::string(const std::string& reason, int64_t ms)>;
        auto launch = [&tasks](std::string& row, FailedLine failed, std::function<void()> read) {
            auto guarded = [&row, failed = std::move(failed), read = std::move(read)] {
                auto t0 = std::chrono::steady_clock::now();
                if (!runGuarded("tanılama okuması", read)) row = failed("beklenmeyen hata", msSince(t0));
            };
            if (!tasks.start("tanılama okuması", guarded)) guarded();
        };
        for (size_t i = 0; i < printers.size(); ++i) {
            const PrinterSetting& p = printers[i];
            auto failed = [&p](const std::string& reason, int64_t ms) {
                return Tf("d.errPrinter", p.name, p.agentType, redactURL(p.baseUrl), reason, ms);
            };
            launch(rows[i], failed, [&rows, &p, &readers, i] {
                auto start = std::chrono::steady_clock::now();
                PrinterState s = readPrinter(p, readers, lastPrinterStates());
                int64_t ms = msSince(start);
                rows[i] = s.OK ? Tf("d.okPrinter", p.name, p.agentType, redactURL(p.baseUrl), s.State, ms)
                               : Tf("d.errPrinter", p.name, p.agentType, redactURL(p.baseUrl), redactText(s.Reason), ms);
            });
        }
        for (size_t i = 0; i < machines.size(); ++i) {
            const MachineSetting& m = machines[i];
            const size_t at = printers.size() + i;
            auto failed = [&m](const std::string& reason, int64_t ms) {
                return Tf("d.errMachine", m.name, m.agentType, redactURL(m.baseUrl), reason, ms);
            };
            launch(rows[at], failed, [&rows, &m, &readers, at] {
                auto start = std::chrono::steady_clock::now();
                MachineState s = readMachine(m, readers);
                int64_t ms = msSince(start);
                rows[at] = s.OK ? Tf("d.okMachine", m.name, m.agentType, redactURL(m.baseUrl), s.State, ms)
                                : Tf("d.errMachine", m.name, m.agentType, redactURL(m.baseUrl), redactText(s.Reason), ms);
            });
        }
        tasks.join();
    }
    if (rows.empty()) {
        line(T("d.noDevices"));
    } else {
        for (auto& r : rows) line(std::move(r));
    }
    line("");
    line(T("d.logTail"));
    // A log line may carry a device address from an older run: it passes through the same mask.
    for (auto& l : diagLogTail(app.dir, 60)) line(redactText(l));

    if (auto made = makeDirs(app.dir, 0755); !made) return fail(made.error());
    std::string text;
    for (auto& l : out) {
        text += l;
        text += '\n';
    }
    const std::string path = joinPath(app.dir, "diagnostics.txt");
    if (auto written = writeFileAtomic(path, text, 0600); !written) return fail(written.error());
    logf("tanılama raporu yazıldı: %s", path);
    return path;
}

}  // namespace kelvora
