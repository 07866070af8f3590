#pragma once

// Fake devices of every kind that a scan identifies, on the documentation network 198.51.100.0/24
// (given to loopback inside the caller's network namespace) and on 127.0.0.N, each on its
// device's own port, some announced by a real DNS-SD responder. Shared by the whole-scan test
// and the scan benchmark.
#include <algorithm>
#include <fstream>
#include <optional>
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

namespace kelvora::testns {

// One entry as a line: kind, class, host:port, name, manufacturer, model, key flag.
inline std::string entryRow(const DiscoverEntry& e) {
    auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
    std::string key = !e.apiKeyRequired ? "?" : *e.apiKeyRequired ? "key" : "free";
    return e.kind + " " + e.deviceClass + " " + e.host + ":" + std::to_string(e.port) + " " + opt(e.name) + " " +
           opt(e.manufacturer) + " " + opt(e.model) + " " + key;
}

inline Subnet subnet24(uint8_t a, uint8_t b, uint8_t c) {
    return Subnet{std::string{char(a), char(b), char(c), 0}, std::string{char(255), char(255), char(255), 0}};
}

class DeviceZoo {
public:
    explicit DeviceZoo(const peers::TempDir& dir)
        : octo_("k-1"),
          creality_("/printer/info"),
          agent_("/probe"),
          cncjs_("/"),
          // An open port no probe knows, and a Bambu printer's MQTT port (TLS: the scan only dials it).
          unknown_("198.51.100.30", 9998, [](peers::PeerConn&) {}),
          bambu_("198.51.100.22", 8883, [](peers::PeerConn&) {}),
          modbus_("modbus_tcp_server.py", {"198.51.100.20", "502"}, dir, "modbus"),
          opcua_(4840),
          cc2_(peers::CC2Options{}) {
        // OctoPrint with its API key (403 without it) and one with anonymous read access.
        octo_.startOn("198.51.100.10", 80);
        openOcto_.startOn("198.51.100.16", 5000);
        addMoonrakerInfo(moon_, "voron", "");
        moon_.startOn("198.51.100.11", 7125);
        prusa_.requireDigest("maker", "s3cret");
        prusa_.startOn("198.51.100.12", 80);
        duet_.startOn("198.51.100.13", 80);
        // Standalone boards as they ship (the web interface on the card), without web files, and
        // with a machine password.
        for (auto* board : {&shipped_, &bare_, &locked_}) board->setStandalone(true);
        bare_.setWebFiles(false);
        locked_.setPassword("s3cret");
        shipped_.startOn("198.51.100.23", 80);
        bare_.startOn("198.51.100.24", 80);
        locked_.startOn("198.51.100.25", 80);
        creality_.setDocument(crealityPrinterInfo());
        creality_.startOn("198.51.100.14", 80);
        agent_.setReply(200, mtconnectProbeDocument(), "application/xml");
        agent_.startOn("198.51.100.15", 5000);
        cncjs_.setReply(200, cncjsIndex(), "text/html");
        cncjs_.startOn("198.51.100.17", 8000);
        if (!cc1_.ok() || !cc2_.ok()) {
            skip_ = cc1_.skipReason() + cc2_.skipReason();
            return;
        }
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
        zc_.emplace("mdns/zeroconf_responder.py", std::vector<std::string>{dir.file("services.json")}, dir, "zc");
        if (!zc_->ready() || !modbus_.ready()) {
            skip_ = "peers did not start: " + zc_->log() + modbus_.log();
            return;
        }
        if (!opcua_.skipReason().empty()) skip_ = opcua_.skipReason();
    }
    // Non-empty when a peer could not start (the caller skips).
    const std::string& skipReason() const { return skip_; }
    // The networks that hold every device.
    static std::vector<Subnet> networks() { return {subnet24(127, 0, 0), subnet24(198, 51, 100)}; }
    // The entries a scan of networks() must give, as entryRow lines in the scan's order.
    std::vector<std::string> expectedRows() const {
        std::vector<std::string> elegoo = {
            "elegoo printer " + cc2_.host() + ":1883 Elegoo Centauri (CC1/CC2) - - key",
            "elegoo printer " + cc1_.host() + ":3030 Elegoo Centauri Carbon (SDCP) - - free"};
        if (cc1_.host() < cc2_.host()) std::swap(elegoo[0], elegoo[1]);
        return {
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
            "rrf printer 198.51.100.23:80 - - - free",
            "rrf printer 198.51.100.24:80 - - - free",
            "rrf printer 198.51.100.25:80 - - - free",
            // The CC2's file transfer: plain HTTP with no page to identify it by.
            "unknown unknown " + cc2_.host() + ":80 - - - ?",
            "unknown unknown 198.51.100.30:9998 - - - ?",
        };
    }

    // The sessions that the standalone Duet boards hold.
    int duetSessions() const { return shipped_.openSessions() + bare_.openSessions() + locked_.openSessions(); }

private:
    std::string skip_;
    peers::FakeOctoPrint octo_;
    peers::FakeOctoPrint openOcto_;
    peers::FakeMoonraker moon_;
    peers::FakePrusaLink prusa_;
    peers::FakeDuet duet_;
    peers::FakeDuet shipped_, bare_, locked_;
    peers::FakeJsonStatus creality_;
    peers::FakeJsonStatus agent_;
    peers::FakeJsonStatus cncjs_;
    peers::TcpPeer unknown_;
    peers::TcpPeer bambu_;
    PythonPeer modbus_;
    peers::OpcuaPeer opcua_;
    peers::SdcpPrinter cc1_;
    peers::CC2Printer cc2_;
    std::optional<PythonPeer> zc_;
};

}  // namespace kelvora::testns
