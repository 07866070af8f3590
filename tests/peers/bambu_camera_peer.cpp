#include "tests/peers/bambu_camera_peer.h"

#include <signal.h>
#include <unistd.h>

#include "tests/peers/fake_camera.h"

namespace kelvora::peers {

SocatTlsFront::SocatTlsFront(const std::string& backend, const PeerCert& cert, Options o) {
    ::signal(SIGPIPE, SIG_IGN);
    if (::access("/usr/bin/socat", X_OK) != 0) {
        skip_ = "socat is not installed";
        return;
    }
    // Tests run in parallel: a start can lose its address to another test's listener between the
    // check and socat's bind, so socat's own "listening on" line decides, and a lost address moves
    // on to the next one.
    int from = 2 + static_cast<int>(::getpid() % 200);
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (o.fixedPort) {
            host_ = freeLoopbackHost(o.fixedPort, from + attempt);
            port_ = o.fixedPort;
        } else {
            host_ = "127.0.0.1";
            port_ = freePort();
        }
        if (host_.empty()) break;
        std::string listen = "OPENSSL-LISTEN:" + std::to_string(port_) + ",bind=" + host_ +
                             ",reuseaddr,fork,verify=0,cert=" + cert.certFile + ",key=" + cert.keyFile;
        if (o.tls13Only) listen += ",openssl-min-proto-version=TLS1.3";
        std::string log = dir_.file("socat." + std::to_string(attempt) + ".log");
        if (!proc_.start({"socat", "-d", "-d", listen, "TCP:" + backend}, log)) break;
        if (proc_.waitForLog(log, "listening on", std::chrono::seconds(10))) return;
        proc_.stop();
    }
    skip_ = "socat did not listen";
}

FakeBambuCamera::FakeBambuCamera(std::string accessCode, const PeerCert& cert, Options options)
    : code_(std::move(accessCode)), options_(std::move(options)) {
    if (options_.frames.empty()) options_.frames.push_back(testJpeg(20000));
    if (cert.certFile.empty()) return;
    backend_ = std::make_unique<TcpPeer>([this](PeerConn& c) { serve(c); });
    front_ = std::make_unique<SocatTlsFront>(backend_->address(), cert,
                                             SocatTlsFront::Options{options_.fixedPort, options_.tls13Only});
}

std::vector<std::string> FakeBambuCamera::logins() {
    std::lock_guard<std::mutex> lock(mu_);
    return logins_;
}

void FakeBambuCamera::serve(PeerConn& c) {
    std::string login;
    if (!c.readExact(80, login, std::chrono::seconds(10))) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        logins_.push_back(login);
    }
    std::string want("\x40\0\0\0\0\x30\0\0", 8);  // 0x40, 0x3000
    want += std::string(8, '\0');
    std::string user = "bblp", code = code_;
    user.resize(32, '\0');
    code.resize(32, '\0');
    if (login != want + user + code) return;  // a wrong login: closed without a frame
    for (size_t i = 0; !c.closed(); ++i) {
        const std::string& frame = options_.frames[i % options_.frames.size()];
        c.write(bambuFrameHeader(options_.announcedSize.value_or(static_cast<uint32_t>(frame.size()))) + frame);
        if (!c.closed()) ++framesSent_;
        // A camera sends a frame about every half second; the client reads only the first.
        std::string ignored = c.readSome(std::chrono::milliseconds(500));
        if (!ignored.empty() || c.closed()) return;
    }
}

std::string bambuFrameHeader(uint32_t size) {
    std::string h(16, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    h[8] = 1;  // flags 1, as the printer sends them
    return h;
}

}  // namespace kelvora::peers
