#include "tests/peers/ftps_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/peers/socket_peer.h"

namespace kelvora::peers {
namespace {

int listenOn(const std::string& host, int port) {
    int fd = bindLoopbackAt(SOCK_STREAM, host, port);
    if (fd >= 0 && ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int acceptWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return c;
}

struct Line {
    SSL* ssl;
    std::string buf;
    bool read(std::string& out) {
        while (true) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                out = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!out.empty() && out.back() == '\r') out.pop_back();
                return true;
            }
            char tmp[512];
            int n = SSL_read(ssl, tmp, sizeof tmp);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
    }
};

void say(SSL* ssl, const std::string& line) {
    std::string l = line + "\r\n";
    SSL_write(ssl, l.data(), static_cast<int>(l.size()));
}

}  // namespace

FtpsPeer::FtpsPeer(std::string password, Script script) : password_(std::move(password)), script_(std::move(script)) {
    // OpenSSL writes with write(): a client that left must not end the test process (the agent
    // ignores SIGPIPE the same way).
    ::signal(SIGPIPE, SIG_IGN);
    if (!script_.bindHost.empty()) {
        host_ = script_.bindHost;
        listenFd_ = listenOn(host_, script_.bindPort);
    }
    for (int n = 2 + static_cast<int>(::getpid() % 200), tries = 0;
         script_.bindHost.empty() && tries < 50 && listenFd_ < 0; ++n, ++tries) {
        host_ = "127.0.0." + std::to_string(n % 250 + 2);
        listenFd_ = listenOn(host_, 0);
    }
    if (listenFd_ < 0) return;
    port_ = boundPort(listenFd_);
    cert_ =
        !script_.cert.sha256.empty() ? script_.cert : makeSelfSignedCert(dir_.path(), "ftps", "01P00A000000000", host_);
    if (cert_.sha256.empty()) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert_.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    static const unsigned char sid[] = "kelvora-ftps-peer";
    SSL_CTX_set_session_id_context(ctx_, sid, sizeof sid - 1);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_SERVER);
    if (!script_.resumesSessions) {
        // Nothing to resume: no cache and no tickets, so every handshake is a full one.
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx_, 0);
    }
    ok_ = true;
    thread_ = std::thread([this] { serve(); });
}

FtpsPeer::~FtpsPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (ctx_) SSL_CTX_free(ctx_);
}

void FtpsPeer::serve() {
    while (!stop_) {
        int c = acceptWithin(listenFd_, 100);
        if (c < 0) continue;
        session(c);
        ::close(c);
    }
}

void FtpsPeer::session(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    Line in{ssl, {}};
    for (const auto& g : script_.greeting) say(ssl, g);
    int dataListen = -1;
    bool loggedIn = false;
    std::string line;
    while (!stop_ && in.read(line)) {
        std::string verb = line.substr(0, line.find(' '));
        std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        {
            std::lock_guard<std::mutex> lock(mu_);
            commands_.push_back(verb == "PASS" && arg == password_ ? "PASS ***" : line);
        }
        if (verb == "USER") {
            say(ssl, script_.userLogsIn ? "230 Login successful." : "331 Please specify the password.");
        } else if (verb == "PASS") {
            if (arg != password_) {
                say(ssl, "530 Login incorrect.");
                continue;
            }
            loggedIn = true;
            say(ssl, "230 Login successful.");
        } else if (!loggedIn) {
            say(ssl, "530 Please login with USER and PASS.");
        } else if (verb == "TYPE") {
            say(ssl, "200 Switching to Binary mode.");
        } else if (verb == "PBSZ") {
            say(ssl, "200 PBSZ set to 0.");
        } else if (verb == "PROT") {
            say(ssl, "200 PROT now Private.");
        } else if (verb == "PASV") {
            if (dataListen >= 0) ::close(dataListen);
            dataListen = listenOn(host_, 0);
            int p = boundPort(dataListen);
            if (!script_.pasvReply.empty()) {
                say(ssl, script_.pasvReply);
                continue;
            }
            std::string h = script_.pasvHost;
            for (auto& ch : h)
                if (ch == '.') ch = ',';
            say(ssl, "227 Entering Passive Mode (" + h + "," + std::to_string(p / 256) + "," + std::to_string(p % 256) +
                         ").");
        } else if (verb == "STOR") {
            if (script_.refuseStor || dataListen < 0) {
                say(ssl, "553 Could not create file.");
                continue;
            }
            say(ssl, "150 Ok to send data.");
            int d = acceptWithin(dataListen, 5000);
            ::close(dataListen);
            dataListen = -1;
            if (d < 0) {
                say(ssl, "425 Failed to establish connection.");
                continue;
            }
            SSL* ds = SSL_new(ctx_);
            SSL_set_fd(ds, d);
            int reply = 226;
            std::string content;
            if (SSL_accept(ds) != 1) {
                reply = 522;
            } else if (script_.requireReuse && !SSL_session_reused(ds)) {
                reply = 522;
            } else {
                char buf[16384];
                while (true) {
                    if (script_.stallAfter > 0 && content.size() >= script_.stallAfter) {
                        for (int i = 0; i < 2000 && !stop_; ++i)
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        reply = 0;  // nothing more is said about this transfer
                        break;
                    }
                    int n = SSL_read(ds, buf, sizeof buf);
                    if (n > 0) {
                        content.append(buf, static_cast<size_t>(n));
                        continue;
                    }
                    reply = SSL_get_error(ds, n) == SSL_ERROR_ZERO_RETURN ? 226 : 426;
                    break;
                }
                if (reply == 226) SSL_shutdown(ds);
            }
            SSL_free(ds);
            ::close(d);
            {
                std::lock_guard<std::mutex> lock(mu_);
                transfers_.push_back(reply);
                if (reply == 226) stored_.emplace_back(arg, content);
            }
            ERR_clear_error();
            if (reply == 226) say(ssl, "226 Transfer complete.");
            if (reply == 426) say(ssl, "426 Failure reading network stream.");
            if (reply == 522) say(ssl, "522 SSL connection failed: session reuse required");
        } else if (verb == "QUIT") {
            say(ssl, "221 Goodbye.");
            break;
        } else {
            say(ssl, "500 Unknown command.");
        }
    }
    if (dataListen >= 0) ::close(dataListen);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

std::vector<std::string> FtpsPeer::commands() {
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}
std::vector<std::pair<std::string, std::string>> FtpsPeer::stored() {
    std::lock_guard<std::mutex> lock(mu_);
    return stored_;
}
std::vector<int> FtpsPeer::transferReplies() {
    std::lock_guard<std::mutex> lock(mu_);
    return transfers_;
}

}  // namespace kelvora::peers
