#include "discovery/mdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "platform/task.h"

namespace kelvora {
namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr const char* kMdnsGroup6 = "ff02::fb";
// Bounds on what a browse keeps from the network, whatever the senders announce.
constexpr size_t kMaxInstancesPerType = 64;
constexpr size_t kMaxNames = 512;
constexpr size_t kMaxAddressesPerHost = 16;
constexpr size_t kMaxHostNameShown = 255;

std::string dotted4(const std::string& raw) {
    return strf("%d.%d.%d.%d", uint8_t(raw[0]), uint8_t(raw[1]), uint8_t(raw[2]), uint8_t(raw[3]));
}

}  // namespace

const std::vector<MdnsService>& mdnsServices() {
    static const std::vector<MdnsService> services = {
        {"_octoprint._tcp", "octoprint"}, {"_moonraker._tcp", "moonraker"}, {"_klipper._tcp", "moonraker"},
        {"_creality._tcp", "creality"},   {"_reprapfirmware._tcp", "rrf"},  {"_prusalink._tcp", "prusalink"},
        {"_bambu-lan._tcp", "bambu"},     {"_mtconnect._tcp", "mtconnect"}, {"_linuxcnc._tcp", "linuxcnc"}};
    return services;
}

void MdnsQueue::push(MdnsInstance i) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return;
        items_.push_back(std::move(i));
    }
    cv_.notify_one();
}

void MdnsQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<MdnsInstance> MdnsQueue::pop() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    MdnsInstance i = std::move(items_.front());
    items_.pop_front();
    return i;
}

std::string printableText(std::string_view s) {
    std::string clean = sanitizeUtf8(s);
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return clean;
}

bool senderOnLink(const std::vector<IfaceNet>& nets, unsigned arrivalIndex, uint32_t sender) {
    for (const auto& n : nets)
        if (n.index == arrivalIndex && (sender & n.mask) == (n.address & n.mask)) return true;
    return false;
}

std::optional<std::pair<uint32_t, uint32_t>> scanNetworkOf(const IfaceNet& n) {
    if (n.pointToPoint) return std::nullopt;
    const uint32_t hostBits = ~n.mask;
    if ((hostBits & (hostBits + 1)) != 0) return std::nullopt;  // not leading ones
    const int prefix = std::popcount(n.mask);
    if (prefix >= 31) return std::nullopt;
    const uint32_t mask = prefix < 24 ? 0xFFFFFF00u : n.mask;
    return std::make_pair(n.address & mask, mask);
}

bool onLocalScanNetwork(const std::vector<IfaceNet>& nets, uint32_t address) {
    for (const auto& n : nets) {
        auto net = scanNetworkOf(n);
        if (!net || (address & net->second) != net->first) continue;
        const uint32_t host = address & ~net->second;
        if (host != 0 && host != ~net->second) return true;
    }
    return false;
}

bool senderOnLink6(const std::vector<IfaceNet6>& nets, unsigned arrivalIndex, const std::array<uint8_t, 16>& sender) {
    const bool linkLocal = sender[0] == 0xFE && (sender[1] & 0xC0) == 0x80;
    for (const auto& n : nets) {
        if (n.index != arrivalIndex) continue;
        if (linkLocal) return true;
        bool same = true;
        for (size_t i = 0; i < 16 && same; ++i) same = (sender[i] & n.mask[i]) == (n.address[i] & n.mask[i]);
        if (same) return true;
    }
    return false;
}

struct MdnsBrowser::Impl {
    struct Browse {
        std::string type;      // "_octoprint._tcp"
        std::string question;  // "_octoprint._tcp.local", lower case
        std::shared_ptr<MdnsQueue> queue;
        std::set<std::string> instances;
        std::set<std::string> delivered;
    };
    struct Srv {
        std::string target, shown;
        uint16_t port = 0;
    };

