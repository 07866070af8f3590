/*
 * Finds devices on this computer's local networks. It picks the networks to scan from the
 * computer's addresses and interfaces, lists their hosts, and tries every port on every host in
 * one non-blocking poll loop. The open ports and the mDNS announcements are merged into candidates
 * keyed by "host:port", and each candidate is identified on a pool of worker threads. discover
 * prints progress to stdout and warnings to stderr, and returns its entries sorted by kind, host
 * and port. A process-wide counter lets each NetworkScanMark know whether another scan was already
 * running when it was made.
 */
#include "discovery/scan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "devices/elegoo.h"
#include "platform/log.h"
#include "platform/task.h"

namespace kelvora {
namespace {

// This caps the file descriptors open for the connect sweep at one time.
constexpr size_t kConnectsInFlight = 128;
// The number of worker threads that identify candidates at once.
constexpr size_t kIdentificationsAtOnce = 24;
// A UDP socket connected here only learns the route's local address; nothing is sent.
constexpr const char* kRouteProbeAddress = "8.8.8.8";

std::string dotted(uint32_t hostOrder) {
    return strf("%d.%d.%d.%d", (hostOrder >> 24) & 255, (hostOrder >> 16) & 255, (hostOrder >> 8) & 255,
                hostOrder & 255);
}

// Reads 4 big-endian bytes; callers check the size first, because a shorter string would be read
// out of range.
uint32_t bytesToU32(const std::string& b) {
    return (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
           uint32_t(uint8_t(b[3]));
}

std::string u32ToBytes(uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 255);
    return b;
}

// The prefix length of a mask of leading ones; -1 otherwise.
int prefixLength(const std::string& mask) {
    if (mask.size() != 4) return -1;
    uint32_t m = bytesToU32(mask);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n))) ++n;
    uint32_t expect = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
    return m == expect ? n : -1;
}

void out(const std::string& line) {
    // The flush makes each progress line appear at once.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void err(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

}  // namespace

std::string Subnet::text() const {
    int n = prefixLength(mask);
    // A malformed address or mask yields "", which would still act as a key in subnetsOfAddresses.
    if (address.size() != 4 || n < 0) return "";
    return dotted(bytesToU32(address)) + "/" + std::to_string(n);
}

std::vector<Subnet> subnetsOfAddresses(const std::vector<std::string>& candidates,
                                       const std::vector<IfaceNet>& ifaces) {
    // The set collapses duplicate address texts, so each address is checked once.
    std::set<std::string> distinct(candidates.begin(), candidates.end());
    std::map<std::string, Subnet> nets;
    for (const auto& c : distinct) {
        in_addr v4{};
        in6_addr v6{};
        uint32_t a;
        if (inet_pton(AF_INET, c.c_str(), &v4) == 1) {
            a = ntohl(v4.s_addr);
        } else if (inet_pton(AF_INET6, c.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
            a = (uint32_t(v6.s6_addr[12]) << 24) | (uint32_t(v6.s6_addr[13]) << 16) | (uint32_t(v6.s6_addr[14]) << 8) |
                v6.s6_addr[15];
        } else {
            continue;
        }
        if ((a >> 24) == 127) continue;
        // Only a network that an interface holds, as it holds it: a /32 VPN or PPP address, or a
        // name that resolves to an address no interface has, has no neighbours to scan.
        for (const auto& i : ifaces) {
            if (i.address != a) continue;
            if (auto n = scanNetworkOf(i)) {
                Subnet s{u32ToBytes(n->first), u32ToBytes(n->second)};
                // Keying by text stores a network reached from two addresses only once, and
                // returns the list in string order of the text.
                nets.emplace(s.text(), s);
            }
        }
    }
    std::vector<Subnet> outList;
    for (auto& [text, s] : nets) outList.push_back(s);
    return outList;
}

namespace {
// The local address of the outgoing route and the host name's addresses.
std::vector<std::string> systemAddresses() {
    std::vector<std::string> candidates;
    // If the system has no route, connect fails and only the host name's addresses remain.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        inet_pton(AF_INET, kRouteProbeAddress, &to.sin_addr);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            uint32_t a = ntohl(local.sin_addr.s_addr);
            if ((a >> 24) != 127 && a != 0) candidates.push_back(dotted(a));
        }
        ::close(fd);
    }
    char name[256] = {};
    // Passing one byte less than the buffer keeps a terminating NUL even if the name is truncated.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
        auto addrs = resolveHost(name, 0, AF_UNSPEC, deadlineIn(std::chrono::seconds(2)));
        if (addrs) {
            for (const auto& sa : *addrs) {
                std::string t = sa.text();
                // The address text is split with splitHostPort, and only the host part is kept.
                auto hp = splitHostPort(t);
                if (hp) candidates.push_back(hp->first);
            }
        }
    }
    return candidates;
}
}  // namespace

