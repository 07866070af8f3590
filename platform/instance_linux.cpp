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
#include "platform/paths.h"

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

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Only the async-signal-safe write happens here; the watcher does the rest.
void onQuitSignal(int) {
    int saved = errno;
    if (signalPipe[1] >= 0) {
        char c = 's';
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

int listenQuitSocket(const std::string& path) {
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A socket left by an agent that died is stale: this process holds the instance now.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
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

void watchLoop(int listenFd, int sigFd, std::function<void()> handler) {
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
                handler();
                return;
            }
            bool fatal = false;
            if (acceptRequest(listenFd, fatal)) {
                handler();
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
    sockaddr_un addr;
    if (!fillAddress(joinPath(instanceDir(), kQuitName), addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        char b = 'q';
        ok = ::send(fd, &b, 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
    return ok;
}

void watchQuitEvent(std::function<void()> handler) {
    if (watching.exchange(true)) return;
    std::string dir = instanceDir();
    int listenFd = -1;
    if (isDir(dir) || makeDirs(dir)) listenFd = listenQuitSocket(joinPath(dir, kQuitName));
    int sigFd = installSignalWatch() ? signalPipe[0] : -1;
    if (listenFd < 0 && sigFd < 0) return;
    std::thread(watchLoop, listenFd, sigFd, std::move(handler)).detach();
}

}  // namespace kelvora
