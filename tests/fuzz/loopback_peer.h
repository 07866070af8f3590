// A peer on 127.0.0.1 for fuzz targets whose parser reads from a connection: each connection
// gets the current input (after an optional opening of the peer's own), then the peer closes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kelvora::fuzz {

// A listening TCP socket on 127.0.0.1 at a free port (set in port); aborts when none can be made.
inline int listenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    port = ntohs(a.sin_port);
    return fd;
}

class LoopbackPeer {
public:
    // opening: what the peer does with a fresh connection before the input is sent (read the
    // request, answer a handshake); false drops the connection.
    explicit LoopbackPeer(std::function<bool(int fd)> opening = {}) : opening_(std::move(opening)) {
        fd_ = listenOnLoopback(port_);
        std::thread([this] { serve(); }).detach();  // lives as long as the fuzzing process
    }
    int port() const { return port_; }
    void setInput(std::string_view input) {
        std::lock_guard<std::mutex> l(mu_);
        input_.assign(input);
    }

    // Reads until the end of an HTTP head (or 16 KiB); what was read.
    static std::string readHead(int fd) {
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        return head;
    }
    static void sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string input;
            {
                std::lock_guard<std::mutex> l(mu_);
                input = input_;
            }
            if (!opening_ || opening_(c)) sendAll(c, input);
            ::shutdown(c, SHUT_WR);
            // Whatever the client still sends (a Close frame, a command) is read and dropped, so
            // the close is a clean end of stream and not a reset.
            timeval tv{0, 200000};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char sink[512];
            while (::recv(c, sink, sizeof sink, 0) > 0) {
            }
            ::close(c);
        }
    }

    std::function<bool(int)> opening_;
    int fd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::string input_;
};

}  // namespace kelvora::fuzz
