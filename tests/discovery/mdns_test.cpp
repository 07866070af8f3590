// DNS-SD browsing against real responders, inside the test's own network namespace.
#include "discovery/mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/scan.h"
#include "tests/discovery/namespace_fixture.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> keys(const MdnsResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.candidates)
        out.push_back(c.host + ":" + std::to_string(c.port) + " " + c.kind + " " + c.name.value_or("-"));
    std::sort(out.begin(), out.end());
    return out;
}

// Interface 2's network has the top 24 bits 0xC63364 under mask 0xFFFFFF00. Sender 0xC6336450
// shares them, so it passes arriving on 2 and fails on 3, even though 3 has a network of its own.
// Interfaces 4 and 0 have no entry, so nothing passes on them.
TEST(SenderOnLink, OnlyANetworkOfTheArrivalInterface) {
    std::vector<IfaceNet> nets = {{2, 0xC6336401, 0xFFFFFF00, true},   // 198.51.100.1/24 on 2
                                  {3, 0xCB007101, 0xFFFFFF00, true}};  // 203.0.113.1/24 on 3
    struct Case {
        unsigned ifindex;
        uint32_t sender;
        bool accepted;
    } cases[] = {{2, 0xC6336450, true},  {3, 0xCB007150, true},  {2, 0xCB007150, false},
                 {3, 0xC6336450, false}, {4, 0xC6336450, false}, {0, 0xC6336450, false}};
    for (const auto& c : cases)
        EXPECT_EQ(senderOnLink(nets, c.ifindex, c.sender), c.accepted) << c.ifindex << " " << c.sender;
}

TEST(CollectMdns, ServicesOfARealResponder) {
    KELVORA_IN_NAMESPACE([] {
        peers::TempDir dir;
        std::ofstream(dir.file("services.json")) << R"([
            {"type": "_octoprint._tcp", "instance": "Octo One", "server": "octopi.local.", "port": 80,
             "addresses": ["198.51.100.10", "198.51.100.11"]},
            {"type": "_moonraker._tcp", "instance": "Voron", "server": "voron.local.", "port": 7125,
             "addresses": ["198.51.100.20"]},
            {"type": "_klipper._tcp", "instance": "Voron", "server": "voron.local.", "port": 7125,
             "addresses": ["198.51.100.20"]},
            {"type": "_mtconnect._tcp", "instance": "Mill agent", "server": "mill.local.", "port": 5000,
             "addresses": ["127.0.0.9"]},
            {"type": "_http._tcp", "instance": "Router", "server": "router.local.", "port": 80,
             "addresses": ["198.51.100.99"]}
        ])";
        testns::PythonPeer zc("mdns/zeroconf_responder.py", {dir.file("services.json")}, dir, "zc");
        ASSERT_TRUE(zc.ready()) << zc.log();
        const MdnsResult got = collectMDNS(3s);
        EXPECT_TRUE(got.warning.empty()) << got.warning;
        // The moonraker and klipper records share voron.local port 7125; the one expected
        // candidate carries kind moonraker.
        EXPECT_EQ(keys(got), (std::vector<std::string>{"198.51.100.10:80 octoprint octopi.local",
                                                       "198.51.100.11:80 octoprint octopi.local",
                                                       "198.51.100.20:7125 moonraker voron.local"}))
            << "two addresses give two candidates; the same port under two types once; a loopback-only "
               "instance and a type that is not browsed give none";
    });
}

// KELVORA_IN_NAMESPACE sits inside the loop, so each mode gets its own child, namespace and
// responder. The late, partial and malformed modes must still yield exactly the one well-formed
// candidate, and flood exactly 64.
TEST(CollectMdns, LatePartialMalformedAndFloodedAnswers) {
    struct Case {
        const char* mode;
        size_t candidates;
    } cases[] = {{"late", 1}, {"partial", 1}, {"malformed", 1}, {"flood", 64}};
    for (const auto& c : cases) {
        KELVORA_IN_NAMESPACE([&] {
            peers::TempDir dir;
            testns::PythonPeer responder("mdns/scripted_responder.py", {c.mode}, dir, c.mode);
            ASSERT_TRUE(responder.ready()) << c.mode << "\n" << responder.log();
            const MdnsResult got = collectMDNS(2500ms);
            EXPECT_TRUE(got.warning.empty()) << c.mode;
            // ASSERT, so index 0 is never read when the count differs; it ends only this mode's
            // body, and the loop goes on to the next mode.
            ASSERT_EQ(got.candidates.size(), c.candidates) << c.mode;
            if (c.candidates == 1) {
                EXPECT_EQ(got.candidates[0].host, "198.51.100.77") << c.mode;
                EXPECT_EQ(got.candidates[0].port, 80) << c.mode;
                EXPECT_EQ(got.candidates[0].kind, "octoprint") << c.mode;
                EXPECT_EQ(got.candidates[0].name, "scripted.local") << c.mode;
            }
        });
    }
}

TEST(CollectMdns, OnlyAddressesOnTheLocalNetworksAndOnlySoMany) {
    // 64 instances of every browsed type, each host with 8 addresses on loopback's 198.51.100.0/24
    // and 8 on 203.0.113.0/24, of which loopback holds only 203.0.113.2/32 (no neighbours).
    KELVORA_IN_NAMESPACE([] {
        ASSERT_EQ(peers::runProgram({"/usr/sbin/ip", "addr", "add", "203.0.113.2/32", "dev", "lo"}), 0)
            << "could not give loopback 203.0.113.2/32";
        peers::TempDir dir;
        testns::PythonPeer responder("mdns/scripted_responder.py", {"spread"}, dir, "spread");
        ASSERT_TRUE(responder.ready()) << responder.log();
        const MdnsResult got = collectMDNS(2500ms);
        EXPECT_TRUE(got.warning.empty()) << got.warning;
        // With 64 instances of each type at 8 local addresses per host, there are more candidates
        // than kMaxMdnsCandidates, so the result must stop exactly at the cap.
        EXPECT_EQ(got.candidates.size(), kMaxMdnsCandidates);
        // rfind with position 0 is a prefix test: every kept host must start with "198.51.100.".
        for (const auto& c : got.candidates) EXPECT_EQ(c.host.rfind("198.51.100.", 0), 0u) << c.host << ":" << c.port;
    });
}

TEST(CollectMdns, NothingAnnouncedAndNoSocket) {
    KELVORA_IN_NAMESPACE([] {
        auto start = std::chrono::steady_clock::now();
        const MdnsResult quiet = collectMDNS(0ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(quiet.candidates.empty());
        EXPECT_TRUE(quiet.warning.empty());
        EXPECT_GE(took, 450ms) << "a listening time under 0.5 s listens for 0.5 s";
        // A program that holds port 5353 without sharing it.
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5353);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const MdnsResult blocked = collectMDNS(500ms);
        // Runs while fd still holds the port; discover must report the mDNS failure as its only
        // warning, the same text collectMDNS gave.
        const DiscoverResult scan = discover({}, {}, 500ms, 400ms, 1s);
        ::close(fd);
        EXPECT_TRUE(blocked.candidates.empty());
        // Only the prefix is compared, so whatever text follows it may vary.
        EXPECT_EQ(blocked.warning.rfind("mDNS kullanılamıyor (zeroconf başlatılamadı: bind udp 5353: ", 0), 0u)
            << blocked.warning;
        EXPECT_EQ(scan.warnings, std::vector<std::string>{blocked.warning});
        EXPECT_TRUE(scan.entries.empty());
    });
}

}  // namespace
}  // namespace kelvora
