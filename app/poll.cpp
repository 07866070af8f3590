#include "app/poll.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "base/timefmt.h"
#include "platform/log.h"
#include "platform/task.h"

namespace kelvora {

void runParallel(std::vector<std::function<void()>> tasks, int limit, std::chrono::nanoseconds timeout,
                 Clock& clock) {
    if (limit <= 0) limit = 1;
    // Shared with the task threads, which may outlive this call.
    auto wake = std::make_shared<Wakeup>();
    struct Running {
        std::shared_ptr<std::atomic<bool>> done;
        Clock::Steady deadline;
    };
    std::vector<Running> running;
    const auto watch = std::chrono::duration_cast<Clock::Steady::duration>(timeout);
    size_t next = 0;
    while (next < tasks.size() || !running.empty()) {
        // Reset before looking, so a task that ends after the look still ends the sleep below.
        wake->reset();
        auto now = clock.now();
        for (auto it = running.begin(); it != running.end();) {
            if (it->done->load()) {
                it = running.erase(it);
            } else if (now >= it->deadline) {
                logf("cihaz okuma zaman aşımı (%s) — sonraki turda tekrar denenecek", formatDuration(timeout));
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        while (static_cast<int>(running.size()) < limit && next < tasks.size()) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            auto body = [task = std::move(tasks[next]), done, wake]() mutable {
                // A read's failure must not end the process nor stop the other reads.
                (void)runGuarded("cihaz okuma", task);
                task = nullptr;  // release what the task holds before counting it done
                done->store(true);
                wake->raise();
            };
            ++next;
            if (!startDetached("cihaz okuma", body)) body();  // no thread to be had: run it here rather than drop it
            running.push_back({done, now + watch});
        }
        if (running.empty()) continue;
        auto earliest = std::min_element(running.begin(), running.end(), [](const Running& a, const Running& b) {
                            return a.deadline < b.deadline;
                        })->deadline;
        if (earliest > now) clock.sleepUntil(earliest, *wake);
    }
}

LoopTimers::LoopTimers(std::vector<LoopTimer> timers, Clock& clock) : clock_(clock), start_(clock.now()) {
    for (auto& t : timers) {
        auto period = std::max(std::chrono::duration_cast<Clock::Steady::duration>(t.period),
                               Clock::Steady::duration(1));
        entries_.push_back({std::move(t), start_ + period, false});
        entries_.back().timer.period = period;
    }
}

void LoopTimers::collectDue(Clock::Steady now) {
    for (auto& e : entries_) {
        if (now < e.next) continue;
        e.pending = true;
        auto period = std::chrono::duration_cast<Clock::Steady::duration>(e.timer.period);
        auto missed = (now - e.next) / period;
        e.next += period * (missed + 1);
    }
}

void LoopTimers::run(Wakeup& stop) {
    std::mt19937 rng{std::random_device{}()};
    while (!stop.raised()) {
        auto now = clock_.now();
        collectDue(now);
        std::vector<Entry*> due;
        for (auto& e : entries_)
            if (e.pending) due.push_back(&e);
        if (!due.empty()) {
            Entry* e = due[std::uniform_int_distribution<size_t>(0, due.size() - 1)(rng)];
            e->pending = false;
            // One failed round leaves the loop and its other timers running.
            if (e->timer.fire) (void)runGuarded("döngü görevi", e->timer.fire);
            continue;
        }
        if (entries_.empty()) {
            clock_.sleepFor(std::chrono::hours(24 * 365), stop);
            continue;
        }
        auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                            return a.next < b.next;
                        })->next;
        clock_.sleepUntil(earliest, stop);
    }
}

}  // namespace kelvora
