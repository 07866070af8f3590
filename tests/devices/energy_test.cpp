/*
 * Exercises the smart-plug energy reader in three layers. energyEndpoint turns a plug type and
 * address into a request URL, parseEnergy turns a reply body into total watt-hours and present
 * watts, and readEnergy joins the two against fake HTTP plugs. Most tests are table-driven, and an
 * empty expected value or error field decides which branch checks each row. validCameraURL is
 * checked alongside for its scheme and host rules. The last test times a plug that stalls past the
 * reader's four-second limit.
 */
#include "devices/energy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "devices/camera_url.h"
#include "tests/peers/energy_peer.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using kelvora::peers::EnergyPlugPeer;

namespace {

// Builds a printer setting that carries the given plug type and address; the other fields are
// fixed, so each test varies only these two.
PrinterSetting plug(std::string type, std::string url) {
    PrinterSetting s;
    s.name = "P1";
    s.agentType = "octoprint";
    s.energyType = std::move(type);
    s.energyUrl = std::move(url);
    return s;
}

// A first-generation Shelly that answers only after 5.5 s (or when released).
struct SlowPlug : kelvora::peers::FakeHttpDevice {
    // The handler captures released by reference, so the atomic must outlive this server; the test
    // declares it before the plug so it is destroyed after. The handler waits up to 5.5 s, polling
    // every 20 ms, and then sends a valid gen1 body, so only the client's own timeout can make the
    // read fail.
    explicit SlowPlug(std::atomic<bool>& released) {
        server().Get("/status", [&released](const httplib::Request&, httplib::Response& res) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5500);
            while (!released && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            res.set_content(EnergyPlugPeer::shellyGen1Body(R"([{"power":1,"total":60}])"), "application/json");
        });
        // Routes are registered before start, so the first request already finds /status.
        start();
    }
    // Setting released before destruction lets a pending handler return within one 20 ms poll, so
    // stopping does not wait out the full 5.5 s.
    ~SlowPlug() override { stop(); }
    std::string base() const { return baseUrl(); }
};

}  // namespace

// Addresses are trimmed, and the scheme is matched without case, so only http or https with a
// non-empty host passes. Credentials and bracketed IPv6 hosts are accepted; bare hosts, other
// schemes, a space in the host, embedded CR/LF and the empty string are refused.
TEST(ValidCameraURL, SchemesAndHosts) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"http://10.0.0.20/", true},
        {"  HTTPS://cam.local:8443/snap.jpg  ", true},
        {"http://user:pw@203.0.113.5/x", true},
        {"http://[::1]:8080/", true},
        {"10.0.0.20", false},
        {"http://", false},
        {"http:///path", false},
        {"rtsp://10.0.0.20/stream", false},
        {"ftp://10.0.0.20", false},
        {"http://bad host/", false},
        {"http://10.0.0.20/\r\nX: y", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validCameraURL(c.text), c.ok) << c.text;
}

TEST(EnergyEndpoint, RequestPerKind) {
    struct Case {
        const char* type;
        const char* url;
        const char* want;  // empty: an error
        const char* err;
    } cases[] = {
        {"tasmota", "http://10.0.0.20/", "http://10.0.0.20/cm?cmnd=Status%208", ""},
        {"tasmota", " http://10.0.0.20/// ", "http://10.0.0.20/cm?cmnd=Status%208", ""},
        {"shelly_gen1", "http://10.0.0.21", "http://10.0.0.21/status", ""},
        {"shelly_gen2", "https://10.0.0.22:8443", "https://10.0.0.22:8443/rpc/Switch.GetStatus?id=0", ""},
        {"tasmota", "10.0.0.20", "", "geçersiz priz adresi"},
        {"Tasmota", "http://10.0.0.20", "", "bilinmeyen priz türü: Tasmota"},
        {"tasmota", "http://", "", "geçersiz priz adresi"},
    };
    for (const auto& c : cases) {
        auto r = energyEndpoint(c.type, c.url);
        // An empty want string marks a row that must fail with exactly err.
        if (*c.want) {
            ASSERT_TRUE(r) << c.type << " " << c.url << ": " << r.error().message;
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.type << " " << c.url;
            EXPECT_EQ(r.error().message, c.err);
        }
    }
}

