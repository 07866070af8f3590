#include "app/startup.h"

#include <exception>
#include <string_view>

#include "platform/log.h"
#include "platform/process.h"

namespace kelvora {

StartSwitches parseSwitches(int argc, const char* const* argv) {
    StartSwitches s;
    for (int i = 1; i < argc; ++i) {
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
[[noreturn]] void onTerminate() {
    if (std::current_exception()) panicExit(currentExceptionText());
    panicExit("std::terminate");
}
}  // namespace

void installPanicHandler() { std::set_terminate(onTerminate); }

}  // namespace kelvora
