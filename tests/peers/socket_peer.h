#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::peers {

// A socket bound to 127.0.0.N:port for the first N from 2 on where the port is free. For peers
// whose device protocol fixes the port (Flashforge 8899, Ruida 50200), each on its own address.
struct LoopbackBind {
    int fd = -1;
    std::string host;
};
LoopbackBind bindLoopbackFixedPort(int sockType, int port);
// A socket bound to host:port (not yet listening), or -1.
int bindLoopbackAt(int sockType, const std::string& host, int port);
// A UDP socket on 127.0.0.N (any port) whose address differs from every host in `avoid`.
LoopbackBind bindLoopbackOther(int sockType, const std::vector<std::string>& avoid);

// One accepted connection of a TcpPeer, seen from the fake device's side.
class PeerConn {
public:
    explicit PeerConn(int fd) : fd_(fd) {}
    // Waits up to `wait` for bytes; empty when nothing came or the client left.
    std::string readSome(std::chrono::milliseconds wait);
    // Reads up to and including `delim`; false when the client left (or `wait` passed) first.
    bool readUntil(char delim, std::string& out, std::chrono::milliseconds wait);
    // Exactly n bytes; false when the client left first.
    bool readExact(size_t n, std::string& out, std::chrono::milliseconds wait);
    void write(const std::string& data);
    bool closed() const { return closed_; }
    int fd() const { return fd_; }

private:
    bool fill(std::chrono::milliseconds wait);
    int fd_;
    bool closed_ = false;
    std::string buf_;
};

// A TCP listener that runs `handler` for every connection on its own thread. Stopping shuts
// every connection down, so handlers blocked on a read return.
class TcpPeer {
public:
    using Handler = std::function<void(PeerConn&)>;
    // 127.0.0.1 on a free port.
    explicit TcpPeer(Handler handler);
    // 127.0.0.N on a fixed port.
    TcpPeer(int fixedPort, Handler handler);
    // A given IPv4 address and port (inside a test's network namespace).
    TcpPeer(const std::string& host, int port, Handler handler);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::string address() const { return host_ + ":" + std::to_string(port_); }
    int connections() const { return connections_.load(); }
    void stop();

private:
    void start(int fd);
    void acceptLoop();
    Handler handler_;
    int listenFd_ = -1;
    std::string host_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptThread_;
    std::mutex mu_;
    std::vector<int> clientFds_;
    std::vector<std::thread> clientThreads_;
};

}  // namespace kelvora::peers
