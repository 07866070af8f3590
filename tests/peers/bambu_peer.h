#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/peers.h"
#include "tests/peers/process_peer.h"

namespace mqtt {
class async_client;
}

namespace kelvora::peers {

// A self-signed certificate made with the openssl program, as a printer carries one.
struct PeerCert {
    std::string certFile;
    std::string keyFile;
    std::string sha256;  // lower-case hex of the DER
};
PeerCert makeSelfSignedCert(const std::string& dir, const std::string& name, const std::string& commonName,
                            const std::string& ip);

// The MQTT broker of a Bambu printer in LAN mode, played by mosquitto. The real broker (OpenBambuAPI
// "mqtt.md"; Bambu Lab wiki "Third-party integration"): MQTT 3.1.1 over TLS on 8883 with a
// self-signed certificate whose CN is the serial number, one user "bblp" whose password is the
// LAN access code, no anonymous access, reports on device/<serial>/report and commands on
// device/<serial>/request. A second, plain listener on 127.0.0.1 stands for the printer's own
// firmware, which publishes its reports inside the printer.
class BambuBroker {
public:
    BambuBroker(std::string accessCode, std::string serial);
    ~BambuBroker();
    bool ok() const { return skip_.empty(); }
    const std::string& skipReason() const { return skip_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    int internalPort() const { return internalPort_; }
    std::string baseUrl() const { return host_ + ":" + std::to_string(port_); }
    const std::string& serial() const { return serial_; }
    const std::string& accessCode() const { return code_; }
    const PeerCert& cert() const { return cert_; }
    // Restarts the broker with a new certificate on the same address (another device answering).
    bool swapCertificate();
    // mosquitto's log (connections, with the user name of each client).
    std::string log() const;
    const std::string& dir() const { return dir_.path(); }

private:
    bool startBroker();
    TempDir dir_;
    std::string code_, serial_, host_, skip_;
    int port_ = 0, internalPort_ = 0, generation_ = 0;
    PeerCert cert_;
    ProcessPeer proc_;
};

// A broker that refuses every subscription with SUBACK 0x80 (aedes on node, from tests/peers/aedes),
// on TLS with a made certificate and the user "bblp". mosquitto cannot refuse a subscription on
// MQTT 3.1.1, so this one stands for a broker whose access list denies the report topic.
class RefusingBroker {
public:
    explicit RefusingBroker(std::string accessCode);
    bool ok() const { return skip_.empty(); }
    const std::string& skipReason() const { return skip_; }
    std::string baseUrl() const { return host_ + ":" + std::to_string(port_); }

private:
    TempDir dir_;
    std::string host_, skip_;
    int port_ = 0;
    ProcessPeer proc_;
};

// The printer's firmware side: publishes reports (QoS 0, not retained) on device/<serial>/report
// and records every message on device/<serial>/request. Reports go out one every `interval`,
// round the list; an X1 reports about twice a second, P1 and A1 printers only when something changed.
//
// In P1 mode (setP1Status) the printer behaves as OpenBambuAPI describes P1 and A1 printers
// (mqtt.md, print.push_status: "the P1P uses the same object, but only actually responds with
// values that have been changed since the previous report. The full data can be requested using
// the pushing.pushall request"; pushing.pushall.md: "refrain from executing this command at
// intervals less than 5 minutes on the P1P, as it may cause lag"): each report carries only the
// temperatures that moved, and gcode_state only in the first report after it changed; the whole
// status (with gcode_state) goes out only in answer to a {"pushing":{"command":"pushall",...}}
// request. The printer and every client speak QoS 0 (at most once, MQTT 3.1.1 section 4.3.1), so
// a request can go unanswered: ignorePushAlls stands for that.
class FakeBambuPrinter {
public:
    FakeBambuPrinter(const BambuBroker& broker, std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    ~FakeBambuPrinter();
    bool connected() const { return connected_; }
    void setReports(std::vector<std::string> reports);
    // P1 mode with this whole "print" object (a JSON object text) as the printer's status.
    void setP1Status(const std::string& print);
    // A new gcode_state in P1 mode: the next report carries it, later ones not.
    void setP1State(const std::string& gcodeState);
    // The next n pushall requests get no full report (the printer keeps sending what changed).
    void ignorePushAlls(int n);
    // The pushall requests received so far (answered or not).
    int pushAllRequests();
    // Waits for the n-th request (1-based) and returns every request so far.
    std::vector<std::string> waitRequests(size_t n, std::chrono::milliseconds wait);

private:
    void loop();
    std::string topic_;
    std::unique_ptr<mqtt::async_client> client_;
    bool connected_ = false;
    std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> reports_;
    std::vector<std::string> requests_;
    bool p1_ = false, stateChanged_ = false, fullPending_ = false;
    std::string p1Status_;  // the whole "print" object
    int pushAlls_ = 0, sequence_ = 0, ignore_ = 0;
    std::string nextReportLocked();
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kelvora::peers
