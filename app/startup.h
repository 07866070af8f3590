#pragma once

#include <string>
#include <string_view>

namespace kelvora {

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

}  // namespace kelvora
