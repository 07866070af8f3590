// DNS-SD over a real link: responders in a second namespace joined to the test's by a veth pair,
// answering with their own source addresses, over IPv4 and over IPv6.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/mdns.h"
#include "tests/discovery/link_fixture.h"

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

// The source addresses of the multicast DNS answers that reach an interface, whoever sent them,
// so a test can show that an answer it expects to be ignored did arrive.
class AnswerSenders {
public:
    // SO_REUSEADDR and SO_REUSEPORT are set before the bind so that this socket can share port
    // 5353 with other sockets of the namespace that also bind it while the scan runs.
    explicit AnswerSenders(const std::string& iface) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(5353);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
        // The group is joined by interface index, so the membership covers only the named
        // interface.
        ip_mreqn m{};
        inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        m.imr_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        // The 50 ms poll timeout is what lets the loop see stop_; the destructor's join therefore
        // waits about one poll period, not for a packet that may never come.
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[9000];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                // A packet shorter than the 12-byte DNS header is dropped, and byte 2 carries the
                // QR bit (0x80), which is set on responses and clear on queries, so questions sent
                // by the scan or the responders are not counted as answers.
                if (n < 12 || !(uint8_t(buf[2]) & 0x80)) continue;
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                std::lock_guard<std::mutex> lock(mu_);
                // A set, so a sender that answers many times is listed once.
                senders_.insert(text);
            }
        });
    }
    // stop_ is raised and the reader joined before the descriptor is closed, so the reader never
    // polls a closed descriptor.
    ~AnswerSenders() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    // Returns a copy taken under the lock, a snapshot the caller can read while the reader keeps
    // inserting.
    std::set<std::string> senders() {
        std::lock_guard<std::mutex> lock(mu_);
        return senders_;
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::set<std::string> senders_;
    std::thread reader_;
};

TEST(CollectMdnsOverALink, AnswersOnlyFromSendersOnTheArrivalInterfacesNetwork) {
    KELVORA_CHILD_RESULT(testns::runLinked("198.51.100.1/24", {"198.51.100.2/24", "203.0.113.2/24"}, [&](auto& far) {
        peers::TempDir dir;
        std::ofstream(dir.file("on.json")) << R"([{"type": "_octoprint._tcp", "instance": "Near", "server":
            "onlink.local.", "port": 80, "addresses": ["198.51.100.2"]}])";
        // Claims an address of our network, but sends from one that is not on it.
        std::ofstream(dir.file("off.json")) << R"([{"type": "_moonraker._tcp", "instance": "Far", "server":
            "offlink.local.", "port": 7125, "addresses": ["198.51.100.50"]}])";
        // Held in optionals so that they can be built and destroyed inside far.run, on the thread
        // that sits in kvfar.
        std::optional<testns::PythonPeer> on, off;
        far.run([&] {
            on.emplace("mdns/zeroconf_responder.py", std::vector<std::string>{dir.file("on.json"), "bind=198.51.100.2"},
                       dir, "on");
            off.emplace("mdns/zeroconf_responder.py",
                        std::vector<std::string>{dir.file("off.json"), "bind=203.0.113.2"}, dir, "off");
        });
        ASSERT_TRUE(on->ready() && off->ready()) << on->log() + off->log();
        // Made after both responders are ready and before collectMDNS, so it is listening when the
        // scan's queries draw their answers.
        AnswerSenders listener("kvnear");
        const MdnsResult got = collectMDNS(3s);
        const std::set<std::string> heard = listener.senders();
        far.run([&] { on.reset(), off.reset(); });
        // Proves that the off-link answer reached kvnear, so its absence from got comes from the
        // sender check, not from a lost packet.
        EXPECT_TRUE(heard.count("203.0.113.2")) << "the off-link responder answered over the link";
        EXPECT_TRUE(got.warning.empty()) << got.warning;
        EXPECT_EQ(keys(got), std::vector<std::string>{"198.51.100.2:80 octoprint onlink.local"});
    }));
}

TEST(CollectMdnsOverALink, AResponderThatAnswersOverIPv6Alone) {
    if (::access("/proc/sys/net/ipv6", F_OK) != 0) GTEST_SKIP() << "the kernel has no IPv6";
    KELVORA_CHILD_RESULT(testns::runLinked("198.51.100.1/24", {"198.51.100.2/24"}, [&](auto& far) {
        // Polls for up to 10 s; the IPv6 answer needs kvnear's link-local address in place before
        // the scan starts.
        ASSERT_TRUE(testns::waitForIPv6("kvnear")) << "kvnear has no IPv6 address";
        peers::TempDir dir;
        // An IPv6 address too (RFC 3849 documentation prefix): the scan takes IPv4 addresses only.
        std::ofstream(dir.file("v6.json")) << R"([{"type": "_reprapfirmware._tcp", "instance": "Duet", "server":
            "duet3.local.", "port": 80, "addresses": ["198.51.100.2", "2001:db8::2"]}])";
        std::optional<testns::PythonPeer> v6;
        far.run([&] {
            if (!testns::waitForIPv6("kvfar")) return;
            v6.emplace("mdns/zeroconf_responder.py", std::vector<std::string>{dir.file("v6.json"), "ipv6-only"}, dir,
                       "v6");
        });
        // An empty v6 means kvfar never got its IPv6 address, so the message says that instead of
        // printing a log.
        ASSERT_TRUE(v6 && v6->ready()) << (v6 ? v6->log() : "kvfar has no IPv6 address");
        const MdnsResult got = collectMDNS(3s);
        far.run([&] { v6.reset(); });
        EXPECT_TRUE(got.warning.empty()) << got.warning;
        EXPECT_EQ(keys(got), std::vector<std::string>{"198.51.100.2:80 rrf duet3.local"});
    }));
}

// Link-local senders pass on any interface that has an entry in nets: 2, and also 3, which lists
// only 2001:db8:2::1, but not 4. A global sender passes only when its /64 belongs to the arrival
// interface, so 2001:db8:2::99 passes on 3 but not on 2; fec0::1 matches no entry, and interface 0
// matches nothing.
TEST(SenderOnLink, IPv6LinkLocalOrAPrefixOfTheArrivalInterface) {
    auto a6 = [](const char* text) {
        std::array<uint8_t, 16> a{};
        inet_pton(AF_INET6, text, a.data());
        return a;
    };
    // Each mask ffff:ffff:ffff:ffff:: is a /64 prefix.
    std::vector<IfaceNet6> nets = {{2, a6("fe80::1"), a6("ffff:ffff:ffff:ffff::"), true},
                                   {2, a6("2001:db8:1::1"), a6("ffff:ffff:ffff:ffff::"), true},
                                   {3, a6("2001:db8:2::1"), a6("ffff:ffff:ffff:ffff::"), true}};
    struct Case {
        unsigned ifindex;
        const char* sender;
        bool accepted;
    } cases[] = {{2, "fe80::abcd", true},      {3, "fe80::abcd", true},      {4, "fe80::abcd", false},
                 {2, "2001:db8:1::99", true},  {2, "2001:db8:2::99", false}, {3, "2001:db8:2::99", true},
                 {3, "2001:db8:1::99", false}, {2, "fec0::1", false},        {0, "2001:db8:1::99", false}};
    for (const auto& c : cases)
        EXPECT_EQ(senderOnLink6(nets, c.ifindex, a6(c.sender)), c.accepted) << c.ifindex << " " << c.sender;
}

}  // namespace
}  // namespace kelvora
