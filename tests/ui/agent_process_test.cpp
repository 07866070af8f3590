// The real kelvora-agent started as separate processes, each with its own home and XDG folders,
// inside a network namespace of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/token_store.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/secret_protector.h"
#include "tests/peers/peers.h"

extern char** environ;

namespace kelvora {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 60s;  // generous: sanitizer builds start slowly on a busy machine

// One user's session: a home, its XDG folders and the agent's files in them.
class Session {
public:
    Session() {
        makeDirs(home());
        makeDirs(runtime(), 0700);
        ::chmod(runtime().c_str(), 0700);
    }
    std::string home() const { return root.file("home"); }
    std::string runtime() const { return root.file("run"); }
    std::string cfgDir() const { return home() + "/.config/KelvoraAgent"; }
    std::string cfgFile() const { return cfgDir() + "/agent.json"; }
    std::string logFile() const { return cfgDir() + "/run.log"; }
    std::string autostartFile() const { return home() + "/.config/autostart/KelvoraAgent.desktop"; }
    std::string keyFile() const { return home() + "/.local/share/KelvoraAgent-keys/secret.key"; }
    std::string log() const { return readFile(logFile()).value_or(""); }
    size_t count(const std::string& line) const {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(line); at != std::string::npos; at = l.find(line, at + 1)) ++n;
        return n;
    }
    // Waits until the log holds the line n times.
    bool waitFor(const std::string& line, size_t n = 1) const {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < until) {
            if (count(line) >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::vector<std::string> env(const std::string& platform = "offscreen") const {
        std::vector<std::string> e = {"HOME=" + home(), "XDG_CONFIG_HOME=" + home() + "/.config",
                                      "XDG_DATA_HOME=" + home() + "/.local/share", "XDG_RUNTIME_DIR=" + runtime(),
                                      "QT_QPA_PLATFORM=" + platform, "LANG=C.UTF-8"};
        if (!display.empty()) e.push_back("DISPLAY=" + display);
        for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) e.push_back(std::string(keep) + "=" + v);
        return e;
    }

    peers::TempDir root;
    std::string display;  // the X display of the session, for the xcb platform
};

// A virtual X display (Xvfb), the one a desktop session would give, on the first free display
// number; inside the test's network namespace its abstract socket is seen by nothing else.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (pid_ > 0 && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[16];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
    }
    ~VirtualDisplay() { kill(); }
    // Empty when the display did not start.
    const std::string& name() const { return name_; }
    // The display server goes away at once, as at the end of a desktop session.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// One run of the agent.
class Agent {
public:
    Agent(const Session& s, std::vector<std::string> args, const std::string& platform = "offscreen") {
        std::vector<std::string> argv = {KELVORA_AGENT};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        auto envs = s.env(platform);
        std::vector<char*> ev;
        for (auto& e : envs) ev.push_back(e.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, s.home().c_str());
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, KELVORA_AGENT, &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Agent() {
        if (pid_ > 0 && !code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit code, or none when the agent still runs after the wait.
    std::optional<int> wait(std::chrono::milliseconds limit = kPatience) {
        if (code_) return code_;
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return code_;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

const char* kLoopStarts = "olay döngüsü başlıyor";
const char* kClosed = "uygulama kapandı";

class AgentProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!peers::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace: " << why;
    }
    Session s;
};

TEST_F(AgentProcess, SecondInstanceExitsZeroAndTheFirstRunsOn) {
    Agent first(s, {"--tray"});
    ASSERT_TRUE(s.waitFor(kLoopStarts));
    {
        Agent second(s, {});
        EXPECT_EQ(second.wait(), 0);
    }
    EXPECT_EQ(s.count("ajan zaten çalışıyor — ikinci kopya kapanıyor"), 1u);
    EXPECT_EQ(s.count("sürüm 2026-12-11.2 pid="), 1u) << "the second process loads nothing";
    EXPECT_FALSE(first.wait(200ms)) << "the running agent goes on";
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(s.count("kapanma isteği alındı (SIGTERM)"), 1u) << s.log();
    EXPECT_EQ(s.count("kapanma isteği alındı (--quit)"), 0u) << "a signal is no --quit request";
}

TEST_F(AgentProcess, QuitReachesTheRunningAgent) {
    Agent running(s, {});
    ASSERT_TRUE(s.waitFor(kLoopStarts));
    {
        Agent quit(s, {"--quit", "--tray"});
        EXPECT_EQ(quit.wait(), 0);
    }
    EXPECT_EQ(running.wait(), 0);
    std::string log = s.log();
    EXPECT_NE(log.find("--quit: çalışan ajana kapanma isteği gönderildi"), std::string::npos) << log;
    EXPECT_NE(log.find("kapanma isteği alındı (--quit)"), std::string::npos) << log;
    EXPECT_NE(log.find(kClosed), std::string::npos) << log;
    EXPECT_EQ(s.count("sürüm 2026-12-11.2 pid="), 1u) << "--quit wins over --tray and starts nothing";
}

TEST_F(AgentProcess, QuitWithNoAgentRunningCreatesNothing) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--quit"}, {"--tray", "--quit"}}) {
        Agent quit(s, args);
        EXPECT_EQ(quit.wait(), 0);
    }
    std::vector<std::string> made;
    for (auto& e : std::filesystem::recursive_directory_iterator(s.root.path())) made.push_back(e.path().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{s.home(), s.runtime()}));
}

