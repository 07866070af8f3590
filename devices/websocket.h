#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace kelvora {

// One WebSocket client connection (RFC 6455, plain TCP) on Boost.Beast. Every operation runs
// asynchronously on the connection's own io_context under a deadline, because a synchronous Beast
// read cannot time out. Closing always sends a Close frame: printers serve only a few clients and
// keep a slot taken by a client that just went away.
class WsConn {
public:
    WsConn();
    ~WsConn();
    WsConn(WsConn&&) noexcept;
    WsConn& operator=(WsConn&&) noexcept;
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;

    // Dials host:port and upgrades the connection on path; the whole opening ends by the time-out.
    static Result<WsConn> dial(const std::string& host, int port, const std::string& path,
                               std::chrono::milliseconds timeout);
    Status sendText(std::string_view text, Deadline deadline);
    // The next data message (text or binary); larger messages than kMaxMessage fail the read.
    Result<std::string> read(Deadline deadline);
    // Sends a Close frame and waits briefly for the peer's; safe to call more than once.
    void close();
    bool isOpen() const;

    static constexpr size_t kMaxMessage = 1u << 20;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora
