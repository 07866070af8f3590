/*
 * Supplies the real clock and a test clock that only advance() moves. RealClockImpl sleeps with a
 * Wakeup on the Wakeup's own condition variable. ManualClock keeps a virtual elapsed time, and
 * each sleeper waits on the clock's condition variable with its deadline entered in deadlines_. A
 * sleeper with a Wakeup on a ManualClock registers the clock in the Wakeup's clocks_ so that
 * raise() can poke it. Locks are taken as the clock's mu_ first and the Wakeup's inside it, so
 * raise() pokes outside its own lock and counts itself in poking_ until the pokes are done.
 */
#include "base/clock.h"

#include <algorithm>
#include <thread>

namespace kelvora {

class RealClockImpl : public Clock {
public:
    Steady now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
    void sleepFor(std::chrono::nanoseconds d) override {
        // A zero or negative length returns at once without yielding.
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }
    bool sleepFor(std::chrono::nanoseconds d, Wakeup& wake) override {
        std::unique_lock<std::mutex> lock(wake.mu_);
        auto until = std::chrono::steady_clock::now() + d;
        // The predicate form returns true when raised_ held, including when it already held before
        // the wait, so the negation means the time ran out.
        return !wake.cv_.wait_until(lock, until, [&] { return wake.raised_; });
    }
    bool sleepUntil(Steady t, Wakeup& wake) override {
        std::unique_lock<std::mutex> lock(wake.mu_);
        return !wake.cv_.wait_until(lock, t, [&] { return wake.raised_; });
    }
};

void Wakeup::raise() {
    std::vector<ManualClock*> clocks;
    {
        std::lock_guard<std::mutex> lock(mu_);
        raised_ = true;
        clocks = clocks_;
        cv_.notify_all();
        // With no manual clock registered, nothing needs a poke and poking_ is left alone.
        if (clocks.empty()) return;
        // While poking_ is above zero, a sleeper leaving sleepTo waits, so no clock is poked after
        // its sleeper has returned.
        ++poking_;
    }
    // Outside the lock: a sleeper's clock takes its own lock first and this one inside it.
    for (ManualClock* c : clocks) c->poke();
    std::lock_guard<std::mutex> lock(mu_);
    --poking_;
    // Lets sleepTo callers waiting for poking_ to reach zero check again.
    cv_.notify_all();
}

void Wakeup::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    raised_ = false;
}

bool Wakeup::raised() {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
}

Clock& systemClock() {
    // One shared instance for the whole process.
    static RealClockImpl clock;
    return clock;
}

Clock::Steady ManualClock::now() {
    std::lock_guard<std::mutex> lock(mu_);
    // Steady time starts at the steady clock's epoch and moves only by advance().
    return Steady(std::chrono::duration_cast<Steady::duration>(elapsed_));
}

std::chrono::system_clock::time_point ManualClock::wallNow() {
    std::lock_guard<std::mutex> lock(mu_);
    // The wall time moves with elapsed_ from wallStart_, so advance(2s) moves both clocks by 2s.
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

void ManualClock::sleepFor(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    auto until = elapsed_ + d;
    ++sleepers_;
    // The deadline entry lets waitSleepers count this sleeper. Keeping the iterator erases exactly
    // this entry even when other sleepers share the same deadline.
    auto slot = deadlines_.emplace(until, 0);
    // Wakes waitSleepers so it recounts with the new deadline.
    cv_.notify_all();
    cv_.wait(lock, [&] { return elapsed_ >= until; });
    deadlines_.erase(slot);
    --sleepers_;
}

bool ManualClock::sleepFor(std::chrono::nanoseconds d, Wakeup& wake) {
    std::chrono::nanoseconds until;
    {
        std::lock_guard<std::mutex> lock(mu_);
        until = elapsed_ + d;
    }
    return sleepTo(until, wake);
}

bool ManualClock::sleepUntil(Steady t, Wakeup& wake) { return sleepTo(t.time_since_epoch(), wake); }

bool ManualClock::sleepTo(std::chrono::nanoseconds until, Wakeup& wake) {
    {
        // Registered before the flag is tested below, so a raise() in between still pokes us.
        std::lock_guard<std::mutex> wl(wake.mu_);
        // Registration precedes taking mu_, so this takes only the Wakeup's lock and never nests
        // it the wrong way.
        wake.clocks_.push_back(this);
    }
    bool timedOut;
    {
        std::unique_lock<std::mutex> lock(mu_);
        ++sleepers_;
        auto slot = deadlines_.emplace(until, 0);
        cv_.notify_all();
        // wake.raised() takes the Wakeup's lock inside mu_, which is the order raise() keeps by
        // poking outside its own lock. A poke notifies cv_ so this predicate is checked again.
        cv_.wait(lock, [&] { return elapsed_ >= until || wake.raised(); });
        // When the time has come and the wake is also raised, the sleep counts as woken and
        // returns false.
        timedOut = elapsed_ >= until && !wake.raised();
        deadlines_.erase(slot);
        --sleepers_;
        cv_.notify_all();
    }
    std::unique_lock<std::mutex> wl(wake.mu_);
    auto it = std::find(wake.clocks_.begin(), wake.clocks_.end(), this);
    if (it != wake.clocks_.end()) wake.clocks_.erase(it);
    // A raise() that found this clock before it left may be about to poke it: once the sleeper
    // is back, its owner may let the clock go.
    wake.cv_.wait(wl, [&] { return wake.poking_ == 0; });
    return timedOut;
}

void ManualClock::poke() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    elapsed_ += d;
    cv_.notify_all();
}

void ManualClock::setWallNow(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    // wallStart_ is set back by the elapsed time so that wallNow() returns t right now. For
    // example, with elapsed_ at 5s and t at T, wallStart_ becomes T - 5s.
    wallStart_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

int ManualClock::sleepers() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleepers_;
}

int ManualClock::pendingLocked() const {
    int n = 0;
    // Counts only deadlines strictly after elapsed_. A sleeper whose time has come but which has
    // not yet woken is not counted. For example, with elapsed_ at 10ms and deadlines at 10, 20 and
    // 30ms, the count is 2.
    for (auto it = deadlines_.upper_bound(elapsed_); it != deadlines_.end(); ++it) ++n;
    return n;
}

bool ManualClock::waitSleepers(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate form returns false when the limit passes first.
    return cv_.wait_for(lock, limit, [&] { return pendingLocked() >= n; });
}

}  // namespace kelvora
