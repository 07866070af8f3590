#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/fileutil.h"
#include "base/strings.h"
#include "tests/peers/peers.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// A process that is gone, or a zombie waiting for its parent, no longer runs.
bool running(pid_t pid) {
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

pid_t pidFrom(const std::string& file) {
    for (int i = 0; i < 500; ++i) {
        auto text = readFile(file);
        if (text && !trimSpace(*text).empty()) return static_cast<pid_t>(std::stol(trimSpace(*text)));
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

TEST(ChildProcess, ArgumentsArriveUnchangedAndNothingIsReadFromTheAgent) {
    peers::TempDir dir;
    // Every argument on a line of its own, and what the program's standard input is.
    std::string prog = peers::writeScript(dir, "args", R"(for a in "$@"; do printf '[%s]\n' "$a"; done
readlink /proc/self/fd/0
cat
)");
    ChildRun run{.program = prog, .args = {"two words", "a;b", "$(touch x)", "'q'", "-o", "", "*"}};
    ChildOutcome got = runChild(run);
    EXPECT_TRUE(got.started);
    EXPECT_TRUE(got.ok()) << got.error->message;
    EXPECT_EQ(got.output, "[two words]\n[a;b]\n[$(touch x)]\n['q']\n[-o]\n[]\n[*]\n/dev/null\n");
    EXPECT_FALSE(fileExists(dir.file("x")));
}

TEST(ChildProcess, BothStreamsInOneOrderAndHowTheRunEnded) {
    peers::TempDir dir;
    struct Case {
        const char* body;
        const char* output;
        const char* error;  // "" for a clean end
    } cases[] = {
        {"echo a; echo b >&2; echo c\n", "a\nb\nc\n", ""},
        {"echo fail >&2; exit 3\n", "fail\n", "exit status 3"},
        {"kill -9 $$\n", "", "signal: killed"},
        {"kill -TERM $$\n", "", "signal: terminated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ChildOutcome got = runChild({.program = peers::writeScript(dir, "p", c.body)});
        EXPECT_TRUE(got.started);
        EXPECT_FALSE(got.timedOut);
        EXPECT_EQ(got.output, c.output);
        EXPECT_EQ(got.error ? got.error->message : "", c.error);
    }
}

TEST(ChildProcess, AProgramThatCannotStartSaysWhy) {
    peers::TempDir dir;
    ChildOutcome missing = runChild({.program = dir.file("nothing")});
    EXPECT_FALSE(missing.started);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->message, "fork/exec " + dir.file("nothing") + ": no such file or directory");

    std::ofstream(dir.file("plain")) << "not a program\n";
    ChildOutcome notExecutable = runChild({.program = dir.file("plain")});
    EXPECT_FALSE(notExecutable.started);
    ASSERT_TRUE(notExecutable.error);
    EXPECT_EQ(notExecutable.error->message, "fork/exec " + dir.file("plain") + ": permission denied");
}

TEST(ChildProcess, OnlyTheEndOfALongOutputIsKept) {
    peers::TempDir dir;
    // 2 MB of numbered lines, then a last line: the kept end is exactly the output's end.
    std::string prog = peers::writeScript(dir, "long", "seq 1 300000; echo last-line\n");
    ChildOutcome got = runChild({.program = prog, .keepBytes = 800});
    ASSERT_TRUE(got.ok());
    std::string all;
    for (int i = 1; i <= 300000; ++i) all += std::to_string(i) + "\n";
    all += "last-line\n";
    EXPECT_EQ(got.output, all.substr(all.size() - 800));

    TailBuffer t(5);
    t.append("abc", 3);
    t.append("defgh", 5);
    t.append("i", 1);
    EXPECT_EQ(t.take(), "efghi");
}

TEST(ChildProcess, TheLimitKillsTheWholeProcessGroup) {
    peers::TempDir dir;
    // The program and a helper it started both sleep far past the limit.
    std::string prog =
        peers::writeScript(dir, "hang", "echo started\nsleep 300 &\necho $! > " + dir.file("helper") + "\nsleep 300\n");
    auto t0 = std::chrono::steady_clock::now();
    ChildOutcome got = runChild({.program = prog, .limit = 1s});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s);
    EXPECT_TRUE(got.started);
    EXPECT_TRUE(got.timedOut);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "signal: killed");
    EXPECT_EQ(got.output, "started\n");
    pid_t helper = pidFrom(dir.file("helper"));
    ASSERT_GT(helper, 0);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = !running(helper);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the helper outlived the limit";
    if (!gone) ::kill(helper, SIGKILL);
}

TEST(ChildProcess, AHelperThatKeepsTheOutputOpenDoesNotHoldTheRun) {
    peers::TempDir dir;
    // The program ends at once; the helper it leaves behind holds the pipe for minutes.
    std::string prog =
        peers::writeScript(dir, "leave", "sleep 300 &\necho $! > " + dir.file("helper") + "\necho done\nexit 0\n");
    ChildOutcome got = runChild({.program = prog, .limit = 600s, .drainAfterExit = 200ms});
    pid_t helper = pidFrom(dir.file("helper"));
    if (helper > 0) ::kill(helper, SIGKILL);
    EXPECT_TRUE(got.ok());
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.output, "done\n");
}

}  // namespace
}  // namespace kelvora
