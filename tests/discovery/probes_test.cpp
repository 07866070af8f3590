// The identification probes against the device fakes and real servers on loopback (direct probes
// of one known port each: no scan).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/net.h"
#include "discovery/scan.h"
#include "tests/discovery/identity_routes.h"
#include "tests/peers/elegoo_peer.h"
#include "tests/peers/fake_duet.h"
#include "tests/peers/fake_http_device.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/modbus_peer.h"
#include "tests/peers/opcua_peer.h"
#include "tests/peers/socket_peer.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
// One timeout for every probe against the fakes and servers on loopback.
constexpr auto kProbe = 3s;

// Each fake listens on a port of its own, so each fingerprintHostPort call sees exactly one kind
// of host.
TEST(HttpFingerprint, EachPrinterHostByItsIdentityEndpoint) {
    peers::FakeOctoPrint octo;
    octo.start();
    peers::FakeOctoPrint keyed("k-1");
    keyed.start();
    peers::FakeMoonraker moon;
    addMoonrakerInfo(moon, "voron-2", "");
    moon.start();
    peers::FakePrusaLink prusa;
    prusa.requireDigest("maker", "s3cret");
    prusa.start();
    peers::FakeDuet duet;
    duet.start();
    peers::FakeJsonStatus creality("/printer/info");
    creality.setDocument(crealityPrinterInfo());
    creality.start();

    auto o = fingerprintHostPort(octo.host(), octo.port(), kProbe);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->kind, "octoprint");
    EXPECT_EQ(o->apiKeyRequired, true);
    // The fake built with "k-1" refuses the anonymous api/version, so no kind can be read from it.
    EXPECT_FALSE(fingerprintHostPort(keyed.host(), keyed.port(), kProbe))
        << "OctoPrint answers 403 to an anonymous api/version: nothing to recognise";

    auto m = fingerprintHostPort(moon.host(), moon.port(), kProbe);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, "moonraker");
    EXPECT_EQ(m->name, "voron-2") << "Klipper's printer/info gives the host name server/info lacks";
    // The Moonraker fake's info was added with an empty second argument, and the test expects no
    // model.
    EXPECT_FALSE(m->model);
    EXPECT_EQ(m->apiKeyRequired, false);

    EXPECT_FALSE(fingerprintHostPort(prusa.host(), prusa.port(), kProbe))
        << "PrusaLink asks for its Digest login on every route: only DNS-SD names it";

    auto d = fingerprintHostPort(duet.host(), duet.port(), kProbe);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, "rrf");
    EXPECT_FALSE(d->name);

    auto c = fingerprintHostPort(creality.host(), creality.port(), kProbe);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, "creality");
    EXPECT_EQ(c->manufacturer, "Creality");
    EXPECT_EQ(c->name, "K1Max-0A1B ") << "a control character from the device shows as a blank";
}

