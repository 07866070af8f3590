/*
 * Reads the start-up switches, turns any unhandled failure into a logged exit with code 2, and
 * runs the quit path. A quit first refuses new work, then ends Marlin and GRBL streams at the same
 * time on two threads. It logs each result under the device's configured name, falling back to the
 * port or machine id, and then ends the process.
 */
#include "app/startup.h"

#include <exception>
#include <string_view>
#include <thread>

#include "app/core.h"
#include "base/busy.h"
#include "devices/grbl.h"
#include "devices/marlin.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/serial.h"

namespace kelvora {

StartSwitches parseSwitches(int argc, const char* const* argv) {
    StartSwitches s;
    for (int i = 1; i < argc; ++i) {
        // A null entry in argv is skipped instead of being read as a string.
        if (!argv[i]) continue;
        std::string_view a = argv[i];
        if (a == "--quit") s.quit = true;
        if (a == "--tray" || a == "--hidden") s.hidden = true;
    }
    return s;
}

void panicExit(std::string_view what) {
    logf("PANIC: %v", what);
    exitProcess(2);
}

std::string currentExceptionText() {
    // A bare `throw;` with no active exception would call std::terminate, so this case returns a
    // fixed text first.
    if (!std::current_exception()) return "no exception";
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

namespace {
// Installed through std::set_terminate. An active exception is reported by its text, and any other
// call to terminate as "std::terminate".
[[noreturn]] void onTerminate() {
    if (std::current_exception()) panicExit(currentExceptionText());
    panicExit("std::terminate");
}
}  // namespace

void installPanicHandler() { std::set_terminate(onTerminate); }

namespace {

// The name of the configured printer on a serial port; the port itself when none is.
std::string printerOnPort(const std::vector<PrinterSetting>& printers, const std::string& port) {
    for (const auto& p : printers) {
        // Only "marlin" printers carry a serial address. The parsed port goes through
        // serialDevicePath so it can be compared with the port the running job reports.
        if (p.agentType != "marlin") continue;
        auto addr = parseSerialAddr(p.baseUrl);
        if (addr && serialDevicePath(addr->port) == port) return p.name;
    }
    return port;
}

// The first machine with a matching id supplies the name; with no match, the id itself stands in.
std::string machineNamed(const std::vector<MachineSetting>& machines, const std::string& id) {
    for (const auto& m : machines)
        if (m.machineId == id) return m.name;
    return id;
}

}  // namespace

std::vector<std::string> streamingDevices(DesktopApp& app) {
    std::vector<std::string> names;
    const auto printers = app.printersSnapshot();
    for (const MarlinJob& job : marlinRunningJobs()) names.push_back(printerOnPort(printers, job.port));
    for (const MachineSetting& m : app.machinesSnapshot())
        if (grblStreamRunning(m.machineId)) names.push_back(m.name);
    return names;
}

void endStreamsToQuit(DesktopApp& app) {
    // A start that a command or the person makes while the running jobs end would stream into
    // the exit.
    refuseNewWorkToQuit();
    const std::vector<std::string> running = streamingDevices(app);
    if (!running.empty()) {
        std::string list;
        // Joins names with ", ", so two jobs on "A" and "B" give "A, B".
        for (const auto& n : running) list += (list.empty() ? "" : ", ") + n;
        logf("kapanış: akışı süren işler durduruluyor: %s", list);
        // Side by side: a Marlin printer's heaters-off lines never wait for a GRBL machine's hold.
        std::vector<std::pair<MarlinJob, bool>> marlin;
        // The thread writes `marlin` by reference. It is read only after the join, so the two
        // never overlap.
        std::thread printers([&] { marlin = marlinEndStreams(); });
        const auto grbl = grblEndStreams();
        printers.join();
        // New snapshots are taken once the streams have ended, so names reflect the configuration
        // at this point.
        const auto printerList = app.printersSnapshot();
        for (const auto& [job, ended] : marlin) {
            const std::string name = printerOnPort(printerList, job.port);
            if (ended) {
                logf("kapanış: %s işi (%s) durduruldu, ısıtıcılar kapatıldı", name, job.name);
            } else {
                logf("kapanış: %s işi (%s) süresi içinde durmadı", name, job.name);
            }
        }
        const auto machines = app.machinesSnapshot();
        for (const auto& [id, r] : grbl) {
            const std::string name = machineNamed(machines, id);
            // `r` holds the stop message on success and an error otherwise.
            if (r) {
                logf("kapanış: %s işi durduruldu: %s", name, *r);
            } else {
                logf("kapanış: %s işi durdurulamadı: %v", name, r.error());
            }
        }
    }
}

void quitAgent(DesktopApp& app, int code) {
    endStreamsToQuit(app);
    logf("uygulama kapandı");
    exitProcess(code);
}

void exitForLostDisplay(DesktopApp* app, const std::string& why) {
    logf("ekran bağlantısı koptu, ajan kapanıyor: %v", why);
    // With no loaded app there are no streams to end, so only the log and the exit happen.
    if (app) endStreamsToQuit(*app);
    exitProcess(1);
}

}  // namespace kelvora
