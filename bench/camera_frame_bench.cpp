// Figures of camera frames at size, on loopback.
//
// 1. The Bambu camera: one 2 MiB framed JPEG over TLS (login, 16-byte header, frame) read by
//    fetchBambuSnapshot, against the bound of OpenSSL alone reading the same connection (TLS 1.2,
//    the same login) into a fixed 64 KiB buffer that keeps nothing: TLS at loopback speed. Both
//    shake hands and log in to the same in-process server; the figures are MB/s of the frame and
//    their ratio, with the peak of live heap bytes of each (the server's included; it allocates
//    nothing per connection). The exact read as it was before (a fresh zeroed buffer of everything
//    still missing at every read) runs beside them over the agent's TLS layer, for comparison.
// 2. An MJPEG stream: the first frame (1.5 MiB) of mjpg-streamer's "?action=stream" read by
//    fetchSnapshot, against libcurl reading the same stream from the same server into a callback
//    that keeps nothing and stops at the end of the first part (its headers and its frame).
//
// The figures of each part are measured in turns (each run of one right beside a run of the
// others, the order rotating), and the goal is each reader's time as a ratio to its bound's.
//
// Build it optimised and without sanitizers for real figures (see bench/CMakeLists.txt).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/tls.h"
#include "bench/heap_count.h"
#include "bench/report.h"
#include "camera/camera.h"
#include "camera/camera_bambu.h"
#include "camera/camera_vendor.h"
#include "tests/peers/bambu_camera_peer.h"
#include "tests/peers/bambu_peer.h"
#include "tests/peers/fake_camera.h"

using namespace kelvora;
using Clk = std::chrono::steady_clock;

namespace {

const std::string kCode = "12345678";

// The printer's camera server, in process so that only the client's side is measured: every
// connection gets the login read and one framed JPEG.
class FrameServer {
public:
    FrameServer(const peers::PeerCert& cert, const std::string& frame)
        : wire_(peers::bambuFrameHeader(static_cast<uint32_t>(frame.size())) + frame) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, cert.certFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, cert.keyFile.c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FrameServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }

private:
    void serve() {
        while (true) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            char login[80];
            size_t got = 0, n = 0;
            if (SSL_accept(ssl) == 1) {
                while (got < sizeof login && SSL_read_ex(ssl, login + got, sizeof login - got, &n) == 1) got += n;
                if (got == sizeof login) SSL_write_ex(ssl, wire_.data(), wire_.size(), &n);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(c);
        }
    }
    const std::string wire_;  // made before the server runs, so its copy is not counted in a run
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

struct Figure {
    double seconds = 1e300;  // best of the runs
    long peakHeap = 0;       // above what was live before, the largest of the runs
    bool ok = true;
};

constexpr double kGoal = 1.25;  // a reader's time against its bound's

// Runs each of the cases `runs` times in turns, the order rotating, so that a change of the
// machine's load weighs on all of them alike.
std::vector<Figure> measureInTurns(int runs, const std::vector<std::function<bool()>>& cases) {
    std::vector<Figure> figures(cases.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < cases.size(); ++k) {
            const size_t c = (k + static_cast<size_t>(i)) % cases.size();
            bench::HeapWindow heap;
            auto t0 = Clk::now();
            figures[c].ok = cases[c]() && figures[c].ok;
            figures[c].seconds = std::min(figures[c].seconds, std::chrono::duration<double>(Clk::now() - t0).count());
            figures[c].peakHeap = std::max(figures[c].peakHeap, heap.peakAbove());
        }
    }
    return figures;
}

// The same connection as the snapshot's (TLS 1.2 at most, no SNI for the address, the login
// written), opened with the agent's TLS layer.
Result<TlsConn> loggedIn(int port) {
    auto setup = TlsSetup::make("127.0.0.1", 1);
    setup->limitToTls12();
    auto c = TlsConn::dial("127.0.0.1", port, std::chrono::seconds(8), setup);
    if (!c) return c;
    if (auto w = c->writeAll(*bambuAuthPacket("bblp", kCode), deadlineIn(std::chrono::seconds(8))); !w)
        return fail(w.error());
    return c;
}

// The bound: OpenSSL alone, blocking, the frame read into one fixed 64 KiB buffer and kept nowhere.
bool rawTlsRead(SSL_CTX* ctx, int port, size_t bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string login = *bambuAuthPacket("bblp", kCode);
    size_t n = 0, total = 0;
    ok = ok && SSL_connect(ssl) == 1 && SSL_write_ex(ssl, login.data(), login.size(), &n) == 1;
    static char buf[64 * 1024];
    while (ok && total < bytes) {
        ok = SSL_read_ex(ssl, buf, sizeof buf, &n) == 1;
        total += n;
    }
    SSL_free(ssl);
    ::close(fd);
    return ok;
}

