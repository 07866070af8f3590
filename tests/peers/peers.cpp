#include "tests/peers/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace kelvora::peers {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << "#!/bin/sh\n" << body;
        if (!f) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), 0755);
    return path;
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit l{};
    if (::getrlimit(RLIMIT_FSIZE, &l) != 0) throw std::runtime_error("getrlimit failed");
    before_ = l.rlim_cur;
    l.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &l) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    rlimit l{};
    ::getrlimit(RLIMIT_FSIZE, &l);
    l.rlim_cur = before_;
    ::setrlimit(RLIMIT_FSIZE, &l);
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

std::string nodeProgram() {
    if (::access(KELVORA_NODE_RUNTIME, X_OK) == 0) return KELVORA_NODE_RUNTIME;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(at, end - at);
        at = end + 1;
        if (dir.empty()) continue;
        const std::string node = dir + "/node";
        if (::access(node.c_str(), X_OK) == 0) return node;
    }
    return ::access("/usr/bin/nodejs", X_OK) == 0 ? "/usr/bin/nodejs" : "";
}

namespace {

bool writeProcFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Without root: a user namespace of our own, made with the namespaces of `flags` (named `what`),
// in which this user is root and may use them (where the kernel allows unprivileged user
// namespaces). The process must have one thread.
bool enterOwnUserNamespace(int flags, const char* what, std::string* why) {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | flags) != 0) {
        if (why) *why += std::string("; unshare(CLONE_NEWUSER | ") + what + "): " + std::strerror(errno);
        return false;
    }
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        if (why) *why += std::string("; user namespace map: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool enterOwnNetworkNamespace(std::string* why) {
    if (::unshare(CLONE_NEWNET) != 0) {
        if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        if (errno != EPERM || !enterOwnUserNamespace(CLONE_NEWNET, "CLONE_NEWNET", why)) return false;
        if (why) why->clear();
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (up) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!up) {
        if (why) *why = "loopback could not be brought up";
        return false;
    }
    // Multicast (DNS-SD, WS-Discovery) goes to loopback; without iproute2 it simply has no route.
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
        if (::access(ip, X_OK) != 0) continue;
        const char* argv[] = {ip, "route", "add", "224.0.0.0/4", "dev", "lo", nullptr};
        pid_t pid;
        if (posix_spawn(&pid, ip, nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
        break;
    }
    return true;
}

bool mayListenOnPrivilegedPorts(std::string* why) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why) *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(80);
    // The kernel checks the right to a port under 1024 before whether it is taken.
    const bool allowed = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EADDRINUSE;
    const int err = errno;
    ::close(fd);
    if (!allowed && why) *why = std::string("listening on port 80: ") + std::strerror(err);
    return allowed;
}

bool enterNamespaceForPrivilegedPorts(std::string* why) {
    std::string reason;
    if (enterOwnNetworkNamespace(&reason)) return true;
    std::string refused;
    if (mayListenOnPrivilegedPorts(&refused)) return true;
    if (why)
        *why =
            "the peer listens on a port under 1024 as its device does, which needs root or a network namespace of "
            "the test's own, and neither is here (" +
            refused + "; " + reason + ")";
    return false;
}

std::string privateRootFailure(int err) {
    std::string text = std::string("/ cannot be made private in a new mount namespace: ") + std::strerror(err);
    if (err == EINVAL) text += " (it is not a mount point here, as in a chroot)";
    return text;
}

bool enterOwnMountNamespace(std::string* why) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const int err = errno;
        std::string reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(err);
        if (err != EPERM || !enterOwnUserNamespace(CLONE_NEWNS, "CLONE_NEWNS", &reason)) {
            if (why) *why = reason;
            return false;
        }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (why) *why = privateRootFailure(errno);
        return false;
    }
    return true;
}

bool mountSmallDisk(const std::string& dir, uint64_t bytes, std::string* why) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why) *why = "mkdir " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        if (why) *why = std::string("mount tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void unmountSmallDisk(const std::string& dir) { ::umount2(dir.c_str(), MNT_DETACH); }

bool mayMakePrivateMountNamespace(std::string* why) {
    // In a child, so that this process keeps its own namespace; the child makes system calls only.
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (why) *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(100);
        ::_exit(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno & 0x7f);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0) return true;
    if (why)
        *why = code == 100 ? "unshare(CLONE_NEWNS) was refused"
               : code > 0  ? privateRootFailure(code)
                           : "the probe died";
    return false;
}