std::vector<Subnet> guessSubnets(const SubnetSources& from) {
    // Either source in SubnetSources replaces the system query when it is set.
    return subnetsOfAddresses(from.addresses ? from.addresses() : systemAddresses(),
                              from.interfaces ? from.interfaces() : localIPv4Networks());
}

void hostsIn(const Subnet& net, const std::function<void(const std::string&)>& fn) {
    if (net.address.size() != 4) return;
    int n = prefixLength(net.mask);
    // Networks wider than /16 (over 65536 addresses) are skipped.
    if (n < 16) return;
    uint32_t base = bytesToU32(net.address) & bytesToU32(net.mask);
    uint64_t size = uint64_t(1) << (32 - n);
    if (n >= 31) {
        for (uint64_t i = 0; i < size; ++i) fn(dotted(static_cast<uint32_t>(base + i)));
        return;
    }
    for (uint64_t i = 1; i + 1 < size; ++i) fn(dotted(static_cast<uint32_t>(base + i)));
}

std::vector<std::pair<std::string, std::string>> tcpScan(const std::vector<std::string>& hosts,
                                                         const std::vector<int>& ports,
                                                         std::chrono::milliseconds timeout) {
    // Non-blocking connects on one poll loop: at most kConnectsInFlight sockets at a time, each
    // given up at its own deadline. No thread per attempt, so a /16 costs sockets, not threads.
    struct Attempt {
        int fd;
        size_t host;
        int port;
        Deadline until;
    };
    std::vector<std::pair<std::string, std::string>> hits;
    std::vector<Attempt> live;
    size_t next = 0;
    // Job k stands for host k / ports.size() and port k % ports.size(), so the ports change
    // fastest. With two ports, job 3 is host 1 on ports[1]. With no ports, total is 0 and nothing
    // starts.
    const size_t total = hosts.size() * ports.size();
    auto launch = [&]() {
        while (live.size() < kConnectsInFlight && next < total) {
            size_t h = next / ports.size();
            int port = ports[next % ports.size()];
            ++next;
            sockaddr_storage ss{};
            socklen_t len = 0;
            auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
            if (inet_pton(AF_INET, hosts[h].c_str(), &v4->sin_addr) == 1) {
                v4->sin_family = AF_INET;
                v4->sin_port = htons(static_cast<uint16_t>(port));
                len = sizeof *v4;
            } else if (inet_pton(AF_INET6, hosts[h].c_str(), &v6->sin6_addr) == 1) {
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(static_cast<uint16_t>(port));
                len = sizeof *v6;
            } else {
                // A host that is not an address literal is skipped, while its job number still
                // counts.
                continue;
            }
            int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
            // A connect that completes at once counts as a hit straight away.
            if (rc == 0) {
                hits.emplace_back(hosts[h], std::to_string(port));
                ::close(fd);
            } else if (errno == EINPROGRESS) {
                live.push_back({fd, h, port, deadlineIn(timeout)});
            } else {
                ::close(fd);
            }
        }
    };
    launch();
    std::vector<pollfd> pfds;
    while (!live.empty()) {
        pfds.assign(live.size(), pollfd{});
        auto now = std::chrono::steady_clock::now();
        auto soonest = live.front().until;
        for (size_t i = 0; i < live.size(); ++i) {
            pfds[i] = {live[i].fd, POLLOUT, 0};
            soonest = std::min(soonest, live[i].until);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count();
        ::poll(pfds.data(), pfds.size(), static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000)));
        now = std::chrono::steady_clock::now();
        std::vector<Attempt> still;
        still.reserve(live.size());
        for (size_t i = 0; i < live.size(); ++i) {
            Attempt& a = live[i];
            // Any event ends the attempt. It is a hit only when SO_ERROR is 0 and the socket
            // reported POLLOUT; an error or hang-up is closed as a miss.
            if (pfds[i].revents != 0) {
                int soErr = 0;
                socklen_t l = sizeof soErr;
                if (::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &soErr, &l) == 0 && soErr == 0 &&
                    (pfds[i].revents & POLLOUT))
                    hits.emplace_back(hosts[a.host], std::to_string(a.port));
                ::close(a.fd);
            } else if (now >= a.until) {
                ::close(a.fd);
            } else {
                still.push_back(a);
            }
        }
        live.swap(still);
        // Slots freed in this round are filled again before the next poll.
        launch();
    }
    std::sort(hits.begin(), hits.end());
    return hits;
}

