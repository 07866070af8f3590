#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/child_process.h"
#include "platform/spawn_linux.h"

extern char** environ;

namespace kelvora {
namespace {

// Go's texts of system errors are strerror's with a small first letter.
std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// How Go's os.ProcessState names a signal.
std::string signalText(int sig) {
    switch (sig) {
        case SIGKILL:
            return "killed";
        case SIGTERM:
            return "terminated";
        case SIGINT:
            return "interrupt";
        case SIGHUP:
            return "hangup";
        case SIGQUIT:
            return "quit";
        case SIGABRT:
            return "aborted";
        case SIGSEGV:
            return "segmentation fault";
        case SIGBUS:
            return "bus error";
        case SIGFPE:
            return "floating point exception";
        case SIGILL:
            return "illegal instruction";
        case SIGPIPE:
            return "broken pipe";
        default:
            return "signal " + std::to_string(sig);
    }
}

std::optional<Error> endText(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return std::nullopt;
        return Error(strf("exit status %d", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return Error("signal: " + signalText(WTERMSIG(status)));
    return Error("exit status -1");
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

ChildOutcome runChild(const ChildRun& run) {
    using Steady = std::chrono::steady_clock;
    ChildOutcome out;
    auto startFail = [&](const std::string& cause) {
        out.error = Error("fork/exec " + run.program + ": " + cause);
        return out;
    };
    if (run.program.empty() || run.program.find('\0') != std::string::npos) return startFail("invalid argument");
    std::vector<std::string> owned{run.program};
    for (const auto& a : run.args) {
        if (a.find('\0') != std::string::npos) return startFail("invalid argument");
        owned.push_back(a);
    }
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return startFail(errnoText(errno));
    Fd readEnd{p[0]}, writeEnd{p[1]};

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The limit kills the program's session, its process group, as a whole.
    spawnAsOwnSession(attr);
    pid_t pid = -1;
    int rc = run.program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, run.program.c_str(), &fa, &attr, argv.data(), environ)
                 : posix_spawn(&pid, run.program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return startFail(errnoText(rc));
    out.started = true;
    writeEnd.reset();
    ::fcntl(readEnd.fd, F_SETFL, ::fcntl(readEnd.fd, F_GETFL) | O_NONBLOCK);

    TailBuffer tail(run.keepBytes);
    const Steady::time_point deadline = Steady::now() + run.limit;
    bool exited = false, eof = false;
    int status = 0;
    Steady::time_point exitedAt{};
    char buf[16384];
    auto drain = [&] {
        for (;;) {
            ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
            if (n > 0) {
                tail.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) eof = true;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    };
    for (;;) {
        if (!exited) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD)) {
                exited = true;
                exitedAt = Steady::now();
            }
        }
        Steady::time_point now = Steady::now();
        if (!exited && now >= deadline) {
            ::killpg(pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            drain();
            out.timedOut = true;
            out.error = Error("signal: killed");
            out.output = tail.take();
            return out;
        }
        if (exited && (eof || now - exitedAt >= run.drainAfterExit)) break;
        // The wait for the program's end is a look every few milliseconds: its output usually
        // closes when it ends, which wakes the poll at once.
        pollfd pfd{readEnd.fd, POLLIN, 0};
        int waitMs = eof ? 20 : 50;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (!exited && left < waitMs) waitMs = static_cast<int>(left < 1 ? 1 : left);
        if (eof) {
            ::usleep(static_cast<useconds_t>(waitMs) * 1000);
            continue;
        }
        int pr = ::poll(&pfd, 1, waitMs);
        if (pr > 0) drain();
    }
    drain();
    out.error = endText(status);
    out.output = tail.take();
    return out;
}

}  // namespace kelvora
