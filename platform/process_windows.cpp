#include "platform/process.h"

#include <cstdlib>

#include "platform/log.h"

namespace kelvora {

void exitProcess(int code) {
    flushLog();
    std::_Exit(code);
}

// Windows has no SIGPIPE: a write to a closed socket already comes back as an error.
void ignoreBrokenPipe() {}

}  // namespace kelvora
