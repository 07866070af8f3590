// An agent process without its window: it loads agent.json from the folder it is given, starts a
// stream to every configured Marlin printer and GRBL machine, and on a quit request leaves the way
// the agent does (or, asked to, the way it leaves when the display has gone). The quit test sends
// it SIGTERM and reads what reached the devices.
#include <future>
#include <string>

#include "app/core.h"
#include "app/startup.h"
#include "devices/grbl.h"
#include "devices/marlin.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/secret_protector.h"

using namespace kelvora;

int main(int argc, char** argv) {
    // A second argument "display": the display goes instead of a quit request.
    if (argc != 2 && argc != 3) return 2;
    const bool display = argc == 3 && std::string(argv[2]) == "display";
    const std::string dir = argv[1];
    ignoreBrokenPipe();
    (void)openLog(dir);
    FakeSecretProtector protector{"me"};
    LoadOptions o;
    o.configDir = dir;
    o.protector = &protector;
    o.displayLanguage = "tr";
    desktopApp = loadApp(o).release();
    DesktopApp& app = *desktopApp;
    std::string file;
    for (int i = 1; i <= 20000; ++i) file += "G1 X" + std::to_string(i % 200) + " F600\n";
    for (const PrinterSetting& p : app.printersSnapshot()) {
        auto r = marlinStartStream("job.gcode", file, p);
        logf("başlatma (%s): %s", p.name, r ? *r : r.error().message);
    }
    for (const MachineSetting& m : app.machinesSnapshot()) {
        auto r = grblStartStream("cut.nc", file, m);
        logf("başlatma (%s): %s", m.name, r ? *r : r.error().message);
    }
    setInstanceDir(dir);
    std::promise<void> asked;
    watchQuitEvent([&asked](const std::string& by) {
        logf("kapanma isteği alındı (%s)", by);
        asked.set_value();
    });
    flushLog();
    asked.get_future().wait();
    if (display) exitForLostDisplay(&app, "The X11 connection broke: I/O error (code 1)");
    quitAgent(app, 0);
}
