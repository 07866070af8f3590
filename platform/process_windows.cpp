#include "platform/process.h"

#include <malloc.h>

#include <cstdlib>

#include "platform/log.h"

namespace kelvora {

void exitProcess(int code) {
    flushLog();
    std::_Exit(code);
}

// Windows has no SIGPIPE: a write to a closed socket already comes back as an error.
void ignoreBrokenPipe() {}

// The process heap of Windows is shared by every thread already.
void limitHeaps() {}

void releaseFreeMemory() { _heapmin(); }

}  // namespace kelvora
