#pragma once

#include <signal.h>
#include <spawn.h>

namespace kelvora {

// A program the agent starts gets default signal handling, no blocked signals and a session of
// its own: the agent ignores SIGPIPE and may block signals, and the program must not inherit
// that; its own session is a process group that can be ended as a whole.
inline void spawnAsOwnSession(posix_spawnattr_t& attr) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace kelvora
