#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/peers/bambu_peer.h"
#include "tests/peers/socket_peer.h"

namespace kelvora::peers {

// socat as the TLS server in front of a plain in-process peer: it takes the TLS connection with the
// given certificate, then forwards the clear bytes both ways to `backend` (host:port).
class SocatTlsFront {
public:
    struct Options {
        int fixedPort = 0;       // listen on 127.0.0.N:fixedPort (a device's own port); 0: a free port on 127.0.0.1
        bool tls13Only = false;  // refuse every version below TLS 1.3
    };
    SocatTlsFront(const std::string& backend, const PeerCert& cert, Options options);
    ~SocatTlsFront() { proc_.stop(); }
    bool ok() const { return skip_.empty(); }
    const std::string& skipReason() const { return skip_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }

private:
    TempDir dir_;
    std::string host_, skip_;
    int port_ = 0;
    ProcessPeer proc_;
};

// The camera of a Bambu P1 or A1 printer (OpenBambuAPI "video.md"): TLS on port 6000 with the
// printer's self-signed certificate; the client sends one 80-byte login (0x40, 0x3000, 8 zero
// bytes, "bblp" and the LAN access code each zero-padded to 32 bytes, integers little-endian),
// then the printer streams 1280x720 JPEG frames, each after a 16-byte header (payload size,
// itrack 0, flags 1, 0) until the client leaves. The reply to a wrong login is not documented;
// this one closes the connection without a frame, so the client reads no header.
class FakeBambuCamera {
public:
    struct Options {
        bool tls13Only = false;
        int fixedPort = 6000;
        // Frames sent in turn after a right login (each one's payload as it goes on the wire);
        // empty: one valid JPEG of 20 KB, repeated.
        std::vector<std::string> frames;
        // Overrides the size field of the headers (the payload still follows as it is).
        std::optional<uint32_t> announcedSize;
    };
    FakeBambuCamera(std::string accessCode, const PeerCert& cert, Options options);
    bool ok() const { return front_ && front_->ok(); }
    std::string skipReason() const { return front_ ? front_->skipReason() : "no certificate"; }
    const std::string& host() const { return front_->host(); }
    int port() const { return front_->port(); }
    // Every login packet received, as it came.
    std::vector<std::string> logins();
    int framesSent() const { return framesSent_.load(); }

private:
    void serve(PeerConn& c);
    std::string code_;
    Options options_;
    std::mutex mu_;
    std::vector<std::string> logins_;
    std::atomic<int> framesSent_{0};
    std::unique_ptr<TcpPeer> backend_;
    std::unique_ptr<SocatTlsFront> front_;
};

// The 16-byte frame header of the camera stream.
std::string bambuFrameHeader(uint32_t size);

}  // namespace kelvora::peers
