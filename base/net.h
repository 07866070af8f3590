#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvora {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline deadlineIn(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

struct SockAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    std::string text() const;  // "1.2.3.4:80" or "[::1]:80"
    int family() const { return ss.ss_family; }
    bool sameHost(const SockAddr& other) const;
};

// Resolves a host (name or literal) for a port; IPv4 first when both exist. A name server that
// does not answer by the deadline fails the lookup then ("lookup <host>: i/o timeout").
Result<std::vector<SockAddr>> resolveHost(const std::string& host, int port, int family, Deadline deadline);
namespace detail {
// For tests: called on a name lookup's own thread before it asks the system (a hook that throws
// stands for a fault there). Empty: none.
void setLookupHookForTests(std::function<void(const std::string& host)> hook);
}  // namespace detail
// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, int port);
// The reverse of joinHostPort: host (brackets removed) and port; nullopt without a port in 0..65535.
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view hostPort);

// Takes one line (up to "\n", without it and a "\r" before it) off the front of a read buffer.
std::optional<std::string> takeLine(std::string& buf);
// Takes up to n bytes off the front of a read buffer.
std::string takeBuffered(std::string& buf, size_t n);
// Completes `out` to n bytes with reads into its tail (read: up to max bytes into dst, at least one),
// in time and memory linear in n.
Result<std::string> fillExact(std::string out, size_t n, const std::function<Result<size_t>(char*, size_t)>& read);

// A TCP connection in which every step ends by a deadline.
class TcpConn {
public:
    TcpConn() = default;
    ~TcpConn();
    TcpConn(TcpConn&& o) noexcept;
    TcpConn& operator=(TcpConn&& o) noexcept;
    TcpConn(const TcpConn&) = delete;
    TcpConn& operator=(const TcpConn&) = delete;

    // stop, when given, is asked several times a second while the connection is made; true ends
    // the dial at once ("dial tcp <host:port>: stopped").
    static Result<TcpConn> dial(const std::string& host, int port, std::chrono::milliseconds timeout,
                                const std::function<bool()>& stop = {});

    Status writeAll(std::string_view data, Deadline deadline);
    // Some bytes (at least one), or an error; a closed peer is the error "EOF".
    Result<std::string> readSome(size_t max, Deadline deadline);
    // One line without its "\n" (and a "\r" before it). Bytes after the line stay buffered for
    // the next read, so one connection has one reader. maxLen bounds a line that never ends.
    Result<std::string> readLine(Deadline deadline, size_t maxLen = 64 * 1024);
    // Exactly n bytes (buffered bytes first), in time and memory linear in n.
    Result<std::string> readExact(size_t n, Deadline deadline);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& peer() const { return peer_; }
    // Hands the socket over (for a TLS layer on top); nothing may be buffered yet.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    Status waitFor(short events, Deadline deadline);
    Result<size_t> recvInto(char* dst, size_t max, Deadline deadline);
    int fd_ = -1;
    std::string peer_;
    std::string buf_;
};

// A UDP socket with deadlines on sends and receives.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& o) noexcept;
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds to localPort (0: any free port) on localHost (empty: every address).
    static Result<UdpSocket> bind(int family, int localPort, const std::string& localHost = "");
    Status sendTo(const SockAddr& to, std::string_view data, Deadline deadline);
    struct Datagram {
        std::string data;
        SockAddr from;
    };
    Result<Datagram> recvFrom(Deadline deadline, size_t max = 65536);
    int localPort() const;
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// True for the failure of a step that ran out of time (rather than one the peer or the system caused).
bool isTimeout(const Error& e);

// True when a TCP connection to host:port opens within the time-out.
bool tcpConnectable(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace kelvora