const std::vector<int>& discoverPorts() {
    // The order of this list is the order in which each host's ports are tried.
    static const std::vector<int> ports = {80, 5000, 8000, 8080, 5380, 7125, 1883, 3030, 8883, 8899, 9998, 5007, 4840, 502};
    return ports;
}

std::string deviceClassForKind(const std::string& kind) {
    static const std::map<std::string, std::string> classes = {
        {"rrf", "printer"},      {"bambu", "printer"},     {"elegoo", "printer"},    {"creality", "printer"},
        {"octoprint", "printer"}, {"prusalink", "printer"}, {"snapmaker", "printer"}, {"moonraker", "printer"},
        {"flashforge", "printer"}, {"grbl", "cnc"},         {"opcua", "cnc"},         {"cncjs", "cnc"},
        {"modbus", "cnc"},        {"linuxcnc", "cnc"},      {"mtconnect", "cnc"},     {"ruida", "laser"},
        {"lightburn", "laser"}};
    auto it = classes.find(kind);
    // Kinds that are not listed, including "", map to "unknown".
    return it == classes.end() ? "unknown" : it->second;
}

bool apiKeyRequired(const std::string& kind) { return kind == "octoprint" || kind == "prusalink" || kind == "bambu"; }

std::string formatHost(const std::string& host) {
    // A bare IPv6 literal is bracketed; a host that already starts with "[" is left as it is.
    if (host.find(':') != std::string::npos && !startsWith(host, "[")) return "[" + host + "]";
    return host;
}

std::string joinPorts(const std::vector<int>& ports) {
    std::vector<std::string> parts;
    for (int p : ports) parts.push_back(std::to_string(p));
    return join(parts, ",");
}

DiscoverEntry identifyCandidate(const ScanCandidate& c, std::chrono::milliseconds t) {
    const bool kindGiven = !c.kind.empty() && c.kind != "unknown";
    if (auto e = fingerprintHostPort(c.host, c.port, t)) {
        // An mDNS kind overrides the HTTP kind. The HTTP name wins, and the mDNS name fills in
        // only when the probe found no name.
        if (kindGiven) e->kind = c.kind;
        if (!e->name) e->name = c.name;
        return *e;
    }
    if (auto e = machineHTTPFingerprint(c.host, c.port, t)) return *e;
    if (auto e = industrialFingerprint(c.host, c.port, t)) return *e;
    auto rule = [&](const char* kind, const char* name, bool key) {
        return DiscoverEntry{.host = c.host, .port = c.port, .kind = kind, .deviceClass = "printer", .name = name,
                             .apiKeyRequired = key};
    };
    // The Elegoo checks each run only on their own port, so another port never triggers them.
    if (c.port == kCC2MqttPort && cc2Discover(c.host, t)) return rule("elegoo", "Elegoo Centauri (CC1/CC2)", true);
    if (c.port == kSdcpPort && sdcpProbe(c.host, t))
        return rule("elegoo", "Elegoo Centauri Carbon (SDCP)", false);
    // Port 8883 with no other match is taken to be Bambu without any probe.
    if (c.port == 8883) return rule("bambu", "Bambu Lab (LAN)", true);
    // Nothing matched, so the entry keeps the mDNS kind or becomes "unknown".
    std::string kind = c.kind.empty() ? "unknown" : c.kind;
    return DiscoverEntry{.host = c.host, .port = c.port, .kind = kind, .deviceClass = deviceClassForKind(kind),
                         .name = c.name};
}

