#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"

using namespace kelvora;
using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeOnlyWhenAdvancedOrWoken) {
    ManualClock clock;
    Wakeup wake;
    std::atomic<int> state{0};
    std::thread t([&] {
        bool timedOut = clock.sleepFor(10s, wake);
        state = timedOut ? 1 : 2;
        timedOut = clock.sleepFor(10s, wake);  // already raised: returns at once
        state = timedOut ? 3 : 4;
    });
    ASSERT_TRUE(clock.waitSleepers(1));
    clock.advance(9s);
    ASSERT_TRUE(clock.waitSleepers(1));  // still pending: 1 s to go
    EXPECT_EQ(state.load(), 0);
    wake.raise();
    t.join();
    EXPECT_EQ(state.load(), 4);

    wake.reset();
    std::thread u([&] { state = clock.sleepFor(5s, wake) ? 5 : 6; });
    ASSERT_TRUE(clock.waitSleepers(1));
    clock.advance(5s);
    u.join();
    EXPECT_EQ(state.load(), 5);
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ManualClock, WaitSleepersCountsOnlyFutureDeadlines) {
    ManualClock clock;
    std::atomic<int> laps{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop) {
            clock.sleepFor(1s);
            ++laps;
        }
    });
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(clock.waitSleepers(1));
        clock.advance(1s);
        ASSERT_TRUE(clock.waitSleepers(1));
        EXPECT_EQ(laps.load(), i);
    }
    stop = true;
    clock.advance(1s);
    t.join();
    EXPECT_FALSE(clock.waitSleepers(1, 10ms));
}

// A raise() that found a sleeper on a manual clock may still be poking that clock when the sleeper
// has already left (it saw the flag at once) and the clock's owner has let the clock go: the
// clock must not be touched once its sleeper is back.
TEST(ManualClock, ARaiseNeverPokesAClockWhoseSleeperHasLeft) {
    for (int i = 0; i < 2000; ++i) {
        auto clock = std::make_unique<ManualClock>();
        auto wake = std::make_shared<Wakeup>();
        std::atomic<int> ready{0};
        std::vector<std::thread> raisers;
        for (int r = 0; r < 3; ++r) {
            raisers.emplace_back([&ready, wake] {
                ++ready;
                while (ready.load() < 4) std::this_thread::yield();
                wake->raise();
            });
        }
        std::thread sleeper([&] {
            ++ready;
            while (ready.load() < 4) std::this_thread::yield();
            (void)clock->sleepFor(1h, *wake);
        });
        sleeper.join();
        clock.reset();  // the sleeper is back: its owner lets the clock go
        for (auto& t : raisers) t.join();
    }
}

TEST(SystemClock, WakeupEndsARealSleep) {
    Wakeup wake;
    std::thread t([&] { wake.raise(); });
    EXPECT_FALSE(systemClock().sleepFor(60s, wake));
    t.join();
    wake.reset();
    EXPECT_TRUE(systemClock().sleepFor(1ms, wake));
}
