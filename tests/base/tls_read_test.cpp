// Exact reads of large frames over TCP and TLS (linear in the frame, whatever the pieces the peer
// sends), and the device TLS context against printers' older TLS stacks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/net.h"
#include "base/tls.h"
#include "tests/peers/bambu_camera_peer.h"
#include "tests/peers/peers.h"
#include "tests/peers/process_peer.h"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {
// Bytes asked of the heap by the thread that counts (the reader), nothing else.
thread_local bool counting = false;
thread_local size_t countedBytes = 0;
}  // namespace

void* operator new(size_t n) {
    if (counting) countedBytes += n;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr size_t kFrame = 2u << 20;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3);
    return s;
}

// A peer that sends the frame in pieces of 4 KiB, so the reader gets it in hundreds of reads.
peers::TcpPeer::Handler piecewise(const std::string& frame) {
    return [frame](peers::PeerConn& c) {
        for (size_t off = 0; off < frame.size() && !c.closed(); off += 4096) {
            c.write(frame.substr(off, 4096));
        }
        c.readSome(5s);  // until the reader leaves
    };
}

template <class Conn>
void expectLinearRead(Conn& conn, const std::string& frame) {
    countedBytes = 0;
    counting = true;
    auto got = conn.readExact(frame.size(), deadlineIn(30s));
    counting = false;
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == frame);
    // Growing the frame by doubling asks for at most about twice its size; a fresh buffer of
    // everything still missing at every read asks for hundreds of times more.
    EXPECT_LT(countedBytes, 3 * frame.size()) << "heap bytes asked for one frame of " << frame.size();
}

}  // namespace

TEST(ExactRead, LargeFramesInLinearMemory) {
    const std::string frame = pattern(kFrame);
    {
        peers::TcpPeer peer(piecewise(frame));
        auto conn = TcpConn::dial(peer.host(), peer.port(), 5s);
        ASSERT_TRUE(conn) << conn.error().message;
        int small = 32 * 1024;  // each receive then holds some tens of KiB at most
        ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        expectLinearRead(*conn, frame);
    }
    {
        // socat's TLS records carry at most 8 KiB, so every read of the TLS layer is one record.
        peers::TempDir dir;
        peers::PeerCert cert = peers::makeSelfSignedCert(dir.path(), "dev", "dev", "127.0.0.1");
        ASSERT_FALSE(cert.sha256.empty());
        peers::TcpPeer backend(piecewise(frame));
        peers::SocatTlsFront front(backend.address(), cert, {});
        if (!front.ok()) GTEST_SKIP() << front.skipReason();
        auto conn = TlsConn::dial(front.host(), front.port(), 5s, TlsSetup::make(front.host()));
        ASSERT_TRUE(conn) << conn.error().message;
        expectLinearRead(*conn, frame);
    }
}

TEST(ExactRead, EndsAtThePeersCloseAndAtTheDeadline) {
    peers::TcpPeer closing([](peers::PeerConn& c) { c.write("short"); });
    auto conn = TcpConn::dial(closing.host(), closing.port(), 5s);
    ASSERT_TRUE(conn);
    auto cut = conn->readExact(100, deadlineIn(10s));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "EOF");

    peers::TcpPeer silent([](peers::PeerConn& c) {
        c.write("12345");
        c.readSome(10s);
    });
    auto slow = TcpConn::dial(silent.host(), silent.port(), 5s);
    ASSERT_TRUE(slow);
    auto late = slow->readExact(100, deadlineIn(300ms));
    ASSERT_FALSE(late);
    EXPECT_TRUE(isTimeout(late.error())) << late.error().message;
}

namespace {

// openssl s_server as a device whose TLS stack predates the system's default security level.
struct OldTlsServer {
    peers::TempDir dir;
    peers::ProcessPeer proc;
    int port = 0;
    bool ok = false;
    explicit OldTlsServer(const std::vector<std::string>& options) {
        ::signal(SIGPIPE, SIG_IGN);  // as the agent does: the server may leave while we write
        std::string key = dir.file("old.key"), crt = dir.file("old.crt");
        if (peers::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-sha1", "-nodes", "-days", "30",
                               "-subj", "/CN=old-printer", "-keyout", key, "-out", crt}) != 0)
            return;
        for (int attempt = 0; attempt < 10 && !ok; ++attempt) {
            port = peers::freePort();
            std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                             "-cert",   crt,        "-key",    key,
                                             "-tls1_2", "-www"};
            for (const auto& o : options) {
                if (o != "dh1024.pem") {
                    argv.push_back(o);
                    continue;
                }
                argv.push_back(dir.file(o));
                if (attempt == 0 && peers::runProgram({"openssl", "dhparam", "-out", dir.file(o), "1024"}) != 0) return;
            }
            std::string log = dir.file("s_server." + std::to_string(attempt) + ".log");
            ok = proc.start(argv, log) && proc.waitForLog(log, "ACCEPT", 10s);
        }
    }
};

}  // namespace

TEST(DeviceTls, TakesOlderPrinterStacksAndCanStopAtTls12) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
    } cases[] = {
        {"SHA-1 handshake signatures", {"-cipher", "ECDHE-RSA-AES128-GCM-SHA256@SECLEVEL=0", "-sigalgs", "RSA+SHA1"}},
        {"a 1024-bit DH group", {"-cipher", "DHE-RSA-AES128-GCM-SHA256@SECLEVEL=0", "-dhparam", "dh1024.pem"}},
    };
    for (const auto& c : cases) {
        OldTlsServer server(c.options);
        if (!server.ok) GTEST_SKIP() << "openssl s_server did not start";
        auto setup = TlsSetup::make("127.0.0.1", 1);
        ASSERT_TRUE(setup->limitToTls12());
        auto conn = TlsConn::dial("127.0.0.1", server.port, 5s, setup);
        EXPECT_TRUE(conn) << c.what << ": " << conn.error().message;
    }
}
