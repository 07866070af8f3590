#include "devices/ruida.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>
#include <vector>
#include <string>

#include "base/net.h"
#include "tests/peers/ruida_peer.h"

using namespace kelvora;
using kelvora::peers::RuidaPeer;

namespace {

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

}  // namespace

TEST(Ruida, ByteTransform) {
    // The controller's own scrambling, checked against the fake controller's separate copy.
    for (int b = 0; b < 256; ++b) {
        auto u = static_cast<uint8_t>(b);
        EXPECT_EQ(ruidaSwizzleByte(u), RuidaPeer::scramble(u)) << b;
        EXPECT_EQ(ruidaUnswizzleByte(ruidaSwizzleByte(u)), u) << b;
    }
    EXPECT_EQ(ruidaSwizzleByte(0xDA), 0xD4);
    EXPECT_EQ(ruidaSwizzleByte(0x00), 0x89);
    EXPECT_EQ(ruidaSwizzle(bytes({0xDA, 0x00, 0x04, 0x00})), bytes({0xD4, 0x89, 0x8D, 0x89}));
    EXPECT_EQ(ruidaUnswizzle(bytes({0xD4, 0x89, 0x8D, 0x89})), bytes({0xDA, 0x00, 0x04, 0x00}));
}

TEST(Ruida, PacketCarriesChecksumOfSentBytes) {
    // Two checksum bytes (0xD4 + 0x89 + 0x8D + 0x89 = 0x0273) and the four scrambled command bytes.
    EXPECT_EQ(ruidaPacket(bytes({0xDA, 0x00, 0x04, 0x00})), bytes({0x02, 0x73, 0xD4, 0x89, 0x8D, 0x89}));
    // The sum keeps its low 16 bits.
    std::string longCmd(400, '\x7F');
    std::string p = ruidaPacket(longCmd);
    unsigned sum = 400u * ruidaSwizzleByte(0x7F);
    EXPECT_EQ(static_cast<uint8_t>(p[0]), (sum >> 8) & 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(p[1]), sum & 0xFF);
}

TEST(Ruida, MemoryReply) {
    struct Case {
        const char* name;
        std::string plain;
        std::optional<uint64_t> want;
    } cases[] = {
        {"exact", bytes({0xDA, 0x01, 0x04, 0x00, 0, 0, 0, 0, 1}), 1},
        {"inside noise", bytes({0xCC, 0xDA, 0x01, 0x04, 0x00, 0, 0, 0, 0x01, 0x7F, 0x55}), 0xFF},
        {"35 bits", bytes({0xDA, 0x01, 0x04, 0x00, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}), (uint64_t{1} << 35) - 1},
        {"high bits dropped", bytes({0xDA, 0x01, 0x04, 0x00, 0x80, 0x80, 0x80, 0x81, 0x82}), 0x82},
        {"one byte short", bytes({0xDA, 0x01, 0x04, 0x00, 0, 0, 0, 1}), std::nullopt},
        {"other address", bytes({0xDA, 0x01, 0x04, 0x01, 0, 0, 0, 0, 1}), std::nullopt},
        {"a command, not a reply", bytes({0xDA, 0x00, 0x04, 0x00, 0, 0, 0, 0, 1}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ruidaParseMemReply(c.plain, 0x0400), c.want) << c.name;
    EXPECT_EQ(ruidaStateFromStatus(1), "printing");
    EXPECT_EQ(ruidaStateFromStatus(0x10), "idle");
    EXPECT_EQ(ruidaStateFromStatus(0x11), "printing");
}

TEST(RuidaReadMem, AsksTheControllerAndReadsItsAnswer) {
    RuidaPeer ctl;
    ctl.setMemory(0x0400, 0x11);
    auto v = ruidaReadMem(ctl.host(), 0x0400);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 0x11u);
    auto seen = ctl.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].checksumOk);
    EXPECT_EQ(seen[0].raw.size(), 6u);
    EXPECT_EQ(seen[0].plain, bytes({0xDA, 0x00, 0x04, 0x00}));
}

TEST(RuidaReadMem, FallsBackToAnyPortWhen40200IsTaken) {
    RuidaPeer ctl;
    ctl.setMemory(0x0400, 1);
    auto holder = UdpSocket::bind(AF_INET, 40200);  // may already be held by another test process
    auto v = ruidaReadMem(ctl.host(), 0x0400);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 1u);
    if (holder) {
        EXPECT_NE(ctl.received().at(0).sourcePort, 40200);
    }
}

TEST(RuidaReadMem, IgnoresOtherSenders) {
    RuidaPeer ctl;
    ctl.setMemory(0x0400, 0);
    // Another device answers first with a "running" word; only the controller's own answer counts.
    ctl.setIntruder(1);
    auto v = ruidaReadMem(ctl.host(), 0x0400);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 0u);
}

TEST(RuidaReadMem, AcknowledgementWithoutAnswerTimesOutAfterThreeSeconds) {
    RuidaPeer ctl;
    ctl.setMode(RuidaPeer::Mode::AckOnly);
    auto started = std::chrono::steady_clock::now();
    auto v = ruidaReadMem(ctl.host(), 0x0400);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "Ruida yanıt vermedi (UDP 50200): read udp: i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(2900));
}

TEST(RuidaReadMem, AnswersForOtherMemoryUntilTheWaitEnds) {
    RuidaPeer ctl;
    ctl.setMode(RuidaPeer::Mode::OtherMemory);
    auto v = ruidaReadMem(ctl.host(), 0x0400);
    ASSERT_FALSE(v);
    // Either the last datagram came just before the end (no reply found), or the wait ended
    // inside a receive.
    EXPECT_TRUE(v.error().message == "Ruida durum yanıtı alınamadı" ||
                v.error().message == "Ruida yanıt vermedi (UDP 50200): read udp: i/o timeout")
        << v.error().message;
}

namespace {

MachineSetting ruidaMachine(const std::string& baseUrl) {
    MachineSetting m;
    m.name = "Laser";
    m.machineId = "m-laser";
    m.agentType = "ruida";
    m.baseUrl = baseUrl;
    return m;
}

}  // namespace

TEST(ReadRuidaUDP, StatusWordGivesState) {
    RuidaPeer ctl;
    struct Case {
        uint64_t status;
        const char* state;
    } cases[] = {{0x01, "printing"}, {0x00, "idle"}, {0x22, "idle"}, {0x23, "printing"}};
    for (const auto& c : cases) {
        ctl.setMemory(0x0400, c.status);
        // Whatever port the address names, the controller is asked on 50200.
        auto r = readRuidaUDP(ruidaMachine(ctl.host() + ":1234"));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->OK);
        EXPECT_EQ(r->State, c.state) << c.status;
    }
    EXPECT_EQ(ctl.received().size(), 4u);
}

TEST(ReadRuidaUDP, NoHost) {
    auto r = readRuidaUDP(ruidaMachine("  "));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Ruida IP adresi gerekli");
}

TEST(ReadRuidaUDP, OverlappingReadsEachGetTheirAnswer) {
    RuidaPeer ctl;
    ctl.setMemory(0x0400, 1);
    std::vector<Result<MachineState>> results(4, fail("not run"));
    std::vector<std::thread> readers;
    for (auto& r : results) readers.emplace_back([&r, &ctl] { r = readRuidaUDP(ruidaMachine(ctl.host())); });
    for (auto& t : readers) t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->State, "printing");
    }
    EXPECT_EQ(ctl.received().size(), 4u);
}
