#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "service/labels.h"
#include "tests/peers/cups_fixture.h"
#include "tests/peers/socket_peer.h"
#include "tests/peers/test_agent.h"

namespace kelvora {
namespace {

TEST(BuildZPL, TheOrderLabel) {
    LabelPayload p{.qr = "ORD-7", .barcode = "77", .title = "Sipariş 7", .lines = {"Müşteri A", "", "PLA · 2 adet"}};
    EXPECT_EQ(BuildZPL(p),
              "^XA\n^CI28\n^PW812\n^LL406\n"
              "^FO20,20^BQN,2,5^FDMA,ORD-7^FS\n"
              "^FO280,30^A0N,40,40^FDSipariş 7^FS\n"
              "^FO280,85^A0N,28,28^FDMüşteri A^FS\n"
              "^FO280,121^A0N,28,28^FDPLA · 2 adet^FS\n"
              "^FO30,280^BY2^BCN,70,Y,N,N^FD77^FS\n"
              "^PQ1\n^XZ\n");
}

TEST(BuildZPL, LayoutRulesAndLimits) {
    EXPECT_EQ(BuildZPL({}), "^XA\n^CI28\n^PW812\n^LL406\n^PQ1\n^XZ\n") << "an empty payload: no fields, once";
    EXPECT_TRUE(contains(BuildZPL({.lines = {"a"}}), "\n^FO30,30^A0N,28,28^FDa^FS\n"));
    std::string seven = BuildZPL({.lines = {"1", "2", "3", "4", "5", "6", "7"}});
    EXPECT_TRUE(contains(seven, "^FD5^FS"));
    EXPECT_FALSE(contains(seven, "^FD6^FS"));
    // A line that cleans to nothing still counts among the five.
    std::string skipped = BuildZPL({.lines = {"\t", "\x01", "", " ", "5", "6"}});
    EXPECT_TRUE(contains(skipped, "^FO30,30^A0N,28,28^FD5^FS"));
    EXPECT_FALSE(contains(skipped, "^FD6^FS"));
    for (auto [copies, want] : std::vector<std::pair<int64_t, const char*>>{
             {0, "^PQ1\n"}, {-3, "^PQ1\n"}, {1, "^PQ1\n"}, {7, "^PQ7\n"}, {20, "^PQ20\n"}, {25, "^PQ20\n"}})
        EXPECT_TRUE(contains(BuildZPL({.copies = copies}), want)) << copies;
}

TEST(ZplText, CleansAFieldForZPL) {
    struct Case {
        std::string in;
        size_t n;
        std::string want;
    };
    for (const Case& c : {
             Case{"A^B~C", 40, "A-B-C"},
             Case{"a\tb", 40, "ab"},
             Case{"x\x7fy\x1bz", 40, "xyz"},
             Case{std::string(50, 'T'), 40, std::string(40, 'T')},
             Case{"  Şişe  ", 40, "Şişe"},
             Case{"ğğğğ", 2, "ğğ"},  // characters, not bytes
             Case{"ab\xff", 40, "ab\xEF\xBF\xBD"},
             Case{"   x", 2, ""},  // the cut comes before the trim
             Case{"^XZ^XA", 60, "-XZ-XA"},
         }) {
        EXPECT_EQ(zplText(c.in, c.n), c.want) << quoteGo(c.in);
    }
}

// A raw label port: keeps the bytes of every connection.
class LabelPort {
public:
    explicit LabelPort(int fixedPort = 0)
        : peer_(fixedPort ? std::make_unique<peers::TcpPeer>(fixedPort, handler()) : std::make_unique<peers::TcpPeer>(handler())) {}
    peers::TcpPeer& peer() { return *peer_; }
    std::string received(size_t want) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (data_.size() >= want) return data_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> lock(mu_);
        return data_;
    }

private:
    peers::TcpPeer::Handler handler() {
        return [this](peers::PeerConn& c) {
            for (;;) {
                std::string got = c.readSome(std::chrono::seconds(5));
                if (got.empty()) return;
                std::lock_guard<std::mutex> lock(mu_);
                data_ += got;
            }
        };
    }
    std::mutex mu_;
    std::string data_;
    std::unique_ptr<peers::TcpPeer> peer_;
};

TEST(PrintLabelRaw, TcpRoads) {
    const std::string label = BuildZPL({.title = "T"});
    {
        LabelPort port;
        ASSERT_TRUE(printLabelRaw("  tcp:" + port.peer().address() + " ", label));
        EXPECT_EQ(port.received(label.size()), label);
    }
    {
        LabelPort port;
        ASSERT_TRUE(printLabelRaw(port.peer().address(), label));
        EXPECT_EQ(port.received(label.size()), label);
    }
    {
        // Without a port the printer's raw port 9100 is used.
        LabelPort port(9100);
        ASSERT_TRUE(printLabelRaw(port.peer().host(), label));
        ASSERT_TRUE(printLabelRaw("tcp:" + port.peer().host(), label));
        EXPECT_EQ(port.received(2 * label.size()), label + label);
    }
    auto none = printLabelRaw(" \t", label);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "etiket yazıcısı ayarlı değil (agent.json → labelPrinter)");
    {
        // A printer listens at the address, so only the prefix decides: "TCP:" is no prefix, and
        // the whole text does not read as an address.
        LabelPort port;
        EXPECT_FALSE(printLabelRaw("TCP:" + port.peer().address(), label)) << "the prefix is lower case only";
        EXPECT_EQ(port.peer().connections(), 0);
        ASSERT_TRUE(printLabelRaw("tcp:" + port.peer().address(), label)) << "the same address with the prefix";
        EXPECT_EQ(port.received(label.size()), label);
    }
    EXPECT_FALSE(printLabelRaw("tcp:127.0.0.1:" + std::to_string(peers::freePort()), label)) << "refused";
}

using LabelQueue = peers::CupsTest;

TEST_F(LabelQueue, ALabelCommandPrintsThroughThePrintQueue) {
    peers::TestService svc;
    peers::TestAgent agent(svc.origin(), R"({"key":"k","labelPrinter":"win:label"})");
    Json payload = {{"qr", "ORD-7"}, {"title", "Sipariş 7"}, {"copies", 2}};
    auto r = agent->runCommand("c1", "label", "", "", payload.dump());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "etiket basıldı");
    LabelPayload p{.qr = "ORD-7", .title = "Sipariş 7", .copies = 2};
    EXPECT_EQ(cups_.nextJob().value_or("<none>"), BuildZPL(p));
}

TEST(LabelCommand, ThroughTheTcpRoadAndWithoutAPrinter) {
    peers::TestService svc;
    LabelPort port;
    peers::TestAgent agent(svc.origin(), R"({"key":"k","labelPrinter":"tcp:)" + port.peer().address() + R"("})");
    auto r = agent->runCommand("c1", "label", "", "", R"({"barcode":"77","lines":["a"]})");
    ASSERT_TRUE(r) << r.error().message;
    std::string want = BuildZPL({.barcode = "77", .lines = {"a"}});
    EXPECT_EQ(port.received(want.size()), want);

    peers::TestAgent unset(svc.origin(), R"({"key":"k"})");
    auto none = unset->runCommand("c2", "label", "", "", "{}");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "etiket yazıcısı ayarlı değil (agent.json → labelPrinter)");
}

}  // namespace
}  // namespace kelvora
