// The whole scan inside the test's network namespace: fake devices of every kind on the
// documentation network 198.51.100.0/24 (given to loopback there), on their devices' own ports,
// some announced by a real DNS-SD responder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "discovery/scan.h"
#include "tests/discovery/identity_routes.h"
#include "tests/discovery/namespace_fixture.h"
#include "tests/peers/elegoo_peer.h"
#include "tests/peers/fake_duet.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/opcua_peer.h"
#include "tests/peers/socket_peer.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

std::string row(const DiscoverEntry& e) {
    auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
    std::string key = !e.apiKeyRequired ? "?" : *e.apiKeyRequired ? "key" : "free";
    return e.kind + " " + e.deviceClass + " " + e.host + ":" + std::to_string(e.port) + " " + opt(e.name) + " " +
           opt(e.manufacturer) + " " + opt(e.model) + " " + key;
}

Subnet subnet(uint8_t a, uint8_t b, uint8_t c) {
    return Subnet{std::string{char(a), char(b), char(c), 0}, std::string{char(255), char(255), char(255), 0}};
}

TEST(Discover, FindsAndIdentifiesEveryKindOfDevice) {
    DiscoverResult got;
    std::string skip, cc1Host, cc2Host;
    KELVORA_IN_NAMESPACE([&] {
        peers::TempDir dir;
        // OctoPrint with its API key (403 without it) and one with anonymous read access.
        peers::FakeOctoPrint octo("k-1");
        octo.startOn("198.51.100.10", 80);
        peers::FakeOctoPrint openOcto;
        openOcto.startOn("198.51.100.16", 5000);
        peers::FakeMoonraker moon;
        addMoonrakerInfo(moon, "voron", "");
        moon.startOn("198.51.100.11", 7125);
        peers::FakePrusaLink prusa;
        prusa.requireDigest("maker", "s3cret");
        prusa.startOn("198.51.100.12", 80);
        peers::FakeDuet duet;
        duet.startOn("198.51.100.13", 80);
        peers::FakeJsonStatus creality("/printer/info");
        creality.setDocument(crealityPrinterInfo());
        creality.startOn("198.51.100.14", 80);
        peers::FakeJsonStatus agent("/probe");
        agent.setReply(200, mtconnectProbeDocument(), "application/xml");
        agent.startOn("198.51.100.15", 5000);
        peers::FakeJsonStatus cncjs("/");
        cncjs.setReply(200, cncjsIndex(), "text/html");
        cncjs.startOn("198.51.100.17", 8000);
        // An open port no probe knows, and a Bambu printer's MQTT port (TLS: the scan only dials it).
        peers::TcpPeer unknown("198.51.100.30", 9998, [](peers::PeerConn&) {});
        peers::TcpPeer bambu("198.51.100.22", 8883, [](peers::PeerConn&) {});
        testns::PythonPeer modbus("modbus_tcp_server.py", {"198.51.100.20", "502"}, dir, "modbus");
        peers::OpcuaPeer opcua(4840);
        peers::SdcpPrinter cc1;
        peers::CC2Printer cc2(peers::CC2Options{});
        if (!cc1.ok() || !cc2.ok()) {
            skip = cc1.skipReason() + cc2.skipReason();
            return;
        }
        cc1Host = cc1.host();
        cc2Host = cc2.host();
        std::ofstream(dir.file("services.json")) << R"([
            {"type": "_octoprint._tcp", "instance": "OctoPi", "server": "octopi.local.", "port": 80,
             "addresses": ["198.51.100.10"]},
            {"type": "_moonraker._tcp", "instance": "Voron", "server": "voron.local.", "port": 7125,
             "addresses": ["198.51.100.11"]},
            {"type": "_prusalink._tcp", "instance": "MK4", "server": "prusa-mk4.local.", "port": 80,
             "addresses": ["198.51.100.12"]},
            {"type": "_linuxcnc._tcp", "instance": "Mill", "server": "mill.local.", "port": 5007,
             "addresses": ["198.51.100.31"]}
        ])";
        testns::PythonPeer zc("mdns/zeroconf_responder.py", {dir.file("services.json")}, dir, "zc");
        if (!zc.ready() || !modbus.ready()) {
            skip = "peers did not start: " + zc.log() + modbus.log();
            return;
        }
        if (!opcua.skipReason().empty()) {
            skip = opcua.skipReason();
            return;
        }
        got = discover({subnet(127, 0, 0), subnet(198, 51, 100)}, discoverPorts(), 3s, 400ms, 1500ms);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
    std::vector<std::string> rows;
    for (const auto& e : got.entries) rows.push_back(row(e));
    EXPECT_TRUE(got.warnings.empty());
    std::vector<std::string> elegoo = {"elegoo printer " + cc2Host + ":1883 Elegoo Centauri (CC1/CC2) - - key",
                                       "elegoo printer " + cc1Host + ":3030 Elegoo Centauri Carbon (SDCP) - - free"};
    if (cc1Host < cc2Host) std::swap(elegoo[0], elegoo[1]);
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "bambu printer 198.51.100.22:8883 Bambu Lab (LAN) - - key",
                        "cncjs cnc 198.51.100.17:8000 cncjs (CNC/lazer) - - free",
                        "creality printer 198.51.100.14:80 K1Max-0A1B  Creality - free",
                        elegoo[0],
                        elegoo[1],
                        "linuxcnc cnc 198.51.100.31:5007 mill.local - - ?",
                        "modbus other 198.51.100.20:502 - - - free",
                        "moonraker printer 198.51.100.11:7125 voron - - free",
                        "mtconnect cnc 198.51.100.15:5000 MTConnect ajanı - - free",
                        "octoprint printer 198.51.100.10:80 octopi.local - - ?",
                        "octoprint printer 198.51.100.16:5000 - - - key",
                        "opcua other 127.0.0.1:4840 - - - free",
                        "prusalink printer 198.51.100.12:80 prusa-mk4.local - - ?",
                        "rrf printer 198.51.100.13:80 - - - free",
                        "unknown unknown 198.51.100.30:9998 - - - ?",
                    }));
}

}  // namespace
}  // namespace kelvora
