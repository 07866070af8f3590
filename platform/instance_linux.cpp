// Linux stand-ins for the named mutex and the named quit event: an flock on a lock file and an
// owner-only Unix socket beside it. SIGTERM and SIGINT count as quit requests too.
#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fileutil.h"
#include "base/format.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/task.h"

namespace kelvora {
namespace {

constexpr const char* kLockName = "KelvoraDesktopAgent.lock";
constexpr const char* kQuitName = "KelvoraDesktopAgentQuit.sock";

std::mutex dirMu;
std::string dirOverride;

std::atomic<bool> watching{false};
int signalPipe[2] = {-1, -1};

bool isDir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The quit socket's address. A folder whose path is too long for a socket address (108 bytes)
// is reached through an open descriptor of it, so the socket always sits beside the lock and
// the agent and "--quit" always find each other.
class QuitAddress {
public:
    explicit QuitAddress(const std::string& dir) : path_(joinPath(dir, kQuitName)) {
        addr_.sun_family = AF_UNIX;
        std::string name = path_;
        if (name.size() >= sizeof addr_.sun_path) {
            dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dirFd_ < 0) {
                error_ = std::strerror(errno);
                return;
            }
            name = strf("/proc/self/fd/%d/%s", dirFd_, kQuitName);
        }
        std::memcpy(addr_.sun_path, name.data(), name.size());
        ok_ = true;
    }
    ~QuitAddress() {
        if (dirFd_ >= 0) ::close(dirFd_);
    }
    QuitAddress(const QuitAddress&) = delete;
    QuitAddress& operator=(const QuitAddress&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof addr_; }

private:
    std::string path_;
    sockaddr_un addr_{};
    int dirFd_ = -1;
    bool ok_ = false;
    std::string error_;
};

// Only the async-signal-safe write happens here; the watcher does the rest.
void onQuitSignal(int sig) {
    int saved = errno;
    if (signalPipe[1] >= 0) {
        char c = sig == SIGINT ? 'I' : 'T';
        [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
    }
    errno = saved;
}

bool installSignalWatch() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return false;
    }
    struct sigaction sa{};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    return true;
}

Result<int> listenQuitSocket(const std::string& dir) {
    QuitAddress addr(dir);
    if (!addr.ok()) return fail(Error(dir + ": " + addr.error()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error(std::strerror(errno)));
    // A socket left by an agent that died is stale: this process holds the instance now.
    ::unlink(addr.path().c_str());
    if (::bind(fd, addr.addr(), addr.size()) != 0 || ::chmod(addr.path().c_str(), 0600) != 0 ||
        ::listen(fd, 8) != 0) {
        Error e(addr.path() + ": " + std::strerror(errno));
        ::close(fd);
        return fail(e);
    }
    return fd;
}

// A request counts when it comes from this user and carries at least one byte.
bool acceptRequest(int listenFd, bool& fatal) {
    fatal = false;
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        fatal = !(errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE ||
                  errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
        return false;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ok = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (ok) {
        pollfd p{c, POLLIN, 0};
        char b = 0;
        ok = ::poll(&p, 1, 2000) == 1 && ::recv(c, &b, 1, 0) == 1;
    }
    ::close(c);
    return ok;
}

// The name of the signal whose byte waits in the pipe.
std::string signalName(int sigFd) {
    char c = 0;
    while (::read(sigFd, &c, 1) < 0 && errno == EINTR) {
    }
    return c == 'I' ? "SIGINT" : "SIGTERM";
}

void watchLoop(int listenFd, int sigFd, std::function<void(const std::string&)> handler) {
    for (;;) {
        pollfd fds[2];
        int n = 0;
        if (listenFd >= 0) fds[n++] = {listenFd, POLLIN, 0};
        if (sigFd >= 0) fds[n++] = {sigFd, POLLIN, 0};
        if (n == 0) return;
        int r = ::poll(fds, n, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == sigFd) {
                handler(signalName(sigFd));
                return;
            }
            bool fatal = false;
            if (acceptRequest(listenFd, fatal)) {
                handler("--quit");
                return;
            }
            // The listening socket stays open either way, like the event handle.
            if (fatal) listenFd = -1;
        }
    }
}

}  // namespace

std::string instanceDir() {
    {
        std::lock_guard<std::mutex> lock(dirMu);
        if (!dirOverride.empty()) return dirOverride;
    }
    std::string run = userRuntimeDir();
    if (!run.empty() && isDir(run)) return run;
    std::string cfg = userConfigHome();
    return joinPath(cfg.empty() ? "." : cfg, "KelvoraAgent");
}

void setInstanceDir(std::string dir) {
    std::lock_guard<std::mutex> lock(dirMu);
    dirOverride = std::move(dir);
}

bool acquireSingleInstance() {
    std::string dir = instanceDir();
    if (!isDir(dir) && !makeDirs(dir)) return true;
    std::string path = joinPath(dir, kLockName);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return e != EWOULDBLOCK;
    }
    // The descriptor is kept open on purpose: the lock ends with the process.
    return true;
}

bool signalQuit() {
    QuitAddress addr(instanceDir());
    if (!addr.ok()) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, addr.addr(), addr.size()) == 0;
    if (ok) {
        char b = 'q';
        ok = ::send(fd, &b, 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
    return ok;
}

void watchQuitEvent(std::function<void(const std::string& by)> handler) {
    if (watching.exchange(true)) return;
    std::string dir = instanceDir();
    int listenFd = -1;
    Status made = isDir(dir) ? Status{} : makeDirs(dir);
    Result<int> listening = made ? listenQuitSocket(dir) : Result<int>(fail(made.error()));
    if (listening) {
        listenFd = *listening;
    } else {
        // "--quit" cannot reach this agent; SIGTERM and SIGINT still can.
        logf("kapanma isteği dinlenemiyor (--quit ulaşamaz): %v", listening.error());
    }
    int sigFd = installSignalWatch() ? signalPipe[0] : -1;
    if (listenFd < 0 && sigFd < 0) return;
    (void)startDetached("kapanma isteği dinleyicisi", [listenFd, sigFd, handler = std::move(handler)]() mutable {
        watchLoop(listenFd, sigFd, handler);
    });
}

}  // namespace kelvora
