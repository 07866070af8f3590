#include "platform/process.h"

#include <signal.h>

#include <cstdlib>

#include "platform/log.h"

namespace kelvora {

void exitProcess(int code) {
    flushLog();
    std::_Exit(code);
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kelvora
