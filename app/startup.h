#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

class DesktopApp;

// The command-line switches. A switch counts only when a whole argument after the program path
// equals it exactly; every other argument is ignored.
struct StartSwitches {
    bool quit = false;    // "--quit"
    bool hidden = false;  // "--tray" or "--hidden"
};
StartSwitches parseSwitches(int argc, const char* const* argv);

// The last resort for a failure that nothing handled: logs "PANIC: <what>" and ends the
// process with code 2.
[[noreturn]] void panicExit(std::string_view what);
// The text of the exception being handled (inside a catch block), for panicExit.
std::string currentExceptionText();
// An exception that escapes a thread, and std::terminate itself, end in panicExit.
void installPanicHandler();

// The configured printers and machines whose jobs stream from the agent now, by name (a stream
// whose device is no longer configured by its port or machine id).
std::vector<std::string> streamingDevices(DesktopApp& app);
// The first part of a quit: from now on no stream starts, and every running stream ends as its
// cancel does, a Marlin printer's with its heaters off, a GRBL machine's with a feed hold and the
// cancel's reset, each logged.
void endStreamsToQuit(DesktopApp& app);
// The way out of a quit (the tray's or the window's Quit, "--quit", SIGTERM, SIGINT):
// endStreamsToQuit, then the process ends with the code.
[[noreturn]] void quitAgent(DesktopApp& app, int code);
// The way out when the display has gone (Qt ends the process right after): the log says why, the
// running streams end as in a quit, so no printer is left with its heaters on and no machine in
// the middle of a job, and the process ends with code 1. app: null before the agent has loaded.
[[noreturn]] void exitForLostDisplay(DesktopApp* app, const std::string& why);

}  // namespace kelvora