// Duet boards as they ship. Behind a computer, machine/status is the object model. A standalone
// board answers it with its web interface's page, or 404 without web files, and is known by its
// rr_connect, whatever that says to the empty password: a session (given back at once, so that the
// scan holds none of the board's few), a refused password, or no free session.
TEST(HttpFingerprint, DuetBoardsWithAndWithoutAComputer) {
    // wantConnects and wantDisconnects count the rr_connect and rr_disconnect requests the fake
    // received.
    struct Case {
        const char* name;
        bool standalone, webFiles;
        std::string password;
        int otherClients;
        size_t wantConnects, wantDisconnects;
    };
    // Behind a computer, machine/status answers, so rr_connect is never asked. A password or eight
    // other clients means the empty password opens no session, so there is none to give back. The
    // default password "reprap" is expected to act like no password: one session is opened and
    // given back.
    const Case cases[] = {
        {"behind a computer", false, true, "", 0, 0, 0},
        {"standalone with web files", true, true, "", 0, 1, 1},
        {"standalone without web files", true, false, "", 0, 1, 1},
        {"standalone with a password", true, true, "s3cret", 0, 1, 0},
        {"standalone with the default password", true, false, "reprap", 0, 1, 1},
        {"standalone with every session taken", true, true, "", 8, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::FakeDuet duet;
        duet.setStandalone(c.standalone);
        duet.setWebFiles(c.webFiles);
        duet.setPassword(c.password);
        duet.start();
        duet.addOtherClients(c.otherClients);
        auto d = fingerprintHostPort(duet.host(), duet.port(), kProbe);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->kind, "rrf");
        EXPECT_EQ(d->deviceClass, "printer");
        EXPECT_EQ(d->apiKeyRequired, false);
        EXPECT_FALSE(d->name);
        const auto connects = duet.requestsTo("/rr_connect");
        ASSERT_EQ(connects.size(), c.wantConnects);
        // Every rr_connect must carry the empty password and a time parameter.
        for (const auto& r : connects) {
            EXPECT_EQ(r.params.find("password")->second, "");
            EXPECT_TRUE(r.params.count("time"));
        }
        EXPECT_EQ(duet.requestsTo("/rr_disconnect").size(), c.wantDisconnects);
        // Sessions left open must equal the other clients, so any session the probe opened was
        // closed again.
        EXPECT_EQ(duet.openSessions(), c.otherClients) << "the scan holds no session of the board";
    }

    // Other web servers are no Duets, whatever their rr_connect answers.
    const std::pair<std::string, std::string> others[] = {
        {R"({"err":0})", "application/json"},
        {R"({"err":0,"sessionTimeout":"8000","boardType":"duet2"})", "application/json"},
        {R"({"err":"1"})", "application/json"},
        {R"([{"err":1}])", "application/json"},
        {"<html>err: 1</html>", "text/html"},
    };
    // Among these replies are err 0, with or without session fields, err as the string "1", an
    // array and HTML. None makes a Duet. Each is asked rr_connect exactly once and never sent
    // rr_disconnect, even when err 0 could be read as a session.
    for (const auto& [body, type] : others) {
        peers::FakeJsonStatus other("/rr_connect");
        other.setReply(200, body, type);
        other.start();
        EXPECT_FALSE(fingerprintHostPort(other.host(), other.port(), kProbe)) << body;
        EXPECT_EQ(other.requestsTo("/rr_connect").size(), 1u) << body;
        EXPECT_TRUE(other.requestsTo("/rr_disconnect").empty()) << body;
    }
}

TEST(HttpFingerprint, CutsLongValuesAndIgnoresOtherReplies) {
    peers::FakeJsonStatus big("/printer/info");
    // The hostname is 3 + 500 = 503 characters and the model 3 + 300 = 303; the expected results
    // are cut to 200 and 120.
    big.setDocument(
        {{"result", {{"hostname", "K1-" + std::string(500, 'h')}, {"model", "K1 " + std::string(300, 'm')}}}});
    big.start();
    auto c = fingerprintHostPort(big.host(), big.port(), kProbe);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name->size(), 200u);
    EXPECT_EQ(c->model->size(), 120u);

    // Both fakes answer 200 on the OctoPrint version route, yet neither reply is a JSON object, so
    // no match is expected.
    peers::FakeJsonStatus html("/api/version");
    html.setReply(200, "<html>OctoPrint</html>", "text/html");
    html.start();
    EXPECT_FALSE(fingerprintHostPort(html.host(), html.port(), kProbe)) << "not JSON";
    peers::FakeJsonStatus list("/api/version");
    list.setReply(200, R"(["OctoPrint"])");
    list.start();
    EXPECT_FALSE(fingerprintHostPort(list.host(), list.port(), kProbe)) << "a JSON array";
}

TEST(MachineFingerprint, MTConnectCncjsAndLightBurn) {
    peers::FakeJsonStatus agent("/probe");
    agent.setReply(200, mtconnectProbeDocument(), "application/xml");
    agent.start();
    peers::FakeJsonStatus cncjs("/");
    cncjs.setReply(200, cncjsIndex(), "text/html");
    cncjs.start();
    peers::FakeJsonStatus bridge("/");
    bridge.setReply(200, "<html><title>LightBurn Bridge</title></html>", "text/html");
    bridge.start();
    peers::FakeJsonStatus other("/");
    other.setReply(200, "<html><title>Router</title></html>", "text/html");
    other.start();

    // The MTConnect agent answers /probe with XML, while the CNCjs and LightBurn fakes answer "/"
    // with HTML; the router page, with a title of its own, must give nothing.
    auto a = machineHTTPFingerprint(agent.host(), agent.port(), kProbe);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "mtconnect");
    EXPECT_EQ(a->name, "MTConnect ajanı");
    EXPECT_EQ(a->apiKeyRequired, false);
    auto j = machineHTTPFingerprint(cncjs.host(), cncjs.port(), kProbe);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->kind, "cncjs");
    EXPECT_EQ(j->deviceClass, "cnc");
    auto l = machineHTTPFingerprint(bridge.host(), bridge.port(), kProbe);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->kind, "lightburn");
    EXPECT_EQ(l->deviceClass, "laser");
    EXPECT_FALSE(machineHTTPFingerprint(other.host(), other.port(), kProbe));
}

