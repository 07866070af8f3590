/*
 * Provides blocking-style TCP and UDP on non-blocking sockets, with every wait bounded by a
 * Deadline through poll. Names are resolved by getaddrinfo on a detached thread, so a caller can
 * give up at its deadline; numeric addresses are resolved on the caller's thread. TcpConn::dial
 * tries each resolved address in turn. Reads go through the connection's buffer buf_: readLine
 * fills it, and readSome and readExact drain it before receiving, so bytes read past a line are
 * kept. Every deadline failure ends in ": i/o timeout", which is the suffix isTimeout tests for.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "base/poll_timeout.h"

namespace kelvora {
namespace {

std::string errnoText(int e) { return std::strerror(e); }

// The poll timeout is worked out from the deadline on every pass, so a retry after EINTR does not
// extend the wait. r == 0 means the deadline passed. Any returned event, an error or hang-up
// included, counts as ready, and the caller's next call reports the actual error.
Status pollFd(int fd, short events, Deadline deadline, const char* what) {
    while (true) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, pollTimeoutMs(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(what) + ": " + errnoText(errno));
        }
        if (r == 0) return fail(std::string(what) + ": i/o timeout");
        return {};
    }
}

}  // namespace

// Gives the address with its port, with IPv6 in brackets, or "?" for any other family.
std::string SockAddr::text() const {
    char host[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "?";
}

// Compares only the addresses and ignores the ports. Different families never match, so an IPv4
// address and its IPv4-mapped IPv6 form differ.
bool SockAddr::sameHost(const SockAddr& o) const {
    if (ss.ss_family != o.ss.ss_family) return false;
    if (ss.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(&o.ss)->sin_addr.s_addr;
    if (ss.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&o.ss)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// Any colon marks an IPv6 literal to bracket. For example, ("::1", 8080) gives "[::1]:8080" and
// ("cam", 80) gives "cam:80".
std::string joinHostPort(std::string_view host, int port) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
    return std::string(host) + ":" + std::to_string(port);
}

// Splits at the last colon, so "[::1]:8080" gives "::1" and 8080. A bare "::1:80" is refused, and
// ":80" gives an empty host. The port must parse and lie in 0..65535.
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view hp) {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = hp.substr(0, colon);
    if (startsWith(host, "[")) {
        if (!endsWith(host, "]")) return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 host must be in brackets
    }
    auto port = parseInt(hp.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    return std::make_pair(std::string(host), static_cast<int>(*port));
}

namespace {

// One lookup on a task of its own: getaddrinfo has no deadline, so the caller waits for the
// answer only until its own deadline and leaves the task to finish (and free) by itself.
struct Lookup {
    // Shared by the caller and the lookup thread through a shared_ptr, so whichever finishes last
    // frees it. Every field is guarded by mu, and done is signalled once finished is set.
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    std::vector<SockAddr> v4, v6;
    std::string fault;  // what went wrong on the lookup's thread, if anything
};

std::mutex lookupHookMu;
// Called with each host before it is looked up; an empty function means no hook.
std::function<void(const std::string&)> lookupHook;

// The hook is copied under its mutex and called without it held. AI_NUMERICSERV fits because the
// port is always a decimal string. SOCK_STREAM gives one entry per address rather than one per
// socket type. Any family other than AF_INET goes into v6.
void askSystem(Lookup& out, const std::string& host, const std::string& port, int family) {
    {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(lookupHookMu);
            hook = lookupHook;
        }
        if (hook) hook(host);
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    out.rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (out.rc != 0) return;
    // freeaddrinfo runs on every way out, including when a push_back throws.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(res, ::freeaddrinfo);
    for (addrinfo* p = res; p; p = p->ai_next) {
        SockAddr a;
        std::memcpy(&a.ss, p->ai_addr, p->ai_addrlen);
        a.len = p->ai_addrlen;
        (p->ai_family == AF_INET ? out.v4 : out.v6).push_back(a);
    }
}

// Runs on the lookup's own thread, which nothing else guards: whatever fails in it (memory for
// the addresses, say) ends the lookup with its cause, never the process.
void runLookup(const std::shared_ptr<Lookup>& l, const std::string& host, const std::string& port, int family) {
    // Results are collected in a local Lookup and published under the lock only at the end, so the
    // waiting caller never sees them half filled.
    Lookup got;
    std::string fault;
    try {
        askSystem(got, host, port, family);
    } catch (const std::exception& e) {
        fault = *e.what() ? e.what() : "unknown fault";
    } catch (...) {
        fault = "unknown fault";
    }
    std::lock_guard<std::mutex> lock(l->mu);
    if (!fault.empty()) {
        l->fault = std::move(fault);
    } else {
        l->rc = got.rc;
        l->v4 = std::move(got.v4);
        l->v6 = std::move(got.v6);
    }
    // finished is set on failure too, so the waiter always wakes.
    l->finished = true;
    l->done.notify_all();
}

}  // namespace

namespace detail {
// Replaces the hook under its mutex, so it takes effect for lookups that start afterwards.
void setLookupHookForTests(std::function<void(const std::string& host)> hook) {
    std::lock_guard<std::mutex> lock(lookupHookMu);
    lookupHook = std::move(hook);
}
}  // namespace detail

namespace {

// A host that is an IPv4 or IPv6 literal is looked up on the caller's thread, so it has finished
// before the wait below.
bool numericHost(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

Result<std::vector<SockAddr>> resolveHost(const std::string& hostIn, int port, int family, Deadline deadline) {
    std::string host = hostIn;
    // "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto l = std::make_shared<Lookup>();
    std::string portText = std::to_string(port);
    if (numericHost(host)) {
        runLookup(l, host, portText, family);  // no question to a name server
    } else {
        try {
            // The thread holds its own copy of l, so after the caller gives up at the deadline,
            // the thread's late write still lands in a live Lookup. std::thread throws
            // std::system_error when no thread can start.
            std::thread([l, host, portText, family] { runLookup(l, host, portText, family); }).detach();
        } catch (const std::exception&) {
            return fail("lookup " + host + ": cannot start the lookup");
        }
    }
    std::unique_lock<std::mutex> lock(l->mu);
    // Returns false only when the deadline passes with finished still false. An inline lookup has
    // already finished, so this returns at once.
    if (!l->done.wait_until(lock, deadline, [&] { return l->finished; }))
        return fail("lookup " + host + ": i/o timeout");
    if (!l->fault.empty()) return fail("lookup " + host + ": " + l->fault);
    if (l->rc != 0) return fail("lookup " + host + ": " + gai_strerror(l->rc));
    // All IPv4 addresses come before the IPv6 ones, so dial tries every IPv4 address first,
    // whatever the resolver's order.
    std::vector<SockAddr> out = std::move(l->v4);
    out.insert(out.end(), l->v6.begin(), l->v6.end());
    if (out.empty()) return fail("lookup " + host + ": no address");
    return out;
}

// Strips one trailing CR, so both CRLF and LF endings work. Without a whole line, buf is left
// untouched.
std::optional<std::string> takeLine(std::string& buf) {
    auto nl = buf.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Takes at most n bytes, or fewer when buf holds less.
std::string takeBuffered(std::string& buf, size_t n) {
    std::string out = buf.substr(0, n);
    buf.erase(0, out.size());
    return out;
}

Result<std::string> fillExact(std::string out, size_t n, const std::function<Result<size_t>(char*, size_t)>& read) {
    // Received in place into a buffer that doubles as it fills: a frame of several MiB costs its own
    // size once, not a fresh zeroed buffer of everything still missing at every receive. The first
    // step is large enough that small steps do not cost more than the reads (camera_frame_bench).
    size_t have = out.size();
    while (have < n) {
        // For example, with n at 3 MiB and nothing buffered, the size goes 256 KiB, 512 KiB, 1
        // MiB, 2 MiB and then 3 MiB. It grows only once the received part has reached the current
        // size.
        if (out.size() == have) out.resize(std::min(n, std::max<size_t>(2 * have, 256 * 1024)));
        auto got = read(out.data() + have, out.size() - have);
        if (!got) return fail(got.error());
        have += *got;
    }
    out.resize(n);
    return out;
}

// Also matches dial's wrapped texts, which keep the suffix at their end.
bool isTimeout(const Error& e) { return endsWith(e.message, ": i/o timeout"); }

TcpConn::~TcpConn() { close(); }
// The source's fd becomes -1, so its destructor does not close the socket it handed over.
TcpConn::TcpConn(TcpConn&& o) noexcept : fd_(o.fd_), peer_(std::move(o.peer_)), buf_(std::move(o.buf_)) { o.fd_ = -1; }
TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        peer_ = std::move(o.peer_);
        buf_ = std::move(o.buf_);
        o.fd_ = -1;
    }
    return *this;
}

// Can be called repeatedly; after the first call, fd_ is -1.
void TcpConn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<TcpConn> TcpConn::dial(const std::string& host, int port, std::chrono::milliseconds timeout,
                              const std::function<bool()>& stop) {
    // One deadline covers the lookup and every connect attempt together.
    Deadline deadline = deadlineIn(timeout);
    const std::string target = joinHostPort(host, port);
    auto addrs = resolveHost(host, port, AF_UNSPEC, deadline);
    if (!addrs) return fail("dial tcp " + target + ": " + addrs.error().message);
    std::string lastErr = "no address";
    for (const auto& a : *addrs) {
        // SOCK_CLOEXEC keeps the socket from child processes. SOCK_NONBLOCK makes connect return
        // EINPROGRESS, and lets later reads and writes wait with poll until a deadline.
        int fd = ::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            lastErr = errnoText(errno);
            continue;
        }
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len);
        if (rc != 0 && errno != EINPROGRESS) {
            lastErr = errnoText(errno);
            ::close(fd);
            continue;
        }
        if (rc != 0) {
            Status w;
            // In slices while something may stop the dial, so that it ends within one of them.
            while (true) {
                // For example, with a stop and 2 s left, each poll waits at most 50 ms before
                // stop() is asked. The loop ends when the socket is ready, when the slice is the
                // deadline itself (no stop, or under 50 ms left), or when no time is left.
                const Deadline slice = stop ? std::min(deadline, deadlineIn(std::chrono::milliseconds(50))) : deadline;
                w = pollFd(fd, POLLOUT, slice, "connect");
                if (w || slice == deadline || pollTimeoutMs(deadline) == 0) break;
                if (stop()) {
                    ::close(fd);
                    return fail("dial tcp " + target + ": stopped");
                }
            }
            // Times out on this address; the next one is tried only while time remains.
            if (!w) {
                lastErr = "i/o timeout";
                ::close(fd);
                if (pollTimeoutMs(deadline) == 0) break;
                continue;
            }
            // Being writable only means the connect finished. SO_ERROR tells whether it succeeded
            // or failed, e.g. with ECONNREFUSED.
            int soerr = 0;
            socklen_t l = sizeof soerr;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
            if (soerr != 0) {
                lastErr = errnoText(soerr);
                ::close(fd);
                continue;
            }
        }
        TcpConn c;
        c.fd_ = fd;
        c.peer_ = target;
        return c;
    }
    // Only the last address's failure is named, e.g. "dial tcp cam:80: Connection refused".
    return fail("dial tcp " + target + ": " + lastErr);
}

Status TcpConn::waitFor(short events, Deadline deadline) {
    return pollFd(fd_, events, deadline, events == POLLOUT ? "write" : "read");
}

Status TcpConn::writeAll(std::string_view data, Deadline deadline) {
    if (fd_ < 0) return fail("write: connection closed");
    size_t off = 0;
    while (off < data.size()) {
        // With MSG_NOSIGNAL, writing to a closed peer gives an EPIPE error instead of a SIGPIPE.
        // The deadline bounds the whole write, not each piece.
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto w = waitFor(POLLOUT, deadline);
            if (!w) return fail("write tcp " + peer_ + ": i/o timeout");
            continue;
        }
        return fail("write tcp " + peer_ + ": " + errnoText(errno));
    }
    return {};
}

Result<size_t> TcpConn::recvInto(char* dst, size_t max, Deadline deadline) {
    if (fd_ < 0) return fail("read: connection closed");
    while (true) {
        // A max of 0 is read as 1, because a zero-length recv also returns 0 and would be mistaken
        // for the peer closing.
        ssize_t n = ::recv(fd_, dst, max ? max : 1, 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return fail("EOF");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto w = waitFor(POLLIN, deadline);
            if (!w) return fail("read tcp " + peer_ + ": i/o timeout");
            continue;
        }
        return fail("read tcp " + peer_ + ": " + errnoText(errno));
    }
}

// Buffered bytes are served first, even if fewer than max, without touching the socket. Only with
// an empty buffer does it receive once.
Result<std::string> TcpConn::readSome(size_t max, Deadline deadline) {
    if (!buf_.empty()) {
        std::string out = buf_.substr(0, max);
        buf_.erase(0, out.size());
        return out;
    }
    std::string out(max ? max : 1, '\0');
    auto n = recvInto(out.data(), out.size(), deadline);
    if (!n) return fail(n.error());
    out.resize(*n);
    return out;
}

// Receives 4 KiB at a time into buf_, and bytes after the newline stay there for later reads.
// maxLen is checked only while no whole line is buffered, so buf_ may pass it by up to one receive
// before the refusal.
Result<std::string> TcpConn::readLine(Deadline deadline, size_t maxLen) {
    while (true) {
        if (auto line = takeLine(buf_)) return std::move(*line);
        if (buf_.size() > maxLen) return fail("read tcp " + peer_ + ": line too long");
        char tmp[4096];
        auto n = recvInto(tmp, sizeof tmp, deadline);
        if (!n) return fail(n.error());
        buf_.append(tmp, *n);
    }
}

// Buffered bytes are used first. On failure, the bytes already taken from buf_ are not put back.
Result<std::string> TcpConn::readExact(size_t n, Deadline deadline) {
    std::string out = takeBuffered(buf_, n);
    return fillExact(std::move(out), n, [&](char* dst, size_t max) { return recvInto(dst, max, deadline); });
}

UdpSocket::~UdpSocket() { close(); }
UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}
void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Any family other than AF_INET6 binds IPv4. An empty localHost binds every address, and port 0
// lets the system choose one, which localPort reports. On failure, s still owns fd and closes it.
Result<UdpSocket> UdpSocket::bind(int family, int localPort, const std::string& localHost) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("listen udp: " + errnoText(errno));
    UdpSocket s;
    s.fd_ = fd;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(localPort));
        a->sin6_addr = in6addr_any;
        if (!localHost.empty() && inet_pton(AF_INET6, localHost.c_str(), &a->sin6_addr) != 1)
            return fail("listen udp: bad local address " + localHost);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(localPort));
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        if (!localHost.empty() && inet_pton(AF_INET, localHost.c_str(), &a->sin_addr) != 1)
            return fail("listen udp: bad local address " + localHost);
        len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return fail("listen udp :" + std::to_string(localPort) + ": " + errnoText(errno));
    return s;
}

// A datagram leaves whole or not at all, so any n >= 0 is success. The wait happens only while the
// send buffer is full.
Status UdpSocket::sendTo(const SockAddr& to, std::string_view data, Deadline deadline) {
    while (true) {
        ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
        if (n >= 0) return {};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto w = pollFd(fd_, POLLOUT, deadline, "write udp");
            if (!w) return fail(w.error());
            continue;
        }
        return fail("write udp " + to.text() + ": " + errnoText(errno));
    }
}

Result<UdpSocket::Datagram> UdpSocket::recvFrom(Deadline deadline, size_t max) {
    Datagram d;
    d.data.resize(max);
    while (true) {
        // recvfrom overwrites len, so it is reset on every try.
        d.from.len = sizeof d.from.ss;
        ssize_t n =
            ::recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&d.from.ss), &d.from.len);
        if (n >= 0) {
            d.data.resize(static_cast<size_t>(n));
            return d;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto w = pollFd(fd_, POLLIN, deadline, "read udp");
            if (!w) return fail("read udp: i/o timeout");
            continue;
        }
        return fail("read udp: " + errnoText(errno));
    }
}

// Gives 0 when getsockname fails or the family is unknown.
int UdpSocket::localPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

// The connection is closed again as c goes out of scope, and nothing can stop the dial early.
bool tcpConnectable(const std::string& host, int port, std::chrono::milliseconds timeout) {
    auto c = TcpConn::dial(host, port, timeout);
    return c.has_value();
}

}  // namespace kelvora
