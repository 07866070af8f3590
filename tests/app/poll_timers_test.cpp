#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/poll.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/log.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {
// A gate that tasks wait at until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mu);
        open = true;
        cv.notify_all();
    }
};

size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The task threads of runParallel are detached and run on for a moment after a task counts as
// done: a test that ends first lets the process exit under a running thread (which the leak
// check at exit may abort on). Declared first in a test, it waits for every thread that the test
// started to have ended.
struct ThreadsEnd {
    const size_t before = threadCount();
    ~ThreadsEnd() {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (threadCount() > before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        EXPECT_LE(threadCount(), before) << "a task thread is still running";
    }
};
}  // namespace

TEST(RunParallel, AtMostLimitAtOnceInOrderAndAllRun) {
    ThreadsEnd threadsEnd;
    for (int limit : {8, 3, 1, 0, -2}) {
        std::mutex mu;
        int inFlight = 0, peak = 0;
        std::vector<int> started;
        std::atomic<int> finished{0};
        std::vector<std::function<void()>> tasks;
        for (int i = 0; i < 20; ++i) {
            tasks.push_back([&, i] {
                {
                    std::lock_guard<std::mutex> l(mu);
                    started.push_back(i);
                    peak = std::max(peak, ++inFlight);
                }
                std::this_thread::sleep_for(2ms);
                {
                    std::lock_guard<std::mutex> l(mu);
                    --inFlight;
                }
                ++finished;
            });
        }
        runParallel(std::move(tasks), limit, 45s);
        EXPECT_EQ(finished.load(), 20) << limit;
        EXPECT_LE(peak, std::max(limit, 1)) << limit;
        if (limit == 1 || limit <= 0) {
            std::vector<int> want(20);
            for (int i = 0; i < 20; ++i) want[i] = i;
            EXPECT_EQ(started, want);
        }
    }
}

TEST(RunParallel, AHangingTaskIsGivenUpAfterItsWatchButNotStopped) {
    ThreadsEnd threadsEnd;
    peers::TempDir dir;
    ASSERT_TRUE(openLog(dir.path()));
    ManualClock clock;
    Gate gate;
    auto hungDone = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> quick{0};
    std::vector<std::function<void()>> tasks;
    // The hung task holds its own state by shared pointer: it outlives runParallel.
    tasks.push_back([&gate, hungDone] {
        gate.wait();
        hungDone->store(true);
    });
    for (int i = 0; i < 5; ++i) tasks.push_back([&] { ++quick; });

    std::atomic<bool> returned{false};
    std::thread runner([&] {
        runParallel(std::move(tasks), 2, 45s, clock);
        returned = true;
    });
    // The quick tasks share the other slot and all finish; the call still waits for the hung one.
    while (quick.load() < 5) std::this_thread::yield();
    ASSERT_TRUE(clock.waitSleepers(1));
    EXPECT_FALSE(returned.load());
    clock.advance(44s);
    ASSERT_TRUE(clock.waitSleepers(1));
    EXPECT_FALSE(returned.load());
    clock.advance(1s);
    runner.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(hungDone->load());
    gate.release();
    while (!hungDone->load()) std::this_thread::yield();  // it ran on to its end
    flushLog();
    auto log = readFile(dir.file("run.log"));
    ASSERT_TRUE(log);
    EXPECT_TRUE(contains(*log, "cihaz okuma zaman aşımı (45s) — sonraki turda tekrar denenecek")) << *log;
    closeLog();
}

// Time goes on between the loop's look at the clock and its sleep (a busy machine): the watch
// still ends at the deadline it computed, not that long after it.
TEST(RunParallel, TheWatchEndsAtItsDeadlineWhenTimePassesBeforeTheSleep) {
    ThreadsEnd threadsEnd;
    struct LaggingClock : ManualClock {
        std::atomic<bool> lagOnce{true};
        Steady now() override {
            Steady t = ManualClock::now();
            if (lagOnce.exchange(false)) advance(44s);  // the loop reads t, then 44 s go by
            return t;
        }
    } clock;
    Gate gate;
    auto hungDone = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&gate, hungDone] {
        gate.wait();
        hungDone->store(true);
    });
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        runParallel(std::move(tasks), 1, 45s, clock);
        returned = true;
    });
    ASSERT_TRUE(clock.waitSleepers(1));
    clock.advance(1s);  // 45 s after the task started
    for (int i = 0; i < 2000 && !returned.load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned.load()) << "the watch slept past its deadline";
    clock.advance(100s);  // frees a runner that overslept, so the test ends either way
    runner.join();
    gate.release();
    while (!hungDone->load()) std::this_thread::yield();
}

