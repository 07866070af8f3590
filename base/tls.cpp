#include "base/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/poll_timeout.h"

namespace kelvora {
namespace {

std::string sslErrorText() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "tls error";
    const char* reason = ERR_reason_error_string(e);
    ERR_clear_error();
    return reason ? reason : "tls error";
}

}  // namespace

bool isIPLiteral(std::string_view host) {
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

struct TlsSetup::Impl {
    SSL_CTX* ctx = nullptr;
    std::string serverName;
    size_t maxSessions = 4;
    mutable std::mutex mu;
    std::deque<SSL_SESSION*> sessions;  // newest last

    void keep(SSL_SESSION* s) {
        std::lock_guard<std::mutex> lock(mu);
        sessions.push_back(s);
        while (sessions.size() > maxSessions) {
            SSL_SESSION_free(sessions.front());
            sessions.pop_front();
        }
    }
    // A new reference to the newest session, or null.
    SSL_SESSION* newest() {
        std::lock_guard<std::mutex> lock(mu);
        if (sessions.empty()) return nullptr;
        SSL_SESSION_up_ref(sessions.back());
        return sessions.back();
    }
};

namespace {
int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* impl = static_cast<TlsSetup::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!impl) return 0;
    impl->keep(session);
    return 1;  // the reference is ours now
}
}  // namespace

TlsSetup::TlsSetup(std::string serverName, size_t maxSessions) : impl_(std::make_unique<Impl>()) {
    impl_->serverName = std::move(serverName);
    impl_->maxSessions = maxSessions ? maxSessions : 1;
    impl_->ctx = SSL_CTX_new(TLS_client_method());
    if (impl_->ctx) {
        SSL_CTX_set_verify(impl_->ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
        // Printers keep the TLS stacks they shipped with (SHA-1 handshake signatures, 1024-bit DH
        // groups) that the system's default level refuses. The peer is trusted by its pinned
        // certificate, not by the strength of its algorithms. The service never uses this context.
        SSL_CTX_set_security_level(impl_->ctx, 0);
        SSL_CTX_set_session_cache_mode(impl_->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(impl_->ctx, onNewSession);
        SSL_CTX_set_app_data(impl_->ctx, impl_.get());
    }
}

TlsSetup::~TlsSetup() {
    for (SSL_SESSION* s : impl_->sessions) SSL_SESSION_free(s);
    if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

bool TlsSetup::limitToTls12() { return impl_->ctx && SSL_CTX_set_max_proto_version(impl_->ctx, TLS1_2_VERSION) == 1; }

const std::string& TlsSetup::serverName() const { return impl_->serverName; }
size_t TlsSetup::sessionCount() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->sessions.size();
}

TlsConn::~TlsConn() { close(); }

TlsConn::TlsConn(TlsConn&& o) noexcept
    : fd_(o.fd_),
      ssl_(o.ssl_),
      handshaken_(o.handshaken_),
      setup_(std::move(o.setup_)),
      peer_(std::move(o.peer_)),
      buf_(std::move(o.buf_)) {
    o.fd_ = -1;
    o.ssl_ = nullptr;
}

TlsConn& TlsConn::operator=(TlsConn&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        ssl_ = o.ssl_;
        handshaken_ = o.handshaken_;
        setup_ = std::move(o.setup_);
        peer_ = std::move(o.peer_);
        buf_ = std::move(o.buf_);
        o.fd_ = -1;
        o.ssl_ = nullptr;
    }
    return *this;
}

void TlsConn::close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<TlsConn> TlsConn::wrap(TcpConn tcp, std::shared_ptr<TlsSetup> setup) {
    if (!setup || !setup->impl_->ctx) return fail("tls: no context");
    TlsConn c;
    c.peer_ = tcp.peer();
    c.fd_ = tcp.release();
    c.setup_ = std::move(setup);
    c.ssl_ = SSL_new(c.setup_->impl_->ctx);
    if (!c.ssl_ || SSL_set_fd(c.ssl_, c.fd_) != 1) return fail("tls: " + sslErrorText());
    const std::string& name = c.setup_->serverName();
    if (!name.empty() && !isIPLiteral(name)) SSL_set_tlsext_host_name(c.ssl_, name.c_str());
    if (SSL_SESSION* s = c.setup_->impl_->newest()) {
        SSL_set_session(c.ssl_, s);
        SSL_SESSION_free(s);
    }
    SSL_set_connect_state(c.ssl_);
    return c;
}

Result<TlsConn> TlsConn::dial(const std::string& host, int port, std::chrono::milliseconds timeout,
                              std::shared_ptr<TlsSetup> setup) {
    Deadline deadline = deadlineIn(timeout);
    auto tcp = TcpConn::dial(host, port, timeout);
    if (!tcp) return fail(tcp.error());
    auto c = wrap(std::move(*tcp), std::move(setup));
    if (!c) return c;
    if (auto h = c->handshake(deadline); !h) return fail(h.error());
    return c;
}

// After an SSL call that did not complete: waits for the socket when OpenSSL asks for it (ok: call
// again), or the failure.
Status TlsConn::pump(int sslResult, Deadline deadline, const char* what) {
    int err = SSL_get_error(ssl_, sslResult);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
    } else if (err == SSL_ERROR_ZERO_RETURN) {
        return fail("EOF");
    } else if (err == SSL_ERROR_SYSCALL) {
        int e = errno;
        ERR_clear_error();
        if (e == 0) return fail("EOF");
        return fail(std::string(what) + " " + peer_ + ": " + std::strerror(e));
    } else {
        std::string reason = sslErrorText();
        // OpenSSL 3 reports a peer that closed without close_notify this way.
        if (reason == "unexpected eof while reading") return fail("EOF");
        return fail(std::string(what) + " " + peer_ + ": " + reason);
    }
    while (true) {
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, pollTimeoutMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(std::string(what) + " " + peer_ + ": " + std::strerror(errno));
        if (r == 0) return fail(std::string(what) + " " + peer_ + ": i/o timeout");
        return {};
    }
}

