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

namespace {

// A free UDP port for a read's own RuidaPort, so that test processes running side by side do
// not compete for 40200.
int freeUdpPort() {
    auto s = UdpSocket::bind(AF_INET, 0);
    return s ? s->localPort() : 0;
}

struct LocalPort {
    RuidaPort port{freeUdpPort()};
};

}  // namespace

TEST(RuidaReadMem, AsksTheControllerAndReadsItsAnswer) {
    LocalPort lp;
    RuidaPeer ctl;
    ctl.setReplyPort(lp.port.localPort());
    ctl.setMemory(0x0400, 0x11);
    auto v = ruidaReadMem(lp.port, ctl.host(), 0x0400);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 0x11u);
    auto seen = ctl.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].checksumOk);
    EXPECT_EQ(seen[0].raw.size(), 6u);
    EXPECT_EQ(seen[0].plain, bytes({0xDA, 0x00, 0x04, 0x00}));
    // The request leaves from the port the controller answers to.
    EXPECT_EQ(seen[0].sourcePort, lp.port.localPort());
    EXPECT_EQ(ruidaPort().localPort(), 40200);
}

TEST(RuidaReadMem, APortHeldByAnotherProgramFailsAtOnce) {
    auto holder = UdpSocket::bind(AF_INET, 0);
    ASSERT_TRUE(holder) << holder.error().message;
    RuidaPort port(holder->localPort());
    RuidaPeer ctl;
    ctl.setReplyPort(holder->localPort());
    ctl.setMemory(0x0400, 1);
    auto started = std::chrono::steady_clock::now();
    auto v = ruidaReadMem(port, ctl.host(), 0x0400);
    ASSERT_FALSE(v);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    const std::string want = "UDP " + std::to_string(holder->localPort()) +
                             " başka bir programda (LightBurn veya RDWorks açık olabilir), Ruida okunamaz: ";
    EXPECT_EQ(v.error().message.rfind(want, 0), 0u) << v.error().message;
    EXPECT_TRUE(ctl.received().empty());  // nothing was sent from another port
    // Once the other program lets go, reads work.
    holder->close();
    auto after = ruidaReadMem(port, ctl.host(), 0x0400);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(*after, 1u);
}

TEST(RuidaReadMem, IgnoresOtherSenders) {
    LocalPort lp;
    RuidaPeer ctl;
    ctl.setReplyPort(lp.port.localPort());
    ctl.setMemory(0x0400, 0);
    // Another device answers first with a "running" word; only the controller's own answer counts.
    ctl.setIntruder(1);
    auto v = ruidaReadMem(lp.port, ctl.host(), 0x0400);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, 0u);
}

TEST(RuidaReadMem, AcknowledgementWithoutAnswerTimesOutAfterThreeSeconds) {
    LocalPort lp;
    RuidaPeer ctl;
    ctl.setReplyPort(lp.port.localPort());
    ctl.setMode(RuidaPeer::Mode::AckOnly);
    auto started = std::chrono::steady_clock::now();
    auto v = ruidaReadMem(lp.port, ctl.host(), 0x0400);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "Ruida yanıt vermedi (UDP 50200): read udp: i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(2900));
}

TEST(RuidaReadMem, AnswersForOtherMemoryUntilTheWaitEnds) {
    LocalPort lp;
    RuidaPeer ctl;
    ctl.setReplyPort(lp.port.localPort());
    ctl.setMode(RuidaPeer::Mode::OtherMemory);
    auto v = ruidaReadMem(lp.port, ctl.host(), 0x0400);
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
    LocalPort lp;
    RuidaPeer ctl;
    ctl.setReplyPort(lp.port.localPort());
    struct Case {
        uint64_t status;
        const char* state;
    } cases[] = {{0x01, "printing"}, {0x00, "idle"}, {0x22, "idle"}, {0x23, "printing"}};
    for (const auto& c : cases) {
        ctl.setMemory(0x0400, c.status);
        // Whatever port the address names, the controller is asked on 50200.
        auto r = readRuidaUDP(ruidaMachine(ctl.host() + ":1234"), lp.port);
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
    // Two controllers answer on the one port; each read takes the answer of its own controller,
    // also while reads of the same controller overlap.
    LocalPort lp;
    RuidaPeer running, idle;
    running.setReplyPort(lp.port.localPort());
    idle.setReplyPort(lp.port.localPort());
    running.setMemory(0x0400, 1);
    idle.setMemory(0x0400, 0);
    std::vector<Result<MachineState>> results(6, fail("not run"));
    std::vector<std::thread> readers;
    for (size_t i = 0; i < results.size(); ++i) {
        const std::string host = i % 2 ? idle.host() : running.host();
        readers.emplace_back([&results, &lp, i, host] { results[i] = readRuidaUDP(ruidaMachine(host), lp.port); });
    }
    for (auto& t : readers) t.join();
    for (size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().message;
        EXPECT_EQ(results[i]->State, i % 2 ? "idle" : "printing") << i;
    }
    EXPECT_EQ(running.received().size(), 3u);
    EXPECT_EQ(idle.received().size(), 3u);
    // Every request left from the one port.
    for (const auto& seen : running.received()) EXPECT_EQ(seen.sourcePort, lp.port.localPort());
}