TEST(RunParallel, AFreedSlotStartsTheNextTaskAtOnce) {
    ThreadsEnd threadsEnd;
    ManualClock clock;
    Gate slow;
    std::atomic<int> ran{0};
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&] { slow.wait(); });
    for (int i = 0; i < 3; ++i) tasks.push_back([&] { ++ran; });
    std::thread runner([&] { runParallel(std::move(tasks), 2, 45s, clock); });
    // No time passes: the second slot serves the three quick tasks one after the other.
    while (ran.load() < 3) std::this_thread::yield();
    slow.release();
    runner.join();
    EXPECT_EQ(ran.load(), 3);
}

// The loop's timers are driven by a manual clock: one test hour passes in milliseconds.
class TimerLoop : public ::testing::Test {
protected:
    ManualClock clock;
    Wakeup stop;
    std::mutex mu;
    std::vector<std::string> fired;
    std::thread loop;

    void start(std::vector<LoopTimer> timers) {
        auto lt = std::make_shared<LoopTimers>(std::move(timers), clock);
        loop = std::thread([this, lt] { lt->run(stop); });
        ASSERT_TRUE(clock.waitSleepers(1));
    }
    LoopTimer record(const std::string& name, std::chrono::nanoseconds period, std::function<void()> extra = nullptr) {
        return {period, [this, name, extra] {
                    {
                        std::lock_guard<std::mutex> l(mu);
                        fired.push_back(name);
                    }
                    if (extra) extra();
                }};
    }
    // Advances in steps, letting the loop settle after each.
    void advance(std::chrono::nanoseconds total, std::chrono::nanoseconds step) {
        for (std::chrono::nanoseconds done{0}; done < total; done += step) {
            clock.advance(step);
            ASSERT_TRUE(clock.waitSleepers(1));
        }
    }
    std::map<std::string, int> counts() {
        std::lock_guard<std::mutex> l(mu);
        std::map<std::string, int> c;
        for (auto& f : fired) ++c[f];
        return c;
    }
    void TearDown() override {
        stop.raise();
        if (loop.joinable()) loop.join();
    }
};

TEST_F(TimerLoop, EachTimerFiresOnItsPeriod) {
    start({record("poll", 15s), record("watch", 15s), record("scan", 15min), record("origin", 6h)});
    advance(14s, 1s);
    EXPECT_TRUE(counts().empty());
    advance(1s, 1s);
    EXPECT_EQ(counts(), (std::map<std::string, int>{{"poll", 1}, {"watch", 1}}));
    advance(15min - 15s, 5s);
    EXPECT_EQ(counts()["poll"], 60);
    EXPECT_EQ(counts()["watch"], 60);
    EXPECT_EQ(counts()["scan"], 1);
    advance(6h - 15min, 5min);
    auto c = counts();
    EXPECT_EQ(c["scan"], 24);
    EXPECT_EQ(c["origin"], 1);
}

TEST_F(TimerLoop, ABusyLoopServesAMissedTimerOnceAndNeverCatchesUp) {
    std::atomic<bool> busyOnce{true};
    // The first poll holds the loop up for 100 s (of manual time) by advancing the clock itself.
    start({record("poll", 15s,
                  [&] {
                      if (busyOnce.exchange(false)) clock.advance(100s);
                  }),
           record("watch", 20s)});
    clock.advance(15s);
    ASSERT_TRUE(clock.waitSleepers(1));
    // Time is now 115 s: the poll fired at 15 s and then once more for all it missed; the other
    // timer once for its five firings at 20..100 s.
    auto c = counts();
    EXPECT_EQ(c["poll"], 2);
    EXPECT_EQ(c["watch"], 1);
    advance(5s, 5s);  // 120 s: both on their own schedule again
    c = counts();
    EXPECT_EQ(c["poll"], 3);
    EXPECT_EQ(c["watch"], 2);
}

TEST_F(TimerLoop, SimultaneousTimersAreServedInRandomOrder) {
    start({record("a", 1s), record("b", 1s)});
    int aFirst = 0;
    for (int i = 0; i < 60; ++i) {
        {
            std::lock_guard<std::mutex> l(mu);
            fired.clear();
        }
        clock.advance(1s);
        ASSERT_TRUE(clock.waitSleepers(1));
        std::lock_guard<std::mutex> l(mu);
        ASSERT_EQ(fired.size(), 2u);
        if (fired[0] == "a") ++aFirst;
    }
    EXPECT_GT(aFirst, 0);
    EXPECT_LT(aFirst, 60);
}
