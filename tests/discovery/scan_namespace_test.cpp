// The whole scan inside the test's network namespace: fake devices of every kind on the
// documentation network 198.51.100.0/24 (given to loopback there), on their devices' own ports,
// some announced by a real DNS-SD responder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/scan.h"
#include "tests/discovery/device_zoo.h"
#include "tests/discovery/namespace_fixture.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

TEST(Discover, FindsAndIdentifiesEveryKindOfDevice) {
    KELVORA_IN_NAMESPACE([] {
        peers::TempDir dir;
        testns::DeviceZoo zoo(dir);
        if (!zoo.skipReason().empty()) GTEST_SKIP() << zoo.skipReason();
        const DiscoverResult got = discover(testns::DeviceZoo::networks(), discoverPorts(), 3s, 400ms, 1500ms);
        std::vector<std::string> rows;
        for (const auto& e : got.entries) rows.push_back(testns::entryRow(e));
        EXPECT_TRUE(got.warnings.empty());
        EXPECT_EQ(rows, zoo.expectedRows());
        EXPECT_EQ(zoo.duetSessions(), 0) << "the scan gives back every session it opened";
    });
}

// A counter of the namespace's TCP layer from /proc/thread-self/net/snmp ("Tcp:" header and
// value lines), -1 when it cannot be read.
long tcpCounter(const std::string& name) {
    std::ifstream f("/proc/thread-self/net/snmp");
    std::string header, values;
    while (std::getline(f, header) && std::getline(f, values)) {
        if (header.rfind("Tcp:", 0) != 0) continue;
        std::istringstream h(header), v(values);
        std::string key, value;
        while (h >> key && v >> value)
            if (key == name) return std::stol(value);
    }
    return -1;
}

TEST(Discover, NothingIsScannedOverASlash32Interface) {
    // The outgoing route leaves through an interface that holds a /32 (a VPN or PPP address): no
    // network of neighbours lies behind it, so the scan must not connect anywhere.
    KELVORA_IN_NAMESPACE([] {
        const std::string ip = "/usr/sbin/ip";
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{ip, "link", "add", "kv32", "type", "veth", "peer", "name", "kv32p"},
              {ip, "addr", "add", "203.0.113.5/32", "dev", "kv32"},
              {ip, "link", "set", "kv32", "up"},
              {ip, "link", "set", "kv32p", "up"},
              {ip, "route", "add", "default", "dev", "kv32"}})
            ASSERT_EQ(peers::runProgram(argv), 0) << "could not run: " << argv[1] << " " << argv[2] << " " << argv[3];
        std::vector<std::string> on32, on24;
        for (const auto& n : guessSubnets()) on32.push_back(n.text());
        const long before = tcpCounter("ActiveOpens");
        const std::vector<DiscoverEntry> found = scanLocalNetworks();
        const long after = tcpCounter("ActiveOpens");
        const long opens = before < 0 || after < 0 ? -1 : after - before;
        // The same interface with a real network: that network is the one to scan.
        peers::runProgram({ip, "addr", "del", "203.0.113.5/32", "dev", "kv32"});
        peers::runProgram({ip, "addr", "add", "203.0.113.5/24", "dev", "kv32"});
        peers::runProgram({ip, "route", "replace", "default", "dev", "kv32"});
        for (const auto& n : guessSubnets()) on24.push_back(n.text());
        EXPECT_TRUE(on32.empty()) << on32.front();
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(opens, 0) << "TCP connects that the scan began";
        EXPECT_EQ(on24, std::vector<std::string>{"203.0.113.0/24"});
    });
}

}  // namespace
}  // namespace kelvora
