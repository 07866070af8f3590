#include "base/clock.h"

#include <thread>

namespace kelvora {
namespace {
class RealClock : public Clock {
public:
    Steady now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::nanoseconds d) override {
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }
};
}  // namespace

Clock& systemClock() {
    static RealClock clock;
    return clock;
}

Clock::Steady ManualClock::now() {
    std::lock_guard<std::mutex> lock(mu_);
    return Steady(std::chrono::duration_cast<Steady::duration>(elapsed_));
}

std::chrono::system_clock::time_point ManualClock::wallNow() {
    std::lock_guard<std::mutex> lock(mu_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

void ManualClock::sleepFor(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    auto until = elapsed_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return elapsed_ >= until; });
    --sleepers_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    elapsed_ += d;
    cv_.notify_all();
}

int ManualClock::sleepers() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleepers_;
}

}  // namespace kelvora
