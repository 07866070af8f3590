#include "devices/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/format.h"

namespace kelvora {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::chrono::milliseconds kCloseWait{1500};

std::string ecText(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "i/o timeout";
    if (ec == websocket::error::closed) return "websocket: close received";
    if (ec == net::error::eof) return "EOF";
    return ec.message();
}

}  // namespace

struct WsConn::Impl {
    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    bool open = false;

    // Starts one asynchronous step and runs this connection's io_context until it completes; the
    // stream's expiry ends the step at its deadline.
    template <class Start>
    beast::error_code run(Start&& start) {
        beast::error_code out;
        bool done = false;
        start([&](beast::error_code ec, auto&&...) {
            out = ec;
            done = true;
        });
        ioc.restart();
        while (!done && ioc.run_one() > 0) {
        }
        return out;
    }

    void expireAt(Deadline d) { beast::get_lowest_layer(ws).expires_after(d - std::chrono::steady_clock::now()); }

    void close() {
        if (!open) return;
        open = false;
        expireAt(deadlineIn(kCloseWait));
        (void)run([&](auto h) { ws.async_close(websocket::close_code::normal, std::move(h)); });
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};

WsConn::WsConn() : impl_(std::make_unique<Impl>()) {}
WsConn::~WsConn() {
    if (impl_) impl_->close();
}
WsConn::WsConn(WsConn&&) noexcept = default;
WsConn& WsConn::operator=(WsConn&& o) noexcept {
    if (this != &o) {
        if (impl_) impl_->close();
        impl_ = std::move(o.impl_);
    }
    return *this;
}

bool WsConn::isOpen() const { return impl_ && impl_->open; }

Result<WsConn> WsConn::dial(const std::string& host, int port, const std::string& path,
                            std::chrono::milliseconds timeout) {
    const Deadline deadline = deadlineIn(timeout);
    auto tcpConn = TcpConn::dial(host, port, timeout);
    if (!tcpConn) return fail(tcpConn.error());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = tcpConn->release();
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return fail("websocket: socket has no address");
    }
    WsConn c;
    Impl& im = *c.impl_;
    beast::error_code ec;
    beast::get_lowest_layer(im.ws).socket().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail("websocket: " + ec.message());
    }
    im.ws.read_message_max(kMaxMessage);
    im.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "kelvora-agent"); }));
    im.expireAt(deadline);
    const std::string hostHeader = joinHostPort(host, port);
    ec = im.run([&](auto h) { im.ws.async_handshake(hostHeader, path, std::move(h)); });
    if (ec) return fail("websocket: bad handshake: " + ecText(ec));
    im.open = true;
    return c;
}

Status WsConn::sendText(std::string_view text, Deadline deadline) {
    if (!isOpen()) return fail("websocket: connection closed");
    Impl& im = *impl_;
    im.ws.text(true);
    im.expireAt(deadline);
    auto ec = im.run([&](auto h) { im.ws.async_write(net::buffer(text.data(), text.size()), std::move(h)); });
    if (ec) {
        im.open = false;
        return fail("websocket: " + ecText(ec));
    }
    return {};
}

Result<std::string> WsConn::read(Deadline deadline) {
    if (!isOpen()) return fail("websocket: connection closed");
    Impl& im = *impl_;
    beast::flat_buffer buf;
    im.expireAt(deadline);
    auto ec = im.run([&](auto h) { im.ws.async_read(buf, std::move(h)); });
    if (ec) {
        // A timed-out stream is closed by Beast; a Close frame can no longer be exchanged.
        if (ec == beast::error::timeout || ec == websocket::error::closed) im.open = false;
        return fail("websocket: " + ecText(ec));
    }
    return beast::buffers_to_string(buf.data());
}

void WsConn::close() {
    if (impl_) impl_->close();
}

}  // namespace kelvora