namespace {

// Runs fn in a forked child: the child has one thread, so that without root it may make a user
// namespace. `prepare` runs first in the child and returns why it could not make its namespaces
// (empty when it did).
int runInChild(const std::function<std::string()>& prepare, const std::function<int()>& fn, std::chrono::seconds limit,
               std::string* why) {
    int report[2];
    if (::pipe(report) != 0) {
        if (why) *why = "pipe failed";
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        if (why) *why = "fork failed";
        return -1;
    }
    if (pid == 0) {
        ::close(report[0]);
        const std::string reason = prepare();
        if (!reason.empty()) {
            // 100: the namespaces could not be made (the reason goes up the pipe).
            (void)!::write(report[1], reason.data(), reason.size());
            ::_exit(100);
        }
        ::close(report[1]);
        ::_exit(fn());
    }
    ::close(report[1]);
    std::string reason;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(report[0]);
            return -2;
        }
        ::usleep(20000);
    }
    char buf[256];
    ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n > 0) reason.assign(buf, static_cast<size_t>(n));
    ::close(report[0]);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 100 && !reason.empty()) {
        if (why) *why = reason;
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

std::string silentResolver() {
    // Without root, the mount namespace comes with a user namespace; the network namespace below is
    // then made inside it.
    std::string reason;
    if (!enterOwnMountNamespace(&reason)) return reason;
    if (!enterOwnNetworkNamespace(&reason)) return reason;
    char conf[] = "/tmp/kelvora-resolv-XXXXXX";
    int cfd = ::mkstemp(conf);
    if (cfd < 0) return "mkstemp failed";
    const std::string text = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    (void)!::write(cfd, text.data(), text.size());
    ::close(cfd);
    bool mounted = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(conf);  // the mount keeps the file
    if (!mounted) return std::string("mount resolv.conf: ") + std::strerror(errno);
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(53);
    // Questions are taken (so no "port unreachable" ends the wait) and never answered.
    if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "bind udp 53 failed";
    if (tcp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp, 16) != 0)
        return "bind tcp 53 failed";
    return "";
}

}  // namespace

int runUnderSilentResolver(const std::function<int()>& fn, std::chrono::seconds limit, std::string* why) {
    return runInChild(silentResolver, fn, limit, why);
}

int runInOwnNetworkNamespace(const std::function<int()>& fn, std::chrono::seconds limit, std::string* why) {
    return runInChild(
        [] {
            std::string reason;
            if (!enterOwnNetworkNamespace(&reason))
                return reason.empty() ? std::string("no network namespace") : reason;
            return std::string();
        },
        fn, limit, why);
}

namespace {

// Runs fn through `run` (which starts the child), with a pipe that brings up what fn wrote.
int runSaying(const std::function<int(const std::function<int()>&)>& run, const std::function<int(std::string&)>& fn,
              std::string* said, std::string* why) {
    int out[2];
    if (::pipe(out) != 0) {
        if (why) *why = "pipe failed";
        return -1;
    }
    const int status = run([&] {
        ::close(out[0]);
        std::string text;
        const int rc = fn(text);
        // Written whole into the pipe's buffer before the child ends: the parent reads after.
        if (text.size() > 60000) text.resize(60000);
        (void)!::write(out[1], text.data(), text.size());
        return rc;
    });
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    if (said) *said = std::move(text);
    return status;
}

}  // namespace

int runInOwnNetworkNamespaceSaying(const std::function<int(std::string&)>& fn, std::chrono::seconds limit,
                                   std::string* said, std::string* why) {
    return runSaying([&](const std::function<int()>& child) { return runInOwnNetworkNamespace(child, limit, why); }, fn,
                     said, why);
}

int runInChildSaying(const std::function<int(std::string&)>& fn, std::chrono::seconds limit, std::string* said) {
    return runSaying(
        [&](const std::function<int()>& child) {
            return runInChild([] { return std::string(); }, child, limit, nullptr);
        },
        fn, said, nullptr);
}

}  // namespace kelvora::peers
