#include "platform/process.h"

#include <malloc.h>
#include <signal.h>

#include <cstdlib>

#include "platform/log.h"

namespace kelvora {

void exitProcess(int code) {
    flushLog();
    std::_Exit(code);
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void limitHeaps() { ::mallopt(M_ARENA_MAX, 2); }

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace kelvora
