#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/instance.h"
#include "tests/peers/peers.h"

extern char** environ;

namespace kelvora {
namespace {

// One run of the helper agent, with its standard output read through a pipe.
class Helper {
public:
    Helper(const std::string& dir, const std::string& mode) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<std::string> args = {PLATFORM_HELPER, mode, dir};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, PLATFORM_HELPER, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Helper() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // The next line of output, or "" at its end.
    std::string line() {
        std::string s;
        char c;
        while (::read(out_, &c, 1) == 1) {
            if (c == '\n') return s;
            s += c;
        }
        return s;
    }
    int wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

TEST(SingleInstance, SecondProcessIsRefusedUntilTheFirstEnds) {
    peers::TempDir dir;
    Helper first(dir.path(), "hold");
    ASSERT_EQ(first.line(), "ready");

    EXPECT_EQ(Helper(dir.path(), "acquire").wait(), 1) << "a second agent must see the first";
    Helper second(dir.path(), "hold");
    EXPECT_EQ(second.line(), "busy");
    EXPECT_EQ(second.wait(), 1);

    ::kill(first.pid(), SIGKILL);
    first.wait();
    EXPECT_EQ(Helper(dir.path(), "acquire").wait(), 0) << "the hold ends with the process";
}

TEST(SingleInstance, QuitRequestReachesTheRunningAgent) {
    peers::TempDir dir;
    Helper agent(dir.path(), "hold");
    ASSERT_EQ(agent.line(), "ready");

    struct stat st{};
    ASSERT_EQ(::stat(dir.file("KelvoraDesktopAgentQuit.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner may ask the agent to quit";

    setInstanceDir(dir.path());
    EXPECT_TRUE(signalQuit());
    setInstanceDir("");
    EXPECT_EQ(agent.line(), "quit --quit");
    EXPECT_EQ(agent.wait(), 0);
}

TEST(SingleInstance, QuitFromAnotherProcessAndBySignal) {
    peers::TempDir dir;
    {
        Helper agent(dir.path(), "hold");
        ASSERT_EQ(agent.line(), "ready");
        EXPECT_EQ(Helper(dir.path(), "quit").wait(), 0);
        EXPECT_EQ(agent.line(), "quit --quit");
        EXPECT_EQ(agent.wait(), 0);
    }
    for (int sig : {SIGTERM, SIGINT}) {
        Helper agent(dir.path(), "hold");
        ASSERT_EQ(agent.line(), "ready") << "a stale socket must not stop the next agent from listening";
        ::kill(agent.pid(), sig);
        // The handler hears which signal asked, so the log does not call it a "--quit".
        EXPECT_EQ(agent.line(), sig == SIGTERM ? "quit SIGTERM" : "quit SIGINT") << strsignal(sig);
        EXPECT_EQ(agent.wait(), 0);
    }
}

TEST(SingleInstance, QuitReachesTheAgentWhateverTheFolderPathsLength) {
    peers::TempDir base;
    // Far past the 108 bytes a socket address holds, as a deep configuration folder gives.
    std::string dir = base.path();
    while (dir.size() < 300) dir += "/configuration-folder";
    std::filesystem::create_directories(dir);
    Helper agent(dir, "hold");
    ASSERT_EQ(agent.line(), "ready");
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/KelvoraDesktopAgentQuit.sock").c_str(), &st), 0) << "beside the lock";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Helper(dir, "quit").wait(), 0);
    EXPECT_EQ(agent.line(), "quit --quit");
    EXPECT_EQ(agent.wait(), 0);
}

TEST(SingleInstance, AQuitListenerThatCannotStartIsLogged) {
    peers::TempDir dir;
    // Something that is no socket holds the socket's name.
    std::filesystem::create_directories(dir.file("KelvoraDesktopAgentQuit.sock") + "/x");
    Helper agent(dir.path(), "hold");
    ASSERT_EQ(agent.line(), "ready");
    std::ifstream in(dir.file("run.log"));
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(" kapanma isteği dinlenemiyor (--quit ulaşamaz): " + dir.file("KelvoraDesktopAgentQuit.sock")),
              std::string::npos)
        << log;
    // The signals still end it.
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.line(), "quit SIGTERM");
    EXPECT_EQ(agent.wait(), 0);
}

TEST(SingleInstance, QuitWithNoAgentReportsFalse) {
    peers::TempDir dir;
    setInstanceDir(dir.path());
    EXPECT_FALSE(signalQuit()) << "nothing there";

    // A socket file left by an agent that died.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = dir.file("KelvoraDesktopAgentQuit.sock");
    std::strcpy(a.sun_path, p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    EXPECT_FALSE(signalQuit()) << "stale socket";
    setInstanceDir("");
}

TEST(SingleInstance, FolderChoice) {
    peers::TempDir dir;
    std::string oldRun = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    std::string oldCfg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    setenv("XDG_CONFIG_HOME", dir.file("cfg").c_str(), 1);

    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(instanceDir(), dir.path());
    setenv("XDG_RUNTIME_DIR", dir.file("missing").c_str(), 1);
    EXPECT_EQ(instanceDir(), dir.file("cfg") + "/KelvoraAgent") << "a runtime folder that does not exist";
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(instanceDir(), dir.file("cfg") + "/KelvoraAgent");

    // The configuration folder is made when the lock needs it.
    EXPECT_EQ(Helper("", "acquire").wait(), 0);
    struct stat st{};
    EXPECT_EQ(::stat((dir.file("cfg") + "/KelvoraAgent/KelvoraDesktopAgent.lock").c_str(), &st), 0);

    setInstanceDir(dir.file("override"));
    EXPECT_EQ(instanceDir(), dir.file("override"));
    setInstanceDir("");

    if (oldRun.empty()) unsetenv("XDG_RUNTIME_DIR"); else setenv("XDG_RUNTIME_DIR", oldRun.c_str(), 1);
    if (oldCfg.empty()) unsetenv("XDG_CONFIG_HOME"); else setenv("XDG_CONFIG_HOME", oldCfg.c_str(), 1);
}

}  // namespace
}  // namespace kelvora