// Tasmota Total is in kWh and is scaled by 1000 (1.234 → 1234 Wh). Per-phase lists are summed
// first: 1.0+0.2+0.034 = 1.234 → 1234 Wh, and power 100+20+5 = 125 W. Plain gen1 meter totals are
// divided by 60 (600 → 10 Wh). Shelly EM totals are already in Wh and are summed over meters
// (1000+200.5+0 = 1200.5). A missing or textual power counts as 0 W, but a missing total is an
// error.
TEST(ParseEnergy, ReplyShapes) {
    struct Case {
        const char* name;
        const char* type;
        std::string body;
        double wh, w;
        const char* err;  // non-empty: the expected error
    } cases[] = {
        {"tasmota", "tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":1.234,"Power":120)"), 1234, 120, ""},
        {"tasmota channels", "tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":1.234,"Power":[120,0])"), 1234, 120, ""},
        {"tasmota two channels add up", "tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":1.234,"Power":[120,35])"),
         1234, 155, ""},
        {"tasmota per phase (SetOption129 1)", "tasmota",
         EnergyPlugPeer::tasmotaBody(R"("Total":[1.0,0.2,0.034],"Power":[100,20,5])"), 1234, 125, ""},
        {"tasmota total list with text", "tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":[1.0,"x"],"Power":1)"), 0,
         0, "ENERGY.Total yok"},
        {"tasmota total past double", "tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":1e306,"Power":1)"), 0, 0,
         "ENERGY.Total yok"},
        {"tasmota power sum past double", "tasmota",
         EnergyPlugPeer::tasmotaBody(R"("Total":1,"Power":[1.7e308,1.7e308])"), 1000, 0, ""},
        {"tasmota no power", "tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":0.5)"), 500, 0, ""},
        {"tasmota power text", "tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":0.5,"Power":"x")"), 500, 0, ""},
        {"tasmota key case", "tasmota", R"({"statussns":{"energy":{"total":2,"power":3}}})", 2000, 3, ""},
        {"tasmota no total", "tasmota", EnergyPlugPeer::tasmotaBody(R"("Power":120)"), 0, 0, "ENERGY.Total yok"},
        {"tasmota no energy", "tasmota", R"({"StatusSNS":{"Time":"x"}})", 0, 0, "ENERGY.Total yok"},
        {"tasmota total text", "tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":"1.2")"), 0, 0, "*"},
        {"gen1", "shelly_gen1", EnergyPlugPeer::shellyGen1Body(R"([{"power":12.5,"total":600}])"), 10, 12.5, ""},
        {"gen1 no power", "shelly_gen1", EnergyPlugPeer::shellyGen1Body(R"([{"total":120}])"), 2, 0, ""},
        {"gen1 empty", "shelly_gen1", EnergyPlugPeer::shellyGen1Body("[]"), 0, 0, "meters yok"},
        {"gen1 no total", "shelly_gen1", EnergyPlugPeer::shellyGen1Body(R"([{"power":3}])"), 0, 0, "meters yok"},
        {"gen1 absent", "shelly_gen1", R"({"relays":[]})", 0, 0, "meters yok"},
        {"shelly EM", "shelly_gen1",
         EnergyPlugPeer::shellyEMBody(
             R"([{"power":118.5,"reactive":12.1,"voltage":229.4,"is_valid":true,"total":4521.7,"total_returned":0}])"),
         4521.7, 118.5, ""},
        {"shelly 3EM phases add up", "shelly_gen1",
         EnergyPlugPeer::shellyEMBody(
             R"([{"power":100,"pf":0.9,"current":0.5,"voltage":230,"is_valid":true,"total":1000,"total_returned":0},)"
             R"({"power":20,"pf":0.9,"current":0.1,"voltage":230,"is_valid":true,"total":200.5,"total_returned":0},)"
             R"({"power":0,"pf":0,"current":0,"voltage":230,"is_valid":true,"total":0,"total_returned":0}])"),
         1200.5, 120, ""},
        {"shelly EM without totals", "shelly_gen1", EnergyPlugPeer::shellyEMBody(R"([{"power":3}])"), 0, 0,
         "meters yok"},
        {"gen2", "shelly_gen2", EnergyPlugPeer::shellyGen2Body(R"("apower":8.4,"aenergy":{"total":150.5})"), 150.5, 8.4,
         ""},
        {"gen2 no apower", "shelly_gen2", EnergyPlugPeer::shellyGen2Body(R"("aenergy":{"total":150.5})"), 150.5, 0, ""},
        {"gen2 no aenergy", "shelly_gen2", EnergyPlugPeer::shellyGen2Body(R"("apower":1)"), 0, 0, "aenergy yok"},
        {"gen2 no total", "shelly_gen2", EnergyPlugPeer::shellyGen2Body(R"("aenergy":{"by_minute":[]})"), 0, 0,
         "aenergy yok"},
        {"not json", "shelly_gen2", "<html>", 0, 0, "*"},
        {"unknown", "sonoff", "{}", 0, 0, "bilinmeyen priz türü: sonoff"},
    };
    // The overflow rows show two separate rules. A Total of 1e306 becomes 1e309 after scaling,
    // which is past double range, and it is rejected like a missing total. Two powers of 1.7e308
    // sum to infinity, but then only the power falls back to 0 W, and the 1000 Wh total still
    // stands.
    for (const auto& c : cases) {
        auto r = parseEnergy(c.type, c.body);
        if (!*c.err) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_DOUBLE_EQ(r->TotalWh, c.wh) << c.name;
            EXPECT_DOUBLE_EQ(r->PowerW, c.w) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            // '*' accepts any failure message, for rows where only the fact of failure is checked.
            if (std::string(c.err) != "*") {
                EXPECT_EQ(r.error().message, c.err) << c.name;
            }
        }
    }
}

// One fake plug serves all three types. The address is given with a trailing slash to show that it
// is trimmed, and the peer's last request target confirms that each type reached its own path.
TEST(ReadEnergy, AgainstPlugs) {
    EnergyPlugPeer plugPeer;
    struct Case {
        const char* type;
        double wh, w;
        const char* path;
    } cases[] = {
        {"tasmota", 1234, 120, "/cm?cmnd=Status%208"},
        {"shelly_gen1", 10, 12.5, "/status"},
        {"shelly_gen2", 150.5, 8.4, "/rpc/Switch.GetStatus?id=0"},
    };
    for (const auto& c : cases) {
        auto r = readEnergy(plug(c.type, plugPeer.base() + "/"));
        ASSERT_TRUE(r) << c.type << ": " << r.error().message;
        // readEnergy's success holds an optional reading, so both the outer result and the inner
        // value are checked.
        ASSERT_TRUE(r->has_value()) << c.type;
        EXPECT_DOUBLE_EQ((*r)->TotalWh, c.wh) << c.type;
        EXPECT_DOUBLE_EQ((*r)->PowerW, c.w) << c.type;
        EXPECT_EQ(plugPeer.requests().back().target, c.path) << c.type;
    }
}

// With no plug address, readEnergy succeeds with no reading for every type, even an unknown one.
// The address on port 1 could not be contacted, so the successful result shows that an empty type
// stops before any request is made.
TEST(ReadEnergy, NoPlugMeansNoReading) {
    for (const char* type : {"", "tasmota", "Tasmota", "nonsense"}) {
        auto r = readEnergy(plug(type, ""));
        ASSERT_TRUE(r) << type;
        EXPECT_FALSE(r->has_value()) << type;
    }
    auto noType = readEnergy(plug("", "http://127.0.0.1:1"));
    ASSERT_TRUE(noType);
    EXPECT_FALSE(noType->has_value());
}

