#include "platform/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/log.h"
#include "tests/peers/peers.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openLog(dir.path())); }
    void TearDown() override {
        setThreadStartsFail(false);
        closeLog();
    }
    std::string log() {
        flushLog();
        return readFile(dir.file("run.log")).value_or("");
    }
    peers::TempDir dir;
};

TEST_F(Threads, WhatEscapesAThreadIsLoggedOnceAndTheProcessGoesOn) {
    std::atomic<int> after{0};
    ASSERT_TRUE(startDetached("okuma", [] { throw std::runtime_error("json: kırık belge"); }));
    ASSERT_TRUE(startDetached("sayfa", [] { throw 42; }));
    std::thread joined = guardedThread("tarama", [] { throw std::length_error("too long"); });
    joined.join();
    ASSERT_TRUE(startDetached("sonra", [&] { ++after; }));
    for (int i = 0; i < 500 && (after.load() == 0 || count(log(), "beklenmeyen hata") < 3); ++i)
        std::this_thread::sleep_for(10ms);
    const std::string text = log();
    EXPECT_EQ(count(text, "okuma: beklenmeyen hata: json: kırık belge"), 1u) << text;
    EXPECT_EQ(count(text, "sayfa: beklenmeyen hata (türü bilinmiyor)"), 1u) << text;
    EXPECT_EQ(count(text, "tarama: beklenmeyen hata: too long"), 1u) << text;
    EXPECT_EQ(after.load(), 1) << "threads still start after the failures";

    EXPECT_FALSE(runGuarded("adım", [] { throw std::runtime_error("x"); }));
    EXPECT_TRUE(runGuarded("adım", [] {}));
}

TEST_F(Threads, AStartWithoutAThreadRunsNothingAndSaysSo) {
    setThreadStartsFail(true);
    bool ran = false;
    EXPECT_FALSE(startDetached("kamera tespiti", [&] { ran = true; }));
    EXPECT_THROW(guardedThread("tarama", [&] { ran = true; }), std::system_error);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(contains(log(), "kamera tespiti: görev başlatılamadı: ")) << log();
    setThreadStartsFail(false);
    std::atomic<bool> now{false};
    ASSERT_TRUE(startDetached("kamera tespiti", [&] { now = true; }));
    for (int i = 0; i < 500 && !now; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(now.load());
}

// Work that throws while its threads run (the report building its next read, say) passes the
// group on its way out: the group waits for them instead of dropping a running thread.
TEST_F(Threads, AGroupLeftByAnExceptionWaitsForItsThreads) {
    std::atomic<int> done{0};
    try {
        GuardedThreads group;
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(group.start("tanılama okuması", [&] {
                std::this_thread::sleep_for(50ms);
                ++done;
            }));
        EXPECT_EQ(group.size(), 6u);
        throw std::runtime_error("no memory for the next read");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(done.load(), 6);

    // Without threads to be had, nothing runs and the caller is told.
    GuardedThreads group;
    setThreadStartsFail(true);
    bool ran = false;
    EXPECT_FALSE(group.start("tarama görevi", [&] { ran = true; }));
    setThreadStartsFail(false);
    group.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(group.size(), 0u);
    EXPECT_TRUE(contains(log(), "tarama görevi: görev başlatılamadı: ")) << log();
}

}  // namespace
}  // namespace kelvora
