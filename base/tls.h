#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

struct ssl_st;
struct ssl_ctx_st;

namespace kelvora {

// What the TLS connections of one exchange share. Devices on the workshop network (printers,
// cameras) carry self-signed certificates, so the context does not verify the peer: the caller
// checks the certificate itself (peerCertSha256). Sessions that the server hands out are kept (the
// newest few), so a second connection to the same server resumes the first one's session, as FTPS
// servers that demand session reuse on the data connection expect.
class TlsSetup {
public:
    // serverName goes out as SNI unless it is an IP address (RFC 6066 allows names only).
    explicit TlsSetup(std::string serverName, size_t maxSessions = 4);
    ~TlsSetup();
    TlsSetup(const TlsSetup&) = delete;
    TlsSetup& operator=(const TlsSetup&) = delete;

    static std::shared_ptr<TlsSetup> make(std::string serverName, size_t maxSessions = 4) {
        return std::make_shared<TlsSetup>(std::move(serverName), maxSessions);
    }
    const std::string& serverName() const;
    size_t sessionCount() const;
    // No version above TLS 1.2 (for servers that must not be offered 1.3); before the first dial.
    bool limitToTls12();

    struct Impl;

private:
    friend class TlsConn;
    std::unique_ptr<Impl> impl_;
};

// A TLS client connection over a TcpConn, every step bounded by a deadline.
class TlsConn {
public:
    TlsConn() = default;
    ~TlsConn();
    TlsConn(TlsConn&& o) noexcept;
    TlsConn& operator=(TlsConn&& o) noexcept;
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    // TLS from the first byte: dial and handshake within the time-out.
    static Result<TlsConn> dial(const std::string& host, int port, std::chrono::milliseconds timeout,
                                std::shared_ptr<TlsSetup> setup);
    // TLS over an open connection; the handshake happens with the first read or write (or handshake()).
    static Result<TlsConn> wrap(TcpConn tcp, std::shared_ptr<TlsSetup> setup);

    Status handshake(Deadline deadline);
    Status writeAll(std::string_view data, Deadline deadline);
    // Some bytes (at least one), or an error; the peer's close is the error "EOF".
    Result<std::string> readSome(size_t max, Deadline deadline);
    // What can be read without waiting: "" when nothing is there yet; the peer's close is "EOF".
    Result<std::string> tryRead(size_t max);
    // Exactly n bytes (buffered bytes first), in time and memory linear in n.
    Result<std::string> readExact(size_t n, Deadline deadline);
    // One line without "\n" (and a "\r" before it); bytes after it stay buffered.
    Result<std::string> readLine(Deadline deadline, size_t maxLen = 64 * 1024);
    // Sends close_notify and waits (until the deadline) for the peer's, then closes. Servers that
    // take the end of an upload from the TLS close (FTPS data connections) need the close_notify.
    Status shutdown(Deadline deadline);
    void close();

    bool isOpen() const { return ssl_ != nullptr; }
    int fd() const { return fd_; }
    const std::string& peer() const { return peer_; }
    // Lower-case hex SHA-256 of the peer's leaf certificate (DER); empty before the handshake.
    std::string peerCertSha256() const;
    bool sessionReused() const;

private:
    Status pump(int sslResult, Deadline deadline, const char* what);
    Result<size_t> readInto(char* dst, size_t max, Deadline deadline);
    int fd_ = -1;
    ssl_st* ssl_ = nullptr;
    bool handshaken_ = false;
    std::shared_ptr<TlsSetup> setup_;
    std::string peer_;
    std::string buf_;
};

// True when the text is an IPv4 or IPv6 address literal (brackets allowed).
bool isIPLiteral(std::string_view host);

}  // namespace kelvora
