#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/records.h"
#include "discovery/mdns.h"

// The network scan: local /24 networks, a TCP sweep of a fixed port list, the services that
// DNS-SD announces, and one identification per open port.
namespace kelvora {

// One IPv4 network: the address (4 bytes, network order) and its mask (4 bytes).
struct Subnet {
    std::string address;  // 4 raw bytes
    std::string mask;     // 4 raw bytes
    std::string text() const;  // "192.168.1.0/24"; "" when the mask is not a prefix
};

// What guessSubnets learns from the system; unset members: this computer's own.
struct SubnetSources {
    // The local address of the outgoing route and the host name's addresses, in any text form.
    std::function<std::vector<std::string>()> addresses;
    std::function<std::vector<IfaceNet>()> interfaces;  // default: localIPv4Networks
};
// The local networks to scan, distinct and sorted by their text; possibly empty.
std::vector<Subnet> guessSubnets(const SubnetSources& from = {});
// The networks of candidate addresses: for each IPv4 address (non-IPv4 and loopback ones dropped)
// that an interface holds, that interface's scanNetworkOf. An address that no interface holds (a
// host name that resolves to a stale address) gives nothing.
std::vector<Subnet> subnetsOfAddresses(const std::vector<std::string>& candidates, const std::vector<IfaceNet>& ifaces);
// Every host address of an IPv4 network from /16 to /32, ascending, as "%d.%d.%d.%d".
void hostsIn(const Subnet& net, const std::function<void(const std::string&)>& fn);
// The (host, decimal port) pairs that accept a TCP connection, sorted by host then port text.
std::vector<std::pair<std::string, std::string>> tcpScan(const std::vector<std::string>& hosts,
                                                         const std::vector<int>& ports,
                                                         std::chrono::milliseconds timeout);

// The ports that every scan tries.
const std::vector<int>& discoverPorts();
std::string deviceClassForKind(const std::string& kind);
bool apiKeyRequired(const std::string& kind);
std::string formatHost(const std::string& host);
std::string joinPorts(const std::vector<int>& ports);

// The identification probes of one open port.
bool looksLike(const Json& reply, const std::string& kind);
std::optional<DiscoverEntry> fingerprintHostPort(const std::string& host, int port, std::chrono::milliseconds t);
std::pair<std::optional<std::string>, std::optional<std::string>> moonrakerExtra(const std::string& host, int port,
                                                                                 std::chrono::milliseconds t);
std::optional<DiscoverEntry> machineHTTPFingerprint(const std::string& host, int port, std::chrono::milliseconds t);
std::optional<DiscoverEntry> industrialFingerprint(const std::string& host, int port, std::chrono::milliseconds t);
bool probeModbus(const std::string& host, int port, std::chrono::milliseconds t);
bool probeOPCUA(const std::string& host, int port, std::chrono::milliseconds t);
// The OPC UA Hello message for an endpoint text.
std::string opcuaHello(const std::string& endpoint);

// The Elegoo probes of the port rules: the SDCP WebSocket answers with an SDCP message.
bool sdcpProbe(const std::string& host, std::chrono::milliseconds t);

// A candidate of a scan: an open port, or a service that DNS-SD announced.
struct ScanCandidate {
    std::string host;
    int port = 0;
    std::string kind;  // empty for a bare TCP hit
    std::optional<std::string> name;
};
// The one entry of a candidate (the identification steps in order).
DiscoverEntry identifyCandidate(const ScanCandidate& c, std::chrono::milliseconds t);

struct DiscoverResult {
    std::vector<DiscoverEntry> entries;
    std::vector<std::string> warnings;  // empty or one text
};
// The whole scan; progress lines go to the standard output. The DNS-SD source can be replaced
// (tests hand in a fixed answer); by default it is collectMDNS.
using MdnsSource = std::function<MdnsResult(std::chrono::milliseconds)>;
DiscoverResult discover(const std::vector<Subnet>& networks, const std::vector<int>& ports,
                        std::chrono::milliseconds mdnsListen, std::chrono::milliseconds connectTimeout,
                        std::chrono::milliseconds probeTimeout, const MdnsSource& mdns = {});
// What both callers scan: guessSubnets, and discover with the standard times when there are networks.
std::vector<DiscoverEntry> scanLocalNetworks();

// Counts a network scan of this process (the automatic one, the interface's) for its lifetime: a
// scan of a network full of silent hosts can outlast the automatic scan's timer, and the
// automatic scan never starts while another one runs.
class NetworkScanMark {
public:
    NetworkScanMark();
    ~NetworkScanMark();
    NetworkScanMark(const NetworkScanMark&) = delete;
    NetworkScanMark& operator=(const NetworkScanMark&) = delete;
    // Whether another scan was running when this one began.
    bool othersRunning() const { return othersRunning_; }

private:
    bool othersRunning_;
};

}  // namespace kelvora
