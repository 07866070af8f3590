#include "tests/peers/socket_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/poll_timeout.h"

namespace kelvora::peers {

int bindLoopbackAt(int sockType, const std::string& host, int port) {
    int fd = ::socket(AF_INET, sockType | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (sockType == SOCK_STREAM) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

LoopbackBind bindLoopbackFixedPort(int sockType, int port) {
    // Start at a spot derived from the process id so parallel test processes rarely collide.
    int start = static_cast<int>(::getpid() % 200);
    for (int i = 0; i < 250; ++i) {
        int n = 2 + (start + i) % 250;
        std::string host = "127.0.0." + std::to_string(n);
        int fd = bindLoopbackAt(sockType, host, port);
        if (fd >= 0) return {fd, host};
    }
    throw std::runtime_error("no free loopback address for port " + std::to_string(port));
}

LoopbackBind bindLoopbackOther(int sockType, const std::vector<std::string>& avoid) {
    int start = static_cast<int>(::getpid() % 200) + 17;
    for (int i = 0; i < 250; ++i) {
        int n = 2 + (start + i) % 250;
        std::string host = "127.0.0." + std::to_string(n);
        if (std::find(avoid.begin(), avoid.end(), host) != avoid.end()) continue;
        int fd = bindLoopbackAt(sockType, host, 0);
        if (fd >= 0) return {fd, host};
    }
    throw std::runtime_error("no loopback address left");
}

bool PeerConn::fill(std::chrono::milliseconds wait) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
}

std::string PeerConn::readSome(std::chrono::milliseconds wait) {
    if (buf_.empty()) fill(wait);
    std::string out;
    out.swap(buf_);
    return out;
}

bool PeerConn::readUntil(char delim, std::string& out, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto pos = buf_.find(delim);
        if (pos != std::string::npos) {
            out = buf_.substr(0, pos + 1);
            buf_.erase(0, pos + 1);
            return true;
        }
        if (!fill(std::chrono::milliseconds(pollTimeoutMs(end))) && (closed_ || pollTimeoutMs(end) == 0)) return false;
    }
}

bool PeerConn::readExact(size_t n, std::string& out, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (buf_.size() < n) {
        if (!fill(std::chrono::milliseconds(pollTimeoutMs(end))) && (closed_ || pollTimeoutMs(end) == 0)) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
}

void PeerConn::write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            closed_ = true;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

TcpPeer::TcpPeer(Handler handler) : handler_(std::move(handler)) {
    int fd = bindLoopbackAt(SOCK_STREAM, "127.0.0.1", 0);
    if (fd < 0) throw std::runtime_error("bind 127.0.0.1 failed");
    host_ = "127.0.0.1";
    start(fd);
}

TcpPeer::TcpPeer(int fixedPort, Handler handler) : handler_(std::move(handler)) {
    auto b = bindLoopbackFixedPort(SOCK_STREAM, fixedPort);
    host_ = b.host;
    start(b.fd);
}

TcpPeer::TcpPeer(const std::string& host, int port, Handler handler) : handler_(std::move(handler)) {
    int fd = bindLoopbackAt(SOCK_STREAM, host, port);
    if (fd < 0) throw std::runtime_error("bind " + host + " failed");
    host_ = host;
    start(fd);
}

void TcpPeer::start(int fd) {
    listenFd_ = fd;
    ::listen(fd, 16);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void TcpPeer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        connections_++;
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
            ::close(c);
            break;
        }
        clientFds_.push_back(c);
        clientThreads_.emplace_back([this, c] {
            PeerConn conn(c);
            handler_(conn);
            ::shutdown(c, SHUT_RDWR);
        });
    }
}

void TcpPeer::stop() {
    if (stopping_.exchange(true)) return;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(clientThreads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : clientFds_) ::close(fd);
    clientFds_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

TcpPeer::~TcpPeer() { stop(); }

}  // namespace kelvora::peers
