#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvora {

// The time source of every timer and loop, so tests can drive them in milliseconds.
class Clock {
public:
    using Steady = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual Steady now() = 0;
    virtual std::chrono::system_clock::time_point wallNow() = 0;
    // Blocks until the clock has advanced by d (real time for the system clock).
    virtual void sleepFor(std::chrono::nanoseconds d) = 0;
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
    void advance(std::chrono::nanoseconds d);
    // Number of threads blocked in sleepFor right now.
    int sleepers();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::chrono::nanoseconds elapsed_{0};
    std::chrono::system_clock::time_point wallStart_;
    int sleepers_ = 0;
};

}  // namespace kelvora
