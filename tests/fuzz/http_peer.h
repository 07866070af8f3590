// An HTTP/1.1 peer on 127.0.0.1 for fuzz targets whose parser reads a device's replies through
// the agent's own HTTP client. The input holds the replies one after another, each ended by a
// line "----"; the n-th request of a run (one connection each, as the device requests make them)
// gets the n-th reply, and one beyond the last gets an empty 200.
//
// A reply is its body, answered with status 200, unless it begins with a status line of three
// digits: then header lines follow up to an empty line, and the body after it. The peer frames the
// body itself (Content-Length, Connection: close) and sends no Location, so a reply never sends the
// client anywhere but here. A raw peer sends each reply as it stands instead, status line and
// framing included, for the targets that read the HTTP framing itself. With KELVORA_FUZZ_TRACE
// set, each request and the status line of its reply go to standard error.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fuzz/input_parts.h"
#include "tests/fuzz/loopback_peer.h"

namespace kelvora::fuzz {

class HttpPeer {
public:
    explicit HttpPeer(bool raw = false) : raw_(raw) {
        fd_ = listenOnLoopback(port_);
        std::thread([this] { serve(); }).detach();  // lives as long as the fuzzing process
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    // The replies of the next run; the request count starts again.
    void setInput(std::string_view input) {
        std::vector<std::string> replies;
        for (std::string_view part : inputParts(input)) replies.emplace_back(part);
        std::lock_guard<std::mutex> l(mu_);
        replies_ = std::move(replies);
        next_ = 0;
        requests_.clear();
    }
    // The request lines ("GET /api/job") the peer saw in this run.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }

private:
    // The reply as sent: the framed form of a reply, or the raw one.
    std::string wire(const std::string& reply) const {
        if (raw_) return reply;
        std::string status = "200", headers, body = reply;
        if (reply.size() >= 4 && isdigit(reply[0]) && isdigit(reply[1]) && isdigit(reply[2]) && reply[3] == '\n') {
            status = reply.substr(0, 3);
            std::string_view rest = std::string_view(reply).substr(4);
            while (true) {
                auto nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                if (line.empty()) break;
                auto colon = line.find(':');
                std::string name(line.substr(0, colon == std::string_view::npos ? 0 : colon));
                for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                // The framing is the peer's; a Location could send the client to another port.
                if (colon != std::string_view::npos && colon > 0 && name != "location" && name != "content-length" &&
                    name != "transfer-encoding" && name != "connection" && line.find('\r') == std::string_view::npos)
                    headers.append(line).append("\r\n");
            }
            body.assign(rest);
        }
        return "HTTP/1.1 " + status + " Fuzz\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    static bool isdigit(char c) { return c >= '0' && c <= '9'; }

    // Reads the request's head and its body (by Content-Length, or to the end of a chunked one).
    static std::string readRequest(int fd) {
        std::string got = LoopbackPeer::readHead(fd);
        auto headEnd = got.find("\r\n\r\n");
        if (headEnd == std::string::npos) return got;
        std::string lower = got.substr(0, headEnd);
        for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (lower.find("\r\nexpect: 100-continue") != std::string::npos)
            LoopbackPeer::sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        size_t want = 0;
        const bool chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            want = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        char buf[16384];
        while (true) {
            const size_t body = got.size() - headEnd - 4;
            if (chunked ? got.find("\r\n0\r\n\r\n", headEnd) != std::string::npos ||
                              got.compare(headEnd + 4, 5, "0\r\n\r\n") == 0
                        : body >= want)
                break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got.substr(0, got.find("\r\n"));
    }

    void serve() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string line = readRequest(c);
            std::string reply;
            {
                std::lock_guard<std::mutex> l(mu_);
                if (requests_.size() < 64) requests_.push_back(line.substr(0, line.rfind(' ')));
                if (next_ < replies_.size()) reply = replies_[next_];
                ++next_;
            }
            static const bool trace = std::getenv("KELVORA_FUZZ_TRACE") != nullptr;
            const std::string sent = wire(reply);
            if (trace) std::fprintf(stderr, "peer: %s -> %s\n", line.c_str(), sent.substr(0, sent.find('\r')).c_str());
            LoopbackPeer::sendAll(c, sent);
            ::shutdown(c, SHUT_WR);
            // The client's close ends the connection, so that nothing of it outlives the run.
            tv = {0, 200000};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char sink[512];
            while (::recv(c, sink, sizeof sink, 0) > 0) {
            }
            ::close(c);
        }
    }

    bool raw_;
    int fd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::vector<std::string> replies_;
    size_t next_ = 0;
    std::vector<std::string> requests_;
};

}  // namespace kelvora::fuzz