DiscoverResult discover(const std::vector<Subnet>& networks, const std::vector<int>& ports,
                        std::chrono::milliseconds mdnsListen, std::chrono::milliseconds connectTimeout,
                        std::chrono::milliseconds probeTimeout, const MdnsSource& mdns) {
    DiscoverResult result;
    if (!networks.empty()) {
        std::vector<std::string> texts;
        for (const auto& n : networks) texts.push_back(n.text());
        out(strf("Ağ taranıyor: %s\n", join(texts, ", ")));
    }
    out(strf("TCP taraması: %d port (%s), bağlantı zaman aşımı %.2f sn\n", ports.size(), joinPorts(ports),
             std::chrono::duration<double>(connectTimeout).count()));
    std::vector<std::string> hosts;
    for (const auto& n : networks) hostsIn(n, [&](const std::string& h) { hosts.push_back(h); });

    std::map<std::string, ScanCandidate> candidates;
    if (!hosts.empty() && !ports.empty()) {
        for (auto& [h, p] : tcpScan(hosts, ports, connectTimeout)) {
            int port = static_cast<int>(parseInt(p).value_or(0));
            // A TCP candidate has no kind or name until mDNS supplies them.
            candidates[strf("%s:%d", h, port)] = ScanCandidate{h, port, "", std::nullopt};
        }
    }

    MdnsResult m = mdns ? mdns(mdnsListen) : collectMDNS(mdnsListen);
    // A warning comes only with no mDNS candidates, so it replaces the announcement merge.
    if (!m.warning.empty()) {
        err(m.warning);
        result.warnings.push_back(m.warning);
    } else {
        out(strf("mDNS dinlendi (%.1f sn), %d servis bulundu.\n", std::chrono::duration<double>(mdnsListen).count(),
                 m.candidates.size()));
        for (const auto& mc : m.candidates) {
            std::string key = strf("%s:%d", mc.host, mc.port);
            auto it = candidates.find(key);
            if (it == candidates.end()) {
                candidates[key] = ScanCandidate{mc.host, mc.port, mc.kind, mc.name};
                continue;
            }
            // An announcement fills in the kind and name of an open port only where the TCP
            // candidate has none of its own.
            if (it->second.kind.empty() || it->second.kind == "unknown") it->second.kind = mc.kind;
            if (!it->second.name) it->second.name = mc.name;
        }
    }
    if (candidates.empty()) {
        out("Keşfedilen yazıcı yok.\n");
        return result;
    }
    out(strf("Tanıma uçları deneniyor: %d aday…\n", candidates.size()));

    // A fixed pool of workers, each taking the next candidate: at most kIdentificationsAtOnce run.
    std::vector<ScanCandidate> list;
    // The map is ordered by its "host:port" text, so candidates are identified in that order.
    for (auto& [key, c] : candidates) list.push_back(c);
    std::vector<DiscoverEntry> entries(list.size());
    std::atomic<size_t> nextJob{0};
    // One identification that fails in an unforeseen way leaves its candidate unknown, not the scan.
    auto work = [&] {
        // fetch_add hands each index to exactly one worker.
        for (size_t i; (i = nextJob.fetch_add(1)) < list.size();) {
            // When runGuarded reports a failure, the candidate is recorded as "unknown" rather
            // than left default-built.
            if (!runGuarded("cihaz tanıma", [&] { entries[i] = identifyCandidate(list[i], probeTimeout); }))
                entries[i] = DiscoverEntry{
                    .host = list[i].host, .port = list[i].port, .kind = "unknown", .deviceClass = "unknown"};
        }
    };
    {
        GuardedThreads workers;
        for (size_t w = 0; w < std::min(kIdentificationsAtOnce, list.size()); ++w)
            if (!workers.start("tarama görevi", work)) break;  // the workers there are take the rest
        // If no thread could be started, this thread identifies every candidate itself.
        if (workers.size() == 0) work();
    }
    // Sorted by kind, then by host as a string, then by port.
    std::sort(entries.begin(), entries.end(), [](const DiscoverEntry& a, const DiscoverEntry& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.host != b.host) return a.host < b.host;
        return a.port < b.port;
    });
    result.entries = std::move(entries);
    return result;
}

namespace {
std::atomic<int> scansRunning{0};
}
// othersRunning_ is true when another mark already existed at the moment this one was made.
NetworkScanMark::NetworkScanMark() : othersRunning_(scansRunning.fetch_add(1) != 0) {}
NetworkScanMark::~NetworkScanMark() { scansRunning.fetch_sub(1); }

std::vector<DiscoverEntry> scanLocalNetworks() {
    using namespace std::chrono_literals;
    auto nets = guessSubnets();
    // With no network to scan, the scan returns nothing, and that includes mDNS.
    if (nets.empty()) return {};
    // 3 s of mDNS listening, 400 ms per connect and 1500 ms per probe; the result's warnings are
    // dropped.
    return discover(nets, discoverPorts(), 3s, 400ms, 1500ms).entries;
}

}  // namespace kelvora