void print(const char* what, const Figure& f, size_t bytes, double boundSeconds) {
    double mbs = static_cast<double>(bytes) / 1e6 / f.seconds;
    std::printf("  %-44s %8.1f MB/s  %6.3f of the bound  peak heap %6ld KiB%s\n", what, mbs, boundSeconds / f.seconds,
                f.peakHeap / 1024, f.ok ? "" : "  (FAILED)");
}

struct Counted {
    size_t total = 0;
    size_t stopAt = 0;
};
// Keeps nothing; stops the transfer once the first frame's bytes (and its part headers) are in.
size_t discard(char*, size_t size, size_t n, void* state) {
    auto* c = static_cast<Counted*>(state);
    c->total += size * n;
    return c->total >= c->stopAt ? 0 : size * n;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    bench::Goals goals;
    peers::TempDir dir;
    peers::PeerCert cert = peers::makeSelfSignedCert(dir.path(), "cam", "01P00A000000000", "127.0.0.1");
    if (cert.sha256.empty()) {
        goals.notMeasured("camera frames", "openssl could not make a certificate");
        return goals.exitCode();
    }
    const int runs = 15;

    {
        const std::string frame = peers::testJpeg(kBambuFrameLimit);
        FrameServer server(cert, frame);
        const std::string url = "bambu://127.0.0.1:" + std::to_string(server.port());
        auto figures = measureInTurns(runs, {[&] {
                                                 auto j = fetchBambuSnapshot(url, kCode);
                                                 return j && j->size() == frame.size();
                                             },
                                             // A context per connection, as every snapshot makes its own.
                                             [&] {
                                                 SSL_CTX* client = SSL_CTX_new(TLS_client_method());
                                                 SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
                                                 SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
                                                 bool read = rawTlsRead(client, server.port(), frame.size() + 16);
                                                 SSL_CTX_free(client);
                                                 return read;
                                             },
                                             [&] {
                                                 auto c = loggedIn(server.port());
                                                 if (!c) return false;
                                                 Deadline d = deadlineIn(std::chrono::seconds(8));
                                                 for (size_t want : {size_t{16}, frame.size()}) {
                                                     std::string out;
                                                     while (out.size() < want) {
                                                         auto part = c->readSome(want - out.size(), d);
                                                         if (!part) return false;
                                                         out += *part;
                                                     }
                                                 }
                                                 return true;
                                             }});
        const Figure &ours = figures[0], &bound = figures[1], &before = figures[2];
        std::printf("Bambu camera, one framed JPEG of %zu bytes over TLS on loopback (best of %d):\n", frame.size(),
                    runs);
        print("fetchBambuSnapshot", ours, frame.size(), bound.seconds);
        print("bound: OpenSSL alone into a 64 KiB buffer", bound, frame.size(), bound.seconds);
        print("the exact read as it was before", before, frame.size(), bound.seconds);
        if (ours.ok && bound.ok && before.ok) {
            goals.check("Bambu camera frame, 2 MiB over TLS",
                        bench::fmt("%.1f MB/s", frame.size() / 1e6 / ours.seconds),
                        bench::fmt("%.1f MB/s OpenSSL alone", frame.size() / 1e6 / bound.seconds),
                        ours.seconds / bound.seconds, kGoal);
        } else {
            goals.notMeasured("Bambu camera frame", "a read failed");
        }
    }
    {
        const size_t frameSize = 1536 * 1024;
        peers::FakeCamera cam(frameSize);
        const size_t bytes = cam.frame().size();
        // The first part: its headers, as the camera sends them, and its frame.
        const size_t firstPart =
            ("--boundarydonotcross\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(bytes) +
             "\r\n\r\n")
                .size() +
            bytes;
        auto figures =
            measureInTurns(runs, {[&] {
                                      auto j = fetchSnapshot(cam.streamUrl());
                                      return j && j->size() == bytes;
                                  },
                                  [&] {
                                      CURL* h = curl_easy_init();
                                      Counted c{0, firstPart};
                                      curl_easy_setopt(h, CURLOPT_URL, cam.streamUrl().c_str());
                                      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
                                      curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
                                      curl_easy_perform(h);  // ends with a write error: the callback stopped it
                                      curl_easy_cleanup(h);
                                      return c.total >= c.stopAt;
                                  }});
        const Figure &ours = figures[0], &bound = figures[1];
        std::printf("MJPEG stream, the first frame of %zu bytes over HTTP on loopback (best of %d):\n", bytes, runs);
        print("fetchSnapshot of ?action=stream", ours, bytes, bound.seconds);
        print("bound: libcurl, the same stream, kept nowhere", bound, bytes, bound.seconds);
        if (ours.ok && bound.ok) {
            goals.check("MJPEG first frame, 1.5 MiB", bench::fmt("%.1f MB/s", bytes / 1e6 / ours.seconds),
                        bench::fmt("%.1f MB/s libcurl alone", bytes / 1e6 / bound.seconds),
                        ours.seconds / bound.seconds, kGoal);
        } else {
            goals.notMeasured("MJPEG first frame", "a read failed");
        }
    }
    // A run in which a case could not measure must not pass.
    return goals.exitCode();
}