    int fd = -1;
    int fd6 = -1;  // -1 without IPv6: the browse goes on over IPv4 alone
    std::vector<IfaceNet> nets;
    std::vector<IfaceNet6> nets6;
    std::vector<unsigned> sendIfaces;  // empty: the route's interface
    std::vector<unsigned> sendIfaces6;
    std::mutex mu;                     // the browse list (browse() may race run())
    std::vector<Browse> browses;
    std::map<std::string, Srv> srv;
    std::map<std::string, std::vector<std::string>> addrs;
    std::set<std::string> asked;
    std::atomic<bool> cancelled{false};

    ~Impl() {
        if (fd >= 0) ::close(fd);
        if (fd6 >= 0) ::close(fd6);
    }

    void send(const std::string& packet) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kMdnsPort);
        inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
        auto once = [&] {
            (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
        };
        if (sendIfaces.empty()) {
            once();
        } else {
            for (unsigned idx : sendIfaces) {
                ip_mreqn m{};
                m.imr_ifindex = static_cast<int>(idx);
                if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) == 0) once();
            }
        }
        if (fd6 < 0) return;
        sockaddr_in6 to6{};
        to6.sin6_family = AF_INET6;
        to6.sin6_port = htons(kMdnsPort);
        inet_pton(AF_INET6, kMdnsGroup6, &to6.sin6_addr);
        for (unsigned idx : sendIfaces6) {
            unsigned i = idx;
            if (::setsockopt(fd6, IPPROTO_IPV6, IPV6_MULTICAST_IF, &i, sizeof i) == 0)
                (void)::sendto(fd6, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to6),
                               sizeof to6);
        }
    }

    void askPTR() {
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (const auto& b : browses) names.push_back(b.question);
        }
        for (const auto& n : names) send(dns::query({n}, dns::kPTR));
    }

    // A datagram from a sender on a network of its arrival interface.
    void handle(std::string_view packet) {
        auto msg = dns::parse(packet);
        if (!msg || !msg->response) return;
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& r : msg->records) {
            if (r.type == dns::kPTR) {
                for (auto& b : browses)
                    if (b.question == r.name && b.instances.size() < kMaxInstancesPerType) b.instances.insert(r.target);
            } else if (r.type == dns::kSRV) {
                if (srv.size() < kMaxNames || srv.count(r.name)) srv[r.name] = {r.target, r.targetShown, r.port};
            } else if (r.type == dns::kA) {
                if (addrs.size() >= kMaxNames && !addrs.count(r.name)) continue;
                auto& list = addrs[r.name];
                std::string a = dotted4(r.address);
                if (list.size() < kMaxAddressesPerHost && std::find(list.begin(), list.end(), a) == list.end())
                    list.push_back(a);
            }
        }
        std::vector<std::string> wantSrv, wantA;
        for (auto& b : browses) {
            for (const auto& inst : b.instances) {
                if (b.delivered.count(inst)) continue;
                auto s = srv.find(inst);
                if (s == srv.end()) {
                    if (asked.size() < kMaxNames && asked.insert("srv " + inst).second) wantSrv.push_back(inst);
                    continue;
                }
                auto a = addrs.find(s->second.target);
                if (a == addrs.end() || a->second.empty()) {
                    if (asked.size() < kMaxNames && asked.insert("a " + s->second.target).second)
                        wantA.push_back(s->second.target);
                    continue;
                }
                b.delivered.insert(inst);
                std::string shown = truncateUtf8(s->second.shown, kMaxHostNameShown);
                b.queue->push(MdnsInstance{b.type, shown + ".", s->second.port, a->second});
            }
        }
        if (!wantSrv.empty()) send(dns::query(wantSrv, dns::kSRV));
        if (!wantA.empty()) send(dns::query(wantA, dns::kA));
    }

    // Reads what is queued on one socket; answers from senders off the arrival interface's
    // networks are dropped (RFC 6762 section 11: they cannot be from this link).
    void receiveReady(int sock, bool v6) {
        for (int n = 0; n < 64; ++n) {
            char buf[dns::kMaxPacket + 1];
            alignas(cmsghdr) char control[256];
            sockaddr_storage from{};
            iovec iov{buf, sizeof buf};
            msghdr h{};
            h.msg_name = &from;
            h.msg_namelen = sizeof from;
            h.msg_iov = &iov;
            h.msg_iovlen = 1;
            h.msg_control = control;
            h.msg_controllen = sizeof control;
            ssize_t got = ::recvmsg(sock, &h, MSG_DONTWAIT);
            if (got < 0) return;
            if ((h.msg_flags & MSG_TRUNC) || static_cast<size_t>(got) > dns::kMaxPacket) continue;
            unsigned ifindex = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ifindex = static_cast<unsigned>(info.ipi_ifindex);
                } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ifindex = info.ipi6_ifindex;
                }
            }
            bool onLink = false;
            if (!v6 && from.ss_family == AF_INET) {
                onLink = senderOnLink(nets, ifindex, ntohl(reinterpret_cast<sockaddr_in*>(&from)->sin_addr.s_addr));
            } else if (v6 && from.ss_family == AF_INET6) {
                std::array<uint8_t, 16> sender{};
                std::memcpy(sender.data(), &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, 16);
                onLink = senderOnLink6(nets6, ifindex, sender);
            }
            if (onLink) handle(std::string_view(buf, static_cast<size_t>(got)));
        }
    }

    // The IPv6 socket, best effort: a system without IPv6, or one that refuses a step, browses
    // over IPv4 alone.
    void openIPv6() {
        int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s6 < 0) return;
        int on = 1;
        (void)::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        (void)::setsockopt(s6, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        (void)::setsockopt(s6, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        int hops = 255;
        (void)::setsockopt(s6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        unsigned loop = 1;
        (void)::setsockopt(s6, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(kMdnsPort);
        any.sin6_addr = in6addr_any;
        if (::setsockopt(s6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0 ||
            ::bind(s6, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            ::close(s6);
            return;
        }
        nets6 = localIPv6Networks();
        std::set<unsigned> joined;
        for (const auto& n : nets6) {
            if (!n.multicast || joined.count(n.index)) continue;
            ipv6_mreq m{};
            inet_pton(AF_INET6, kMdnsGroup6, &m.ipv6mr_multiaddr);
            m.ipv6mr_interface = n.index;
            if (::setsockopt(s6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0) {
                joined.insert(n.index);
                sendIfaces6.push_back(n.index);
            }
        }
        if (joined.empty()) {
            ::close(s6);
            return;
        }
        fd6 = s6;
    }
};

MdnsBrowser::MdnsBrowser() : impl_(std::make_unique<Impl>()) {}
MdnsBrowser::~MdnsBrowser() = default;

Result<std::unique_ptr<MdnsBrowser>> MdnsBrowser::create() {
    std::unique_ptr<MdnsBrowser> b(new MdnsBrowser);
    Impl& i = *b->impl_;
    auto sysErr = [](const char* step) { return fail(Error(std::string(step) + ": " + std::strerror(errno))); };
    i.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (i.fd < 0) return sysErr("socket");
    int on = 1;
    // The system's own responder holds port 5353 too; both bind with address reuse.
    (void)::setsockopt(i.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    (void)::setsockopt(i.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    (void)::setsockopt(i.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    int ttl = 255;
    (void)::setsockopt(i.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    unsigned char loop = 1;
    (void)::setsockopt(i.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(i.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return sysErr("bind udp 5353");
    i.nets = localIPv4Networks();
    std::set<unsigned> joined;
    for (const auto& n : i.nets) {
        if (!n.multicast || joined.count(n.index)) continue;
        ip_mreqn m{};
        inet_pton(AF_INET, kMdnsGroup, &m.imr_multiaddr);
        m.imr_ifindex = static_cast<int>(n.index);
        if (::setsockopt(i.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
            joined.insert(n.index);
            i.sendIfaces.push_back(n.index);
        }
    }
    if (joined.empty()) {
        // No multicast interface of its own (only loopback): the group on the route's interface.
        ip_mreqn m{};
        inet_pton(AF_INET, kMdnsGroup, &m.imr_multiaddr);
        if (::setsockopt(i.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return sysErr("join 224.0.0.251");
    }
    i.openIPv6();
    return b;
}

Status MdnsBrowser::browse(const std::string& serviceType, std::shared_ptr<MdnsQueue> into) {
    std::string q = asciiLower(serviceType) + ".local";
    if (dns::encodeName(q).empty()) return fail(Error("bad service type"));
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->browses.push_back(Impl::Browse{serviceType, q, std::move(into), {}, {}});
    return {};
}

void MdnsBrowser::cancel() { impl_->cancelled = true; }

void MdnsBrowser::run(std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    Impl& i = *impl_;
    i.askPTR();
    auto again = clock::now() + std::chrono::seconds(1);
    bool askedTwice = false;
    while (!i.cancelled && clock::now() < deadline) {
        auto until = askedTwice ? deadline : std::min(deadline, again);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        pollfd p[2] = {{i.fd, POLLIN, 0}, {i.fd6, POLLIN, 0}};
        // Short waits keep a cancel prompt.
        if (::poll(p, i.fd6 >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(wait, 0, 100))) > 0) {
            if (p[0].revents) i.receiveReady(i.fd, false);
            if (i.fd6 >= 0 && p[1].revents) i.receiveReady(i.fd6, true);
        }
        if (!askedTwice && clock::now() >= again) {
            i.askPTR();
            askedTwice = true;
        }
    }
    std::lock_guard<std::mutex> lock(i.mu);
    for (auto& b : i.browses) b.queue->close();
}

MdnsResult collectMDNS(std::chrono::milliseconds listen) {
    using namespace std::chrono_literals;
    auto browser = MdnsBrowser::create();
    if (!browser) return {{}, strf("mDNS kullanılamıyor (zeroconf başlatılamadı: %v)", browser.error())};
    std::chrono::milliseconds window = std::max(listen, std::chrono::milliseconds(500));
    auto deadline = std::chrono::steady_clock::now() + window;

    // The list and the collectors' count outlive this call if a collector is late.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<MdnsInstance> list;
        int running = 0;
    };
    auto shared = std::make_shared<Shared>();
    for (const auto& s : mdnsServices()) {
        auto q = std::make_shared<MdnsQueue>();
        if (!(*browser)->browse(s.type, q)) continue;
        {
            std::lock_guard<std::mutex> lock(shared->mu);
            ++shared->running;
        }
        bool started = startDetached("DNS-SD toplayıcısı", [q, shared] {
            while (auto inst = q->pop()) {
                std::lock_guard<std::mutex> lock(shared->mu);
                shared->list.push_back(std::move(*inst));
            }
            std::lock_guard<std::mutex> lock(shared->mu);
            --shared->running;
            shared->cv.notify_all();
        });
        if (!started) {
            std::lock_guard<std::mutex> lock(shared->mu);
            --shared->running;
        }
    }
    // The browser ends at the deadline by itself (its waits are short), closing every queue.
    (*browser)->run(deadline);

    std::vector<MdnsInstance> got;
    {
        std::unique_lock<std::mutex> lock(shared->mu);
        shared->cv.wait_for(lock, 2s, [&] { return shared->running == 0; });
        got = shared->list;
    }
    MdnsResult out;
    std::set<std::string> seen;
    const std::vector<IfaceNet> nets = localIPv4Networks();
    for (const auto& inst : got) {
        std::string kind = "octoprint";
        for (const auto& s : mdnsServices())
            if (inst.serviceType == s.type) kind = s.kind;
        std::string host = inst.hostName;
        while (!host.empty() && host.back() == '.') host.pop_back();
        std::optional<std::string> name;
        if (!host.empty()) name = printableText(host);
        for (const auto& a : inst.ipv4) {
            in_addr v{};
            if (a.empty() || inet_pton(AF_INET, a.c_str(), &v) != 1 || (ntohl(v.s_addr) >> 24) == 127) continue;
            // An announcement can name any address; only those on this computer's own networks
            // are probed, and only so many (each silent one costs seconds of probing).
            if (!onLocalScanNetwork(nets, ntohl(v.s_addr))) continue;
            std::string key = strf("%s:%d", a, inst.port);
            if (!seen.insert(key).second) continue;
            if (out.candidates.size() >= kMaxMdnsCandidates) return out;
            out.candidates.push_back(MdnsCandidate{a, inst.port, kind, name});
        }
    }
    return out;
}

}  // namespace kelvora
