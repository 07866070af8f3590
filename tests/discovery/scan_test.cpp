/*
 * Unit checks of the scan's pure parts, with no network needed except unanswered loopback probes:
 * turning addresses and interfaces into networks to scan, listing a network's hosts, the kind
 * tables, matching JSON replies to device kinds, and naming a candidate by port rules when every
 * probe fails. The helpers build inputs from dotted text: net gives a Subnet of raw 4-byte
 * network-order address and mask, iface an IfaceNet with a host-order address and a prefix mask,
 * and hostsOf and texts turn results into string lists that EXPECT_EQ can compare.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "discovery/scan.h"

namespace kelvora {
namespace {

// inet_pton writes the address in network byte order, so the two strings hold the bytes as they
// appear on the wire; a malformed text leaves them all zero because the structs start zeroed.
Subnet net(const char* addr, const char* mask) {
    in_addr a{}, m{};
    inet_pton(AF_INET, addr, &a);
    inet_pton(AF_INET, mask, &m);
    return Subnet{std::string(reinterpret_cast<const char*>(&a), 4), std::string(reinterpret_cast<const char*>(&m), 4)};
}

std::vector<std::string> hostsOf(const Subnet& n) {
    std::vector<std::string> out;
    hostsIn(n, [&](const std::string& h) { out.push_back(h); });
    return out;
}

// Host byte order, so masks and comparisons with IfaceNet fields are plain integer arithmetic.
uint32_t ip4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

IfaceNet iface(unsigned index, const char* addr, int prefix, bool pointToPoint = false) {
    IfaceNet n;
    n.index = index;
    n.address = ip4(addr);
    // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined; for 24 the
    // mask is ~0 << 8 = 0xFFFFFF00.
    n.mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    // An interface is multicast exactly when it is not point-to-point, matching the usual flags of
    // a LAN versus a PPP or VPN link.
    n.multicast = !pointToPoint;
    n.pointToPoint = pointToPoint;
    return n;
}

std::vector<std::string> texts(const std::vector<Subnet>& nets) {
    std::vector<std::string> out;
    for (const auto& s : nets) out.push_back(s.text());
    return out;
}

TEST(Subnets, AddressesBecomeDistinctSortedNetworksOfTheirInterfaces) {
    const std::vector<IfaceNet> ifaces = {iface(2, "203.0.113.9", 24), iface(3, "198.51.100.77", 24),
                                          iface(4, "198.51.100.9", 24), iface(1, "127.0.1.1", 8)};
    EXPECT_EQ(texts(subnetsOfAddresses({"203.0.113.9", "198.51.100.9", "198.51.100.77", "127.0.1.1", "::1", "fe80::1",
                                        "::ffff:203.0.113.9", "not an address", "198.51.100.9"},
                                       ifaces)),
              (std::vector<std::string>{"198.51.100.0/24", "203.0.113.0/24"}))
        << "loopback and IPv6 dropped, the mapped form counts as IPv4, the same network once, sorted as text";
    EXPECT_TRUE(subnetsOfAddresses({}, ifaces).empty());
    EXPECT_TRUE(subnetsOfAddresses({"198.51.100.9"}, {}).empty()) << "no interface holds it";
}

TEST(GuessSubnets, OnlyNetworksThatAnInterfaceHoldsWithItsRealPrefix) {
    // The route's local address or a host-name address on an interface of each kind a PC has:
    // a LAN, a narrower LAN, a wide one, a VPN or PPP /32, a point-to-point link, and a name that
    // resolves to an address no interface holds any more.
    struct Case {
        const char* what;
        std::vector<IfaceNet> ifaces;
        std::vector<std::string> addresses;
        std::vector<std::string> want;
    } cases[] = {
        {"/32 VPN address", {iface(5, "203.0.113.5", 32)}, {"203.0.113.5"}, {}},
        {"/31 link", {iface(5, "203.0.113.4", 31)}, {"203.0.113.4"}, {}},
        {"/30", {iface(2, "198.51.100.6", 30)}, {"198.51.100.6"}, {"198.51.100.4/30"}},
        {"/25", {iface(2, "198.51.100.200", 25)}, {"198.51.100.200"}, {"198.51.100.128/25"}},
        {"/24", {iface(2, "198.51.100.7", 24)}, {"198.51.100.7"}, {"198.51.100.0/24"}},
        {"/16: the /24 around the address", {iface(2, "203.0.113.40", 16)}, {"203.0.113.40"}, {"203.0.113.0/24"}},
        {"PPPoE public address on a point-to-point link", {iface(6, "203.0.113.66", 24, true)}, {"203.0.113.66"}, {}},
        {"stale name", {iface(2, "198.51.100.7", 24)}, {"203.0.113.50"}, {}},
        {"stale name beside the route's address",
         {iface(2, "198.51.100.7", 24), iface(5, "203.0.113.5", 32)},
         {"203.0.113.5", "198.51.100.7", "198.51.100.99"},
         {"198.51.100.0/24"}},
        {"a mask that is no prefix",
         {[] {
             IfaceNet n = iface(2, "198.51.100.7", 24);
             // 0xFFFF00FF has a gap of zero bits, so it matches no prefix length and the network
             // is refused.
             n.mask = 0xFFFF00FFu;
             return n;
         }()},
         {"198.51.100.7"},
         {}},
    };
    for (const auto& c : cases) {
        SubnetSources from;
        // The callbacks capture the current case by reference; they are only called inside
        // guessSubnets during this iteration, while c is still alive.
        from.addresses = [&] { return c.addresses; };
        from.interfaces = [&] { return c.ifaces; };
        EXPECT_EQ(texts(guessSubnets(from)), c.want) << c.what;
    }
}

TEST(GuessSubnets, AnnouncedAddressesOnlyOnALocalNetwork) {
    const std::vector<IfaceNet> ifaces = {iface(2, "198.51.100.200", 25), iface(3, "203.0.113.40", 16),
                                          iface(5, "203.0.113.5", 32), iface(6, "203.0.113.66", 24, true)};
    struct Case {
        const char* addr;
        bool local;
    } cases[] = {{"198.51.100.130", true},  {"198.51.100.254", true},  {"198.51.100.100", false},
                 {"198.51.100.128", false}, {"198.51.100.255", false}, {"203.0.113.41", true},
                 {"203.0.112.41", false},   {"203.0.113.5", true},     {"203.0.113.6", true},
                 {"203.0.0.1", false},      {"8.8.8.8", false}};
    for (const auto& c : cases) EXPECT_EQ(onLocalScanNetwork(ifaces, ip4(c.addr)), c.local) << c.addr;
    // Without the wide interface, the /32 and the point-to-point link make no neighbours.
    const std::vector<IfaceNet> narrow = {iface(5, "203.0.113.5", 32), iface(6, "203.0.113.66", 24, true)};
    for (const char* a : {"203.0.113.5", "203.0.113.6", "203.0.113.67"})
        EXPECT_FALSE(onLocalScanNetwork(narrow, ip4(a))) << a;
}

TEST(Subnets, HostsOfANetworkByPrefix) {
    // A /24 lists 254 hosts, leaving out the network address .0 and the broadcast .255.
    auto h24 = hostsOf(net("192.168.1.0", "255.255.255.0"));
    ASSERT_EQ(h24.size(), 254u);
    EXPECT_EQ(h24.front(), "192.168.1.1");
    EXPECT_EQ(h24.back(), "192.168.1.254");
    auto h16 = hostsOf(net("10.1.0.0", "255.255.0.0"));
    ASSERT_EQ(h16.size(), 65534u);
    EXPECT_EQ(h16.back(), "10.1.255.254");
    // /16 is the widest network listed; 65534 hosts per /16 is the largest count hostsIn returns.
    EXPECT_TRUE(hostsOf(net("10.0.0.0", "255.254.0.0")).empty()) << "/15 is too wide";
    // /32 and /31 have no network or broadcast address to drop, so every address in them is
    // listed.
    EXPECT_EQ(hostsOf(net("10.0.0.7", "255.255.255.255")), (std::vector<std::string>{"10.0.0.7"}));
    EXPECT_EQ(hostsOf(net("10.0.0.6", "255.255.255.254")), (std::vector<std::string>{"10.0.0.6", "10.0.0.7"}));
    EXPECT_TRUE(hostsOf(net("10.0.0.0", "255.0.255.0")).empty()) << "a mask that is no prefix";
    // Sixteen-byte strings are treated as a non-IPv4 network and give no hosts.
    EXPECT_TRUE(hostsOf(Subnet{std::string(16, '\0'), std::string(16, '\xff')}).empty()) << "not IPv4";
}

TEST(ScanTables, KindsClassesKeysAndTexts) {
    struct Case {
        const char* kind;
        const char* cls;
        bool key;
    } cases[] = {{"octoprint", "printer", true},  {"prusalink", "printer", true}, {"bambu", "printer", true},
                 {"moonraker", "printer", false}, {"elegoo", "printer", false},   {"grbl", "cnc", false},
                 {"modbus", "cnc", false},        {"ruida", "laser", false},      {"lightburn", "laser", false},
                 {"unknown", "unknown", false},   {"tasmota", "unknown", false},  {"", "unknown", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(deviceClassForKind(c.kind), c.cls) << c.kind;
        EXPECT_EQ(apiKeyRequired(c.kind), c.key) << c.kind;
    }
    EXPECT_EQ(formatHost("fe80::1"), "[fe80::1]");
    // An already bracketed IPv6 host is left as it is, not bracketed twice.
    EXPECT_EQ(formatHost("[fe80::1]"), "[fe80::1]");
    EXPECT_EQ(formatHost("192.168.1.5"), "192.168.1.5");
    // The list keeps discoverPorts' order, comma-separated without spaces.
    EXPECT_EQ(joinPorts(discoverPorts()), "80,5000,8000,8080,5380,7125,1883,3030,8883,8899,9998,5007,4840,502");
}

TEST(LooksLike, RepliesOfEachKind) {
    struct Case {
        const char* kind;
        const char* reply;
        bool match;
    } cases[] = {
        // OctoPrint's GET /api/version (docs.octoprint.org, "Version information").
        {"octoprint", R"({"api":"0.1","server":"1.10.2","text":"OctoPrint 1.10.2"})", true},
        {"octoprint", R"({"api":"0.1","server":"1.10.2"})", false},
        {"octoprint", "{}", false},
        // Creality K1 (Moonraker's printer/info with the printer's own host name).
        {"creality", R"({"result":{"state":"ready","hostname":"K1Max-0A1B","software_version":"v0.11.0"}})", true},
        {"creality", R"({"result":{"hostname":"mainsailos","model":"  SPARKX i7 "}})", true},
        {"creality", R"({"result":{},"model":"Ender-3 V3"})", true},
        {"creality", R"({"result":{"state":"ready","hostname":"voron"}})", false},
        // Moonraker's server/info.
        {"moonraker", R"({"result":{"klippy_connected":true,"klippy_state":"ready"}})", true},
        {"moonraker", R"({"result":{"moonraker_version":"v0.9.3"}})", true},
        {"moonraker", R"({"result":{}})", false},
        {"moonraker", R"({"result":"klippy_state"})", false},
        // PrusaLink's api/v1/info, and the MK3's Prusa-Link without a vendor name.
        {"prusalink", R"({"hostname":"prusa-mk4","vendor":{"name":"Prusa Research","text":"Original Prusa MK4"}})",
         true},
        {"prusalink", R"({"hostname":"mk3","firmware":"3.13.2","vendor":5})", true},
        {"prusalink", R"({"hostname":"mk3","firmware":"3.13.2"})", false},
        // Duet Software Framework's machine/status object model.
        {"rrf", R"({"state":{"status":"idle"},"heat":{"heaters":[]}})", true},
        {"rrf", R"({"state":{"status":"idle"}})", false},
        {"rrf", R"({"state":"idle","heat":{}})", false},
        {"mtconnect", R"({"mtconnect":true})", false},
    };
    for (const auto& c : cases) {
        auto j = parseJson(c.reply);
        // ASSERT stops the test before *j is dereferenced on a literal that failed to parse.
        ASSERT_TRUE(j) << c.reply;
        EXPECT_EQ(looksLike(*j, c.kind), c.match) << c.kind << " " << c.reply;
    }
    EXPECT_FALSE(looksLike(Json::array({"octoprint"}), "octoprint")) << "an array never matches";
}

TEST(Identify, PortRulesAndFallbackWithoutAnyProbeHit) {
    // Nothing listens on these loopback ports: every probe fails, so only the rules are left.
    using namespace std::chrono_literals;
    // Port 8883 alone names the candidate Bambu, with the API key flag set and no manufacturer;
    // the 300 ms limit keeps each failed probe short.
    DiscoverEntry bambu = identifyCandidate({"127.0.0.1", 8883, "", std::nullopt}, 300ms);
    EXPECT_EQ(bambu.kind, "bambu");
    EXPECT_EQ(bambu.name, "Bambu Lab (LAN)");
    EXPECT_EQ(bambu.apiKeyRequired, true);
    EXPECT_FALSE(bambu.manufacturer);

    DiscoverEntry bare = identifyCandidate({"127.0.0.1", 9998, "", std::nullopt}, 300ms);
    EXPECT_EQ(bare.kind, "unknown");
    EXPECT_EQ(bare.deviceClass, "unknown");
    EXPECT_FALSE(bare.name);
    // apiKeyRequired is optional here: EXPECT_FALSE passes because no value is set.
    EXPECT_FALSE(bare.apiKeyRequired) << "no probe recognised it: the flag is absent";

    // When the third and fourth fields are given, the kind "linuxcnc" and name "mill.local" are
    // taken from them, and the class follows from the kind.
    DiscoverEntry announced = identifyCandidate({"127.0.0.1", 9998, "linuxcnc", "mill.local"}, 300ms);
    EXPECT_EQ(announced.kind, "linuxcnc");
    EXPECT_EQ(announced.deviceClass, "cnc");
    EXPECT_EQ(announced.name, "mill.local");

    // Unlike 8883, these ports give no kind by themselves: without a reply the candidate stays
    // unknown.
    for (int port : {1883, 3030}) {
        DiscoverEntry e = identifyCandidate({"127.0.0.1", port, "", std::nullopt}, 300ms);
        EXPECT_EQ(e.kind, "unknown") << port << ": no Elegoo answer, no Elegoo";
    }
}

}  // namespace
}  // namespace kelvora
