#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/clock.h"

namespace kelvora {

// Runs the tasks with at most limit at a time (1 when limit is 0 or less), each on a thread of
// its own, and returns when every task has finished or been given up. A task still running
// after timeout is logged and its slot freed; it is not stopped and goes on in the background,
// so a task must own (by value or shared pointer) everything it touches.
void runParallel(std::vector<std::function<void()>> tasks, int limit, std::chrono::nanoseconds timeout,
                 Clock& clock = systemClock());

// One periodic timer of a loop.
struct LoopTimer {
    std::chrono::nanoseconds period;
    std::function<void()> fire;
};

// The timers of a loop that serves them one at a time on the caller's thread. Every timer
// fires on its period's multiples from the moment it was built. A timer that comes due while
// the loop is busy is served once when the loop is free, its further firings in that time are
// lost, and the loop never catches up; when several are due at once one of them is served first
// at random.
class LoopTimers {
public:
    LoopTimers(std::vector<LoopTimer> timers, Clock& clock);
    // Serves the timers until stop is raised.
    void run(Wakeup& stop);

private:
    struct Entry {
        LoopTimer timer;
        Clock::Steady next;
        bool pending = false;
    };
    void collectDue(Clock::Steady now);

    Clock& clock_;
    Clock::Steady start_;
    std::vector<Entry> entries_;
};

}  // namespace kelvora
