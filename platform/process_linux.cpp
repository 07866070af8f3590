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

void limitHeaps() {
    ::mallopt(M_ARENA_MAX, 2);
    // Fixed at glibc's defaults: left dynamic, freeing one large buffer (the package database the
    // program scan reads, a downloaded file) raises both to its size, and from then on a thread's
    // heap keeps that much freed memory for good, which malloc_trim does not give back.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace kelvora