// The offscreen platform has no system tray: a hidden window could never be reached again, so
// even "--tray" and "--hidden" show it, and the missing tray is logged once.
TEST_F(AgentProcess, WithoutATrayNoSwitchHidesTheWindow) {
    const std::vector<std::vector<std::string>> cases = {{}, {"--tray"}, {"--hidden"}, {"--tray=1"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::filesystem::remove(s.logFile());
        Agent a(s, args);
        ASSERT_TRUE(s.waitFor(kLoopStarts));
        EXPECT_EQ(s.count("pencere gizli başlatıldı (tepsi)"), 0u);
        EXPECT_EQ(s.count("TRAY HATASI: sistem tepsisi yok"), 1u) << s.log();
        EXPECT_EQ(s.count("sistem tepsisi yok"), 1u) << s.log();
        a.signal(SIGTERM);  // SIGTERM asks to quit like the quit request
        EXPECT_EQ(a.wait(), 0);
    }
}

TEST_F(AgentProcess, WindowFailureExitsOneBeforeTrayAndLoops) {
    Agent a(s, {}, "kelvora-no-such-platform");
    EXPECT_EQ(a.wait(), 1);
    std::string log = s.log();
    EXPECT_NE(log.find("PENCERE HATASI: "), std::string::npos) << log;
    EXPECT_EQ(log.find("pencere hazır"), std::string::npos) << log;
    EXPECT_EQ(log.find("tray hazır"), std::string::npos) << log;
    EXPECT_EQ(log.find(kLoopStarts), std::string::npos) << log;
    EXPECT_FALSE(fileExists(s.autostartFile()));
}

// Qt's display plugin ends the process with exit(1) when the display goes away; the agent says
// why in its log and leaves through its own way out (the log flushed, no static destructors).
TEST_F(AgentProcess, LosingTheDisplayIsLoggedAndEndsWithCodeOne) {
    VirtualDisplay x;
    ASSERT_FALSE(x.name().empty()) << "Xvfb did not start (package xvfb)";
    s.display = x.name();
    Agent a(s, {"--tray"}, "xcb");
    ASSERT_TRUE(s.waitFor(kLoopStarts)) << s.log();
    x.kill();
    EXPECT_EQ(a.wait(), 1);
    std::string log = s.log();
    EXPECT_NE(log.find("ekran bağlantısı koptu, ajan kapanıyor: The X11 connection broke"), std::string::npos) << log;
    EXPECT_EQ(log.find(kClosed), std::string::npos) << log;
}

TEST_F(AgentProcess, ConfigurationSurvivesStartsAndForeignTokensStayUntouched) {
    // A plain workspace key from an older file: read, and the file is not rewritten by a start.
    ASSERT_TRUE(makeDirs(s.cfgDir()));
    const std::string plain = R"({"server": "https://ws.panel.example", "key": "ws_plain", "autoStart": false})";
    ASSERT_TRUE(writeFileAtomic(s.cfgFile(), plain));
    {
        Agent a(s, {"--tray"});
        ASSERT_TRUE(s.waitFor(kLoopStarts));
        a.signal(SIGTERM);
        EXPECT_EQ(a.wait(), 0);
    }
    EXPECT_NE(s.log().find("ajan anahtarı kayıtlı"), std::string::npos);
    EXPECT_NE(s.log().find("eski ajan anahtarı kullanılıyor"), std::string::npos);
    EXPECT_EQ(readFile(s.cfgFile()).value_or(""), plain) << "nothing is saved on the way in or out";
    EXPECT_FALSE(fileExists(s.autostartFile())) << "autostart off leaves the entry alone";

    // The key in this user's stored form, then another user's device token.
    FileKeyProtector mine(s.keyFile());
    FileKeyProtector theirs(s.root.file("elsewhere/secret.key"));
    auto storedKey = encodeDeviceToken(mine, "ws_protected");
    auto foreignToken = encodeDeviceToken(theirs, "dt_foreign");
    ASSERT_TRUE(storedKey && foreignToken);
    const std::string stored = "{\"key\": \"" + *storedKey + "\", \"deviceToken\": \"" + *foreignToken + "\"}";
    ASSERT_TRUE(writeFileAtomic(s.cfgFile(), stored));
    std::filesystem::remove(s.logFile());
    {
        Agent a(s, {"--tray"});
        ASSERT_TRUE(s.waitFor(kLoopStarts));
        a.signal(SIGINT);
        EXPECT_EQ(a.wait(), 0);
    }
    std::string log = s.log();
    EXPECT_NE(log.find("cihaz belirteci çözülemedi (yeniden eşleştirin): "), std::string::npos) << log;
    EXPECT_NE(log.find("ajan anahtarı kayıtlı"), std::string::npos) << "the stored key was read: " << log;
    EXPECT_NE(log.find("eski ajan anahtarı kullanılıyor"), std::string::npos) << "not paired: " << log;
    EXPECT_EQ(log.find("ws_protected"), std::string::npos);
    EXPECT_EQ(readFile(s.cfgFile()).value_or(""), stored);
    EXPECT_TRUE(fileExists(s.autostartFile())) << "autostart is on when absent";
}

}  // namespace
}  // namespace kelvora
