#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace kelvora {

class ManualClock;

// A flag that ends a sleep on any Clock early: a stop request, or "something finished" for a
// waiter that also has a deadline. reset() lets one signal serve many waits.
class Wakeup {
public:
    void raise();
    void reset();
    bool raised();

private:
    friend class ManualClock;
    friend class RealClockImpl;
    std::mutex mu_;
    std::condition_variable cv_;
    bool raised_ = false;
    std::vector<ManualClock*> clocks_;  // manual clocks with a sleeper on this signal right now
    int poking_ = 0;                    // raise() calls that poke clocks they found in clocks_
};

// The time source of every timer and loop, so tests can drive them in milliseconds.
class Clock {
public:
    using Steady = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual Steady now() = 0;
    virtual std::chrono::system_clock::time_point wallNow() = 0;
    // Blocks until the clock has advanced by d (real time for the system clock).
    virtual void sleepFor(std::chrono::nanoseconds d) = 0;
    // As sleepFor, but returns early when wake is raised (also when it already was).
    // True when the time ran out, false when woken.
    virtual bool sleepFor(std::chrono::nanoseconds d, Wakeup& wake) = 0;
    // As sleepFor with a wake, towards a moment rather than for a length: a loop that read now()
    // a while ago sleeps to its deadline, not past it by the time it spent since.
    virtual bool sleepUntil(Steady t, Wakeup& wake) { return sleepFor(t - now(), wake); }
};

// The real clocks.
Clock& systemClock();

// A clock that moves only when a test advances it; sleepers wake when their time has come.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::time_point{} +
                                                                          std::chrono::hours(24 * 365 * 56))
        : wallStart_(wallStart) {}
    Steady now() override;
    std::chrono::system_clock::time_point wallNow() override;
    void sleepFor(std::chrono::nanoseconds d) override;
    bool sleepFor(std::chrono::nanoseconds d, Wakeup& wake) override;
    bool sleepUntil(Steady t, Wakeup& wake) override;
    void advance(std::chrono::nanoseconds d);
    // Sets the wall time as a person setting the PC's clock does: the steady time and the
    // sleepers are not moved.
    void setWallNow(std::chrono::system_clock::time_point t);
    // Number of threads blocked in sleepFor right now.
    int sleepers();
    // Waits (in real time, at most limit) until at least n threads sleep towards a moment that
    // has not come yet. After advance() this tells that the woken sleepers did their work and
    // went back to sleep, so a test can advance again without racing them.
    bool waitSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    friend class Wakeup;
    void poke();
    bool sleepTo(std::chrono::nanoseconds until, Wakeup& wake);
    int pendingLocked() const;

    std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::nanoseconds elapsed_{0};
    std::chrono::system_clock::time_point wallStart_;
    int sleepers_ = 0;
    std::multimap<std::chrono::nanoseconds, int> deadlines_;
};

}  // namespace kelvora