// Each failure surfaces as the error message of readEnergy's result. The cases are a scheme-less
// address, an unknown type, a negative power or energy value, an empty gen1 meter list, an
// oversize body, a non-200 status and a refused connection.
TEST(ReadEnergy, Failures) {
    EnergyPlugPeer plugPeer;
    auto failText = [&](const std::string& type, const std::string& url) {
        auto r = readEnergy(plug(type, url));
        return r ? std::string("(no error)") : r.error().message;
    };
    EXPECT_EQ(failText("tasmota", "127.0.0.1"), "geçersiz priz adresi");
    EXPECT_EQ(failText("Tasmota", plugPeer.base()), "bilinmeyen priz türü: Tasmota");

    plugPeer.setBody("tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":1.0,"Power":-3)"));
    EXPECT_EQ(failText("tasmota", plugPeer.base()), "geçersiz priz değeri");
    plugPeer.setBody("shelly_gen2", EnergyPlugPeer::shellyGen2Body(R"("apower":1,"aenergy":{"total":-0.5})"));
    EXPECT_EQ(failText("shelly_gen2", plugPeer.base()), "geçersiz priz değeri");
    plugPeer.setBody("shelly_gen1", EnergyPlugPeer::shellyGen1Body("[]"));
    EXPECT_EQ(failText("shelly_gen1", plugPeer.base()), "meters yok");

    // A reply past 64 KiB is no reading, and the failure says why.
    std::string padding(70000, ' ');
    // The 70000 spaces go inside the JSON, so the body stays valid and only its size past 64 KiB
    // (65536 bytes) makes it fail. The 60000 leading spaces on the next body stay under the cap,
    // so that body still parses.
    plugPeer.setBody("tasmota", EnergyPlugPeer::tasmotaBody(R"("Total":1.0,"Power":5)").insert(1, padding));
    EXPECT_EQ(failText("tasmota", plugPeer.base()), "priz yanıtı 64 KiB'tan büyük");
    plugPeer.setBody("tasmota", std::string(60000, ' ') + EnergyPlugPeer::tasmotaBody(R"("Total":1.0,"Power":5)"));
    EXPECT_EQ(failText("tasmota", plugPeer.base()), "(no error)");

    plugPeer.setStatus(401);
    EXPECT_EQ(failText("tasmota", plugPeer.base()), "priz HTTP 401");

    // Nothing listens there: the transport's own failure, naming host and port.
    int deadPort = kelvora::peers::freePort();
    std::string dead = failText("shelly_gen1", "http://127.0.0.1:" + std::to_string(deadPort));
    EXPECT_NE(dead.find("127.0.0.1:" + std::to_string(deadPort)), std::string::npos) << dead;
}

// The plug would answer only after 5.5 s, so a failed read that took at least 3.9 s shows the
// reader gave up near its 4 s limit rather than at the reply. The 100 ms margin absorbs timer
// slack.
TEST(ReadEnergy, SilentPlugTimesOutAfterFourSeconds) {
    std::atomic<bool> done{false};
    SlowPlug slow(done);
    auto started = std::chrono::steady_clock::now();
    auto r = readEnergy(plug("shelly_gen1", slow.base()));
    auto took = std::chrono::steady_clock::now() - started;
    // Releasing the handler before SlowPlug is destroyed lets its stop return promptly.
    done = true;
    // The plug's late answer would read fine: only the 4 s limit makes this fail.
    ASSERT_FALSE(r);
    EXPECT_GE(took, std::chrono::milliseconds(3900));
}