Status TlsConn::handshake(Deadline deadline) {
    if (!ssl_) return fail("tls: connection closed");
    if (handshaken_) return {};
    while (true) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        if (r == 1) {
            handshaken_ = true;
            return {};
        }
        auto w = pump(r, deadline, "tls handshake");
        if (!w) {
            if (w.error().message == "EOF") return fail("tls handshake " + peer_ + ": connection closed by peer");
            return w;
        }
    }
}

Status TlsConn::writeAll(std::string_view data, Deadline deadline) {
    if (auto h = handshake(deadline); !h) return h;
    while (!data.empty()) {
        ERR_clear_error();
        size_t n = 0;
        int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
        if (r == 1) {
            data.remove_prefix(n);
            continue;
        }
        if (auto w = pump(r, deadline, "write tls"); !w) return w;
    }
    return {};
}

Result<size_t> TlsConn::readInto(char* dst, size_t max, Deadline deadline) {
    if (auto h = handshake(deadline); !h) return fail(h.error());
    while (true) {
        ERR_clear_error();
        size_t n = 0;
        int r = SSL_read_ex(ssl_, dst, max ? max : 1, &n);
        if (r == 1) return n;
        if (auto w = pump(r, deadline, "read tls"); !w) return fail(w.error());
    }
}

Result<std::string> TlsConn::readSome(size_t max, Deadline deadline) {
    if (!buf_.empty()) return takeBuffered(buf_, max);
    std::string out(max ? max : 1, '\0');
    auto n = readInto(out.data(), out.size(), deadline);
    if (!n) return fail(n.error());
    out.resize(*n);
    return out;
}

Result<std::string> TlsConn::readExact(size_t n, Deadline deadline) {
    return fillExact(takeBuffered(buf_, n), n, [&](char* dst, size_t max) { return readInto(dst, max, deadline); });
}

Result<std::string> TlsConn::tryRead(size_t max) {
    if (!buf_.empty()) return readSome(max, std::chrono::steady_clock::now());
    if (!ssl_) return fail("tls: connection closed");
    std::string out(max ? max : 1, '\0');
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, out.data(), out.size(), &n);
    if (r == 1) {
        out.resize(n);
        return out;
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return std::string();
    if (auto w = pump(r, std::chrono::steady_clock::now(), "read tls"); !w) return fail(w.error());
    return std::string();
}

Result<std::string> TlsConn::readLine(Deadline deadline, size_t maxLen) {
    while (true) {
        if (auto line = takeLine(buf_)) return std::move(*line);
        if (buf_.size() > maxLen) return fail("read tls " + peer_ + ": line too long");
        std::string held = std::move(buf_);
        buf_.clear();
        auto more = readSome(4096, deadline);
        if (!more) {
            buf_ = std::move(held);
            return fail(more.error());
        }
        buf_ = std::move(held) + *more;
    }
}

Status TlsConn::shutdown(Deadline deadline) {
    if (!ssl_) return {};
    Status out;
    if (handshaken_) {
        while (true) {
            ERR_clear_error();
            int r = SSL_shutdown(ssl_);
            if (r == 1) break;
            if (r == 0) {
                // Our close_notify is out; read until the peer's arrives (or it closes).
                char tmp[512];
                size_t n = 0;
                ERR_clear_error();
                int rr = SSL_read_ex(ssl_, tmp, sizeof tmp, &n);
                if (rr == 1) continue;
                auto w = pump(rr, deadline, "tls shutdown");
                if (!w) {
                    if (w.error().message != "EOF") out = w;
                    break;
                }
                continue;
            }
            auto w = pump(r, deadline, "tls shutdown");
            if (!w) {
                if (w.error().message != "EOF") out = w;
                break;
            }
        }
    }
    close();
    return out;
}

std::string TlsConn::peerCertSha256() const {
    if (!ssl_ || !handshaken_) return {};
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = X509_digest(cert, EVP_sha256(), md, &len) == 1;
    X509_free(cert);
    if (!ok) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

bool TlsConn::sessionReused() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

}  // namespace kelvora