TEST(IndustrialProbes, ModbusRepliesByFunctionCode) {
    // A real libmodbus server; the probe's first request must be function 3 for unit 1.
    peers::ModbusServer server;  // libmodbus answers function 3 with the register
    auto [host, port] = std::pair<std::string, int>("127.0.0.1", server.port());
    EXPECT_TRUE(probeModbus(host, port, kProbe));
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().function, 3);
    EXPECT_EQ(server.requests().front().unit, 1);

    struct Case {
        const char* what;
        std::string reply;
        bool modbus;
    } cases[] = {
        {"exception reply 0x83", peers::modbusFrame(1, 1, std::string("\x83\x02", 2)), true},
        {"7 bytes", peers::modbusFrame(1, 1, std::string("\x03", 1)).substr(0, 7), false},
        {"another function", peers::modbusFrame(1, 1, std::string("\x04\x02\x00\x01", 4)), false},
        {"no answer", "", false},
    };
    for (const auto& c : cases) {
        // The raw peer sends the case's fixed bytes whatever it is asked; an empty reply tests the
        // 1 s timeout with no answer.
        peers::ModbusRawPeer peer([&](const peers::ModbusRequest&) { return c.reply; });
        auto hp = *splitHostPort(peer.address());
        EXPECT_EQ(probeModbus(hp.first, hp.second, 1s), c.modbus) << c.what;
    }
}

TEST(IndustrialProbes, OpcuaHelloGetsAnAcknowledge) {
    // OPC UA binary header: HEL message type and F final-chunk flag, then a little-endian size of
    // 0x30 = 48, that is the 8-byte header, five 4-byte fields, and the URL's 4-byte length plus
    // its 16 characters.
    EXPECT_EQ(opcuaHello("opc.tcp://h:4840").substr(0, 8), std::string("HELF\x30\x00\x00\x00", 8));
    peers::OpcuaPeer peer;
    if (!peer.skipReason().empty()) GTEST_SKIP() << peer.skipReason();
    EXPECT_TRUE(probeOPCUA("127.0.0.1", peer.port(), kProbe));
    peers::ModbusServer modbus;
    // A Modbus server never sends an OPC UA Acknowledge, so the probe must fail within 1 s.
    EXPECT_FALSE(probeOPCUA("127.0.0.1", modbus.port(), 1s));
}

TEST(ElegooProbes, SdcpAnswersWhenAskedAndTheCC2ByUdp) {
    std::string why;  // the CC2 fake listens on port 80, as the printer does
    if (!peers::enterNamespaceForPrivilegedPorts(&why)) GTEST_SKIP() << why;
    peers::SdcpPrinter cc1;
    if (!cc1.ok()) GTEST_SKIP() << cc1.skipReason();
    // The idle SDCP fake speaks only after it is asked for its status, so sdcpProbe must ask
    // rather than just listen.
    EXPECT_TRUE(sdcpProbe(cc1.host(), 1500ms)) << "an idle printer speaks once asked for its status";
    DiscoverEntry e = identifyCandidate({cc1.host(), 3030, "", std::nullopt}, 1500ms);
    EXPECT_EQ(e.kind, "elegoo");
    EXPECT_EQ(e.name, "Elegoo Centauri Carbon (SDCP)");
    EXPECT_EQ(e.apiKeyRequired, false);

    peers::CC2Printer cc2(peers::CC2Options{});
    if (!cc2.ok()) GTEST_SKIP() << cc2.skipReason();
    // The CC2 fake is identified on port 1883, and unlike the SDCP printer it is expected to need
    // a key.
    DiscoverEntry c = identifyCandidate({cc2.host(), 1883, "", std::nullopt}, 1500ms);
    EXPECT_EQ(c.kind, "elegoo");
    EXPECT_EQ(c.name, "Elegoo Centauri (CC1/CC2)");
    EXPECT_EQ(c.apiKeyRequired, true);
    EXPECT_FALSE(sdcpProbe(cc2.host(), 500ms)) << "no SDCP on a CC2";
}

}  // namespace
}  // namespace kelvora
