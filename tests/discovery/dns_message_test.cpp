#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "discovery/mdns.h"

namespace kelvora {
namespace {

std::string u16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 255)}; }

std::string header(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
    return u16(0) + u16(0x8400) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

std::string rr(const std::string& name, uint16_t type, const std::string& rdata) {
    return name + u16(type) + u16(0x8001) + u16(0) + u16(120) + u16(static_cast<uint16_t>(rdata.size())) + rdata;
}

std::string ptr(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }

// An answer as a DNS-SD responder sends it (RFC 6763 section 12): the PTR in the answers, SRV and
// address records in the additional section, names compressed against earlier ones.
std::string fullAnswer() {
    std::string m = header(0, 1, 0, 4);
    const uint16_t typeAt = static_cast<uint16_t>(m.size());
    std::string type = dns::encodeName("_octoprint._tcp.local");
    std::string instance = std::string("\x08Octo One") + ptr(typeAt);
    m += rr(type, dns::kPTR, instance);
    m += rr(instance, dns::kSRV,
            u16(0) + u16(0) + u16(80) + std::string("\x06OctoPi") + ptr(typeAt + 16));
    m += rr(std::string("\x06octopi") + ptr(typeAt + 16), dns::kA, std::string("\xc6\x33\x64\x0a", 4));
    m += rr(std::string("\x06octopi") + ptr(typeAt + 16), dns::kAAAA, std::string(16, '\x20'));
    m += rr(instance, dns::kTXT, std::string("\x07path=/x"));
    return m;
}

TEST(DnsMessage, ReadsEverySectionWithCompressedNames) {
    auto m = dns::parse(fullAnswer());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->response);
    ASSERT_EQ(m->records.size(), 5u);
    EXPECT_EQ(m->records[0].name, "_octoprint._tcp.local");
    EXPECT_EQ(m->records[0].target, "octo one._octoprint._tcp.local");
    EXPECT_EQ(m->records[1].type, dns::kSRV);
    EXPECT_EQ(m->records[1].port, 80);
    EXPECT_EQ(m->records[1].target, "octopi.local");
    EXPECT_EQ(m->records[1].targetShown, "OctoPi.local");
    EXPECT_EQ(m->records[2].name, "octopi.local");
    EXPECT_EQ(m->records[2].address, std::string("\xc6\x33\x64\x0a", 4));
    EXPECT_EQ(m->records[3].address.size(), 16u);
    EXPECT_EQ(m->records[4].type, dns::kTXT);

    auto q = dns::parse(dns::query({"_octoprint._tcp.local", "_klipper._tcp.local"}, dns::kPTR));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->response);
    ASSERT_EQ(q->questions.size(), 2u);
    EXPECT_EQ(q->questions[1].first, "_klipper._tcp.local");
    EXPECT_EQ(q->questions[1].second, dns::kPTR);
}

TEST(DnsMessage, MalformedMessagesAreRefusedWhole) {
    const std::string good = fullAnswer();
    std::string selfLoop = header(0, 1, 0, 0) + rr(ptr(12), dns::kA, std::string(4, '\1'));
    std::string forward = header(0, 1, 0, 0) + rr(ptr(40), dns::kA, std::string(4, '\1')) + std::string(20, '\0');
    // Two names that point at each other: each pointer must land before its own name.
    std::string pingPong = header(0, 2, 0, 0) + rr(std::string("\x01" "a") + ptr(30), dns::kA, std::string(4, '\1')) +
                           rr(std::string("\x01" "b") + ptr(12), dns::kA, std::string(4, '\1'));
    std::string longLabel = header(0, 1, 0, 0) + rr(std::string("\x40") + std::string(64, 'x') + '\0', dns::kA,
                                                    std::string(4, '\1'));
    std::string longName = header(0, 1, 0, 0);
    for (int i = 0; i < 5; ++i) longName += std::string("\x3f") + std::string(63, 'n');
    longName += std::string(1, '\0') + u16(1) + u16(1) + u16(0) + u16(0) + u16(4) + std::string(4, '\1');
    std::string shortA = header(0, 1, 0, 0) + rr(dns::encodeName("h.local"), dns::kA, std::string(5, '\1'));
    std::string rdataPastEnd = header(0, 1, 0, 0) + dns::encodeName("h.local") + u16(1) + u16(1) + u16(0) + u16(0) +
                               u16(400) + std::string(4, '\1');
    std::string tooManyRecords = header(0, 60000, 0, 0) + rr(dns::encodeName("h.local"), dns::kA, std::string(4, '\1'));
    std::string srvPastRdata = header(0, 1, 0, 0) + rr(dns::encodeName("i.local"), dns::kSRV,
                                                        u16(0) + u16(0) + u16(80) + dns::encodeName("h.local") + "xx");
    struct Case {
        const char* what;
        std::string packet;
    } cases[] = {
        {"pointer to itself", selfLoop},
        {"pointer forwards", forward},
        {"pointers that loop", pingPong},
        {"label type bits 01", longLabel},
        {"name over 255 bytes", longName},
        {"A record of 5 bytes", shortA},
        {"data past the message", rdataPastEnd},
        {"more records than the message can hold", tooManyRecords},
        {"SRV with bytes after its target", srvPastRdata},
        {"cut in the middle", good.substr(0, good.size() - 3)},
        {"header only half", good.substr(0, 7)},
        {"over the multicast DNS size", good + std::string(dns::kMaxPacket, '\0')},
    };
    for (const auto& c : cases) EXPECT_FALSE(dns::parse(c.packet)) << c.what;
}

TEST(DnsMessage, AnInstanceNameWithADotIsAskedForWithItsOwnLabels) {
    // DNS-SD instance names are free text (RFC 6763 section 4.3): "Ender 3 v2.1" is one label.
    const std::string instance = std::string("\x0c" "Ender 3 v2.1") + dns::encodeName("_octoprint._tcp.local");
    std::string m = header(0, 1, 0, 0) + rr(dns::encodeName("_octoprint._tcp.local"), dns::kPTR, instance);
    auto parsed = dns::parse(m);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->records.size(), 1u);
    const std::string& name = parsed->records[0].target;
    EXPECT_EQ(name, "ender 3 v2\\.1._octoprint._tcp.local");
    // The follow-up SRV question carries the same four labels, not "ender 3 v2" and "1".
    auto q = dns::parse(dns::query({name}, dns::kSRV));
    ASSERT_TRUE(q);
    ASSERT_EQ(q->questions.size(), 1u);
    EXPECT_EQ(q->questions[0].first, name);
    std::string lowered = instance;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(dns::encodeName(name), lowered);
    // A backslash inside a label survives the same way.
    EXPECT_EQ(dns::encodeName("a\\\\b.local"), std::string("\x03" "a\\b\x05local\0", 11));
}

TEST(DnsMessage, NamesThatCannotBeSent) {
    EXPECT_EQ(dns::encodeName("a.local."), std::string("\x01" "a\x05local\0", 9));
    EXPECT_TRUE(dns::encodeName("a..local").empty());
    EXPECT_TRUE(dns::encodeName(std::string(64, 'x') + ".local").empty());
}

}  // namespace
}  // namespace kelvora
