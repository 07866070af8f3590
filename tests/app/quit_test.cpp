// Quitting the agent while jobs stream from it, in a process of its own: each job ends as its
// cancel ends it before the process exits.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/startup.h"
#include "base/busy.h"
#include "base/fileutil.h"
#include "base/net.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "devices/grbl.h"
#include "devices/marlin.h"
#include "platform/secret_protector.h"
#include "tests/peers/fake_grbl.h"
#include "tests/peers/fake_marlin.h"
#include "tests/peers/peers.h"

extern char** environ;

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Until the process has ended: its exit code, or none after the wait.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// How the probe leaves: its argument, its exit code and the log line that says why.
struct WayOut {
    std::string arg;  // empty: a quit request
    int code;
    std::string why;
};

// Starts the probe on a printer and a machine that stream, asks it to end by SIGTERM the way
// given, and checks that each job ended as its cancel ends it before the process exited.
void endWhileStreaming(const WayOut& way) {
    peers::FakeMarlin marlin({.replyDelay = 2ms});
    // Long moves keep the planner full; a feed hold takes a moment to bring the machine to rest.
    peers::FakeGrbl grbl({.bannerOnConnect = false, .moveTime = std::chrono::hours(1), .holdDecel = 300ms});
    peers::TempDir dir;
    const std::string printer =
        R"({"name": "Ender", "printerId": "p-ender", "agentType": "marlin", "baseUrl": ")" + marlin.address() + "\"}";
    const std::string machine =
        R"({"name": "Router", "machineId": "m-router", "agentType": "grbl", "baseUrl": ")" + grbl.address() + "\"}";
    ASSERT_TRUE(writeFileAtomic(dir.file("agent.json"),
                                R"({"printers": [)" + printer + R"(], "machines": [)" + machine + "]}"));

    std::vector<std::string> argv = {KELVORA_QUIT_PROBE, dir.path()};
    if (!way.arg.empty()) argv.push_back(way.arg);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, KELVORA_QUIT_PROBE, nullptr, nullptr, av.data(), environ), 0);
    struct Reap {
        pid_t pid;
        bool done = false;
        ~Reap() {
            if (done) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    auto log = [&] { return readFile(dir.file("run.log")).value_or(""); };

    // Both jobs run: the printer takes its lines, the machine's planner is full.
    ASSERT_TRUE(marlin.waitLines(20, 60s)) << log();
    ASSERT_TRUE(grbl.waitLines(16, 60s)) << log();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid, 120s), std::optional<int>(way.code)) << log();
    reap.done = true;

    // The printer's heaters and part fan were switched off, after the last line of the job.
    const Lines got = marlin.lines();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(Lines(got.end() - 3, got.end()), (Lines{"M104 S0", "M140 S0", "M107"}));
    EXPECT_LT(got.size(), 20000u);

    // The machine got the feed hold, then the reset; it rests without an alarm (the reset came
    // once the hold had brought it to rest, so it kept its position).
    std::string bytes = grbl.realtime();
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '?'), bytes.end());
    EXPECT_EQ(bytes, "!\x18");
    auto conn = TcpConn::dial("127.0.0.1", grbl.port(), 2s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->writeAll("?", deadlineIn(2s)));
    auto report = conn->readLine(deadlineIn(5s));
    ASSERT_TRUE(report);
    EXPECT_TRUE(startsWith(trimSpace(*report), "<Idle|")) << *report;

    const std::string text = log();
    EXPECT_TRUE(contains(text, way.why)) << text;
    EXPECT_TRUE(contains(text, "kapanış: akışı süren işler durduruluyor: Ender, Router")) << text;
    EXPECT_TRUE(contains(text, "kapanış: Ender işi (job.gcode) durduruldu, ısıtıcılar kapatıldı")) << text;
    EXPECT_TRUE(contains(text, "kapanış: Router işi durduruldu: cancel uygulandı (akış)")) << text;
    EXPECT_EQ(contains(text, "uygulama kapandı"), way.arg.empty()) << text;
}

TEST(AgentQuit, EveryStreamEndsAsItsCancelDoesBeforeTheProcessExits) {
    endWhileStreaming({"", 0, "kapanma isteği alındı (SIGTERM)"});
}

// Qt ends the process when the display goes (a log-out, a display server that died): a printer
// must not be left heating with its job cut, nor a machine in the middle of one.
TEST(AgentQuit, LosingTheDisplayEndsEveryStreamAsAQuitDoes) {
    endWhileStreaming({"display", 1, "ekran bağlantısı koptu, ajan kapanıyor: The X11 connection broke"});
}

// Once a quit has begun no job starts: a start that a command or the person makes while the
// running jobs end would stream into the exit.
TEST(AgentQuit, NoStreamStartsOnceTheQuitHasBegun) {
    peers::FakeMarlin marlin({});
    peers::FakeGrbl grbl({});
    peers::TempDir dir;
    FakeSecretProtector protector{"me"};
    LoadOptions o;
    o.configDir = dir.path();
    o.protector = &protector;
    o.displayLanguage = "tr";
    auto app = loadApp(o);
    ASSERT_TRUE(app);
    ScopeExit startAgain([] { letNewWorkStart(); });
    endStreamsToQuit(*app);

    PrinterSetting printer;
    printer.printerId = "p-late";
    printer.agentType = "marlin";
    printer.baseUrl = marlin.address();
    auto toPrinter = marlinStartStream("late.gcode", "G28\nG1 X10\n", printer);
    ASSERT_FALSE(toPrinter);
    EXPECT_EQ(toPrinter.error().message, kEndingToQuit);
    MachineSetting machine;
    machine.machineId = "m-late";
    machine.agentType = "grbl";
    machine.baseUrl = grbl.address();
    auto toMachine = grblStartStream("late.nc", "G0 X1\n", machine);
    ASSERT_FALSE(toMachine);
    EXPECT_EQ(toMachine.error().message, kEndingToQuit);
    EXPECT_TRUE(marlin.lines().empty());
    EXPECT_TRUE(grbl.lines().empty());
}

}  // namespace
}  // namespace kelvora
