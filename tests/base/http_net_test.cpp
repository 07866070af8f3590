#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/http.h"
#include "base/net.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace std::chrono_literals;

namespace {
class LocalServer : public ::testing::Test {
protected:
    void SetUp() override {
        srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(5000, 'x'), "text/plain");
        });
        srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1500ms);
            res.set_content("late", "text/plain");
        });
        srv.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/ok");
        });
        // A device that sends the agent on to itself, taking its time over each hop.
        srv.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
            ++looped;
            std::this_thread::sleep_for(250ms);
            res.status = 302;
            res.set_header("Location", "/loop");
        });
        srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("X-Test") + "|" + req.body, "text/plain");
        });
        srv.Post("/meta", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Content-Length") + "|" + req.get_header_value("Transfer-Encoding") +
                                "|" + req.body,
                            "text/plain");
        });
        srv.Put("/meta", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
        srv.Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kHuge, "application/octet-stream",
                                     [this](size_t, size_t length, httplib::DataSink& sink) {
                                         static const std::string chunk(64 * 1024, 'h');
                                         size_t n = std::min(length, chunk.size());
                                         provided += n;
                                         return sink.write(chunk.data(), n);
                                     });
        });
        port = srv.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override {
        srv.stop();
        th.join();
    }
    std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port) + p; }
    static constexpr size_t kHuge = (64u << 20) + 1;
    std::atomic<size_t> provided{0};
    std::atomic<int> looped{0};
    httplib::Server srv;
    int port = 0;
    std::thread th;
};
}  // namespace

TEST_F(LocalServer, GetPostAndHeaders) {
    auto r = httpDo({.url = url("/ok")});
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    HttpRequest p{.method = "POST", .url = url("/echo"), .headers = {{"X-Test", "v"}}, .body = "b"};
    auto e = httpDo(p);
    EXPECT_EQ(e.body, "v|b");
}

TEST_F(LocalServer, LimitsTimeoutsAndRedirects) {
    auto capped = httpDo({.url = url("/big"), .maxBytes = 100});
    EXPECT_FALSE(capped.ok());
    EXPECT_TRUE(capped.overLimit);
    auto bounded = httpDo({.url = url("/big"), .maxBytes = 100, .failOverLimit = false});
    EXPECT_TRUE(bounded.ok());
    EXPECT_EQ(bounded.body.size(), 100u);
    auto slow = httpDo({.url = url("/slow"), .timeout = 300ms});
    ASSERT_FALSE(slow.ok());
    EXPECT_FALSE(slow.gotStatus);
    EXPECT_NE(slow.error->message.find("127.0.0.1:" + std::to_string(port)), std::string::npos);
    auto redir = httpDo({.url = url("/redirect")});
    EXPECT_EQ(redir.status, 302);
    // Followed redirects share the request's one time-out, not one each.
    auto chain = httpDo({.url = url("/loop"), .maxRedirects = 10, .timeout = 600ms});
    ASSERT_FALSE(chain.ok());
    EXPECT_LE(looped.load(), 3) << chain.error->message;
}

TEST_F(LocalServer, BodiesInPiecesOfMemoryAndFiles) {
    peers::TempDir dir;
    const std::string file = dir.file("job.gcode");
    std::ofstream(file) << "G1 X1\nG1 X2\n";
    const std::string tail = "|tail";
    HttpRequest p{.method = "POST",
                  .url = url("/meta"),
                  .bodyPieces = {{.bytes = "head|"}, {.file = file}, {.borrowed = tail}, {.file = dir.file("none")}}};
    auto missing = httpDo(p);
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(missing.gotStatus);
    EXPECT_NE(missing.error->message.find("none"), std::string::npos) << missing.error->message;

    // Sent with its length, not in chunks (small device servers do not take chunked uploads).
    p.bodyPieces.pop_back();
    auto sent = httpDo(p);
    ASSERT_TRUE(sent.ok()) << sent.error->message;
    EXPECT_EQ(sent.body, "22||head|G1 X1\nG1 X2\n|tail");
    p.method = "PUT";
    EXPECT_EQ(httpDo(p).body, "head|G1 X1\nG1 X2\n|tail");
}

TEST_F(LocalServer, AReplyAnnouncedOverTheCapIsRefusedBeforeItsBody) {
    auto over = httpDo({.url = url("/huge"), .maxBytes = kHuge - 1});
    ASSERT_FALSE(over.ok());
    EXPECT_TRUE(over.overLimit);
    EXPECT_TRUE(over.gotStatus);
    EXPECT_EQ(over.status, 200);
    // What the socket buffers took before the close, far from the whole body.
    EXPECT_LT(provided.load(), kHuge / 2);
    // A bounded read still takes its first bytes.
    auto bounded = httpDo({.url = url("/huge"), .maxBytes = 1000, .failOverLimit = false});
    ASSERT_TRUE(bounded.ok());
    EXPECT_EQ(bounded.body, std::string(1000, 'h'));
}

// A raw listening socket on 127.0.0.1, for peers that must answer byte by byte; -1 when it cannot
// listen.
static int listenOnLoopback(int port) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0) {
        ::close(lfd);
        return -1;
    }
    return lfd;
}

// A reply that announces its length twice (a malformed one, RFC 9112 section 6.3) keeps its
// buffer within the cap all the same: the second, larger length must not grow the buffer the
// first one made.
TEST(Http, ARepeatedContentLengthReservesNoMoreThanTheCap) {
    int port = peers::freePort();
    int lfd = listenOnLoopback(port);
    ASSERT_GE(lfd, 0);
    constexpr size_t kCap = 2u << 20;
    std::thread peer([&] {
        int c = ::accept(lfd, nullptr, nullptr);
        char buf[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCap * 6 / 10) +
                                  "\r\nContent-Length: " + std::to_string(kCap * 3) +
                                  "\r\nConnection: close\r\n\r\nabc";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    auto r = httpDo({.url = "http://127.0.0.1:" + std::to_string(port) + "/",
                     .timeout = 5s,
                     .maxBytes = kCap,
                     .failOverLimit = false});
    peer.join();
    ::close(lfd);
    EXPECT_EQ(r.body, "abc");
    EXPECT_LE(r.body.capacity(), kCap);
}

TEST_F(LocalServer, RefusesUnsafeInput) {
    EXPECT_FALSE(httpDo({.url = "ftp://127.0.0.1/x"}).ok());
    EXPECT_FALSE(httpDo({.url = "127.0.0.1/x"}).ok());
    auto bad = httpDo({.url = url("/ok"), .headers = {{"X-Key", "a\r\nInjected: 1"}}});
    EXPECT_FALSE(bad.ok());
    auto secret = httpDo({.url = "http://user:pw@127.0.0.1:1/p?token=abc"});
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error->message.find("abc"), std::string::npos);
    EXPECT_EQ(secret.error->message.find("pw"), std::string::npos);
    EXPECT_FALSE(secret.gotStatus);
}

TEST(Net, TcpLinesAndDeadlines) {
    int port = peers::freePort();
    int lfd = listenOnLoopback(port);
    ASSERT_GE(lfd, 0);
    std::thread peer([&] {
        int c = ::accept(lfd, nullptr, nullptr);
        const char msg[] = "first\r\nsecond\npart";
        ::send(c, msg, sizeof msg - 1, 0);
        std::this_thread::sleep_for(400ms);
        ::close(c);
    });
    auto conn = TcpConn::dial("127.0.0.1", port, 1s);
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(*conn->readLine(deadlineIn(1s)), "first");
    EXPECT_EQ(*conn->readLine(deadlineIn(1s)), "second");
    auto timedOut = conn->readLine(deadlineIn(100ms));
    ASSERT_FALSE(timedOut);
    EXPECT_NE(timedOut.error().message.find("timeout"), std::string::npos);
    peer.join();
    ::close(lfd);
    EXPECT_FALSE(tcpConnectable("127.0.0.1", port, 300ms));
}

TEST(Net, SplitHostPort) {
    struct Case {
        const char* in;
        std::optional<std::pair<std::string, int>> want;
    } cases[] = {
        {"10.0.0.7:8080", std::make_pair(std::string("10.0.0.7"), 8080)},
        {"[fe80::1]:990", std::make_pair(std::string("fe80::1"), 990)},
        {"printer.local:23", std::make_pair(std::string("printer.local"), 23)},
        {"10.0.0.7", std::nullopt},
        {"fe80::1:990", std::nullopt},
        {"10.0.0.7:abc", std::nullopt},
        {"10.0.0.7:70000", std::nullopt},
        {"[fe80::1:990", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(splitHostPort(c.in), c.want) << c.in;
    EXPECT_EQ(splitHostPort(joinHostPort("::1", 502)), std::make_pair(std::string("::1"), 502));
}

// The lookup's own thread carries no guard of the agent's: a fault there ends the lookup with its
// cause at once, neither the process nor a wait until the deadline.
TEST(Net, AFaultOnTheLookupThreadFailsOnlyTheLookup) {
    detail::setLookupHookForTests([](const std::string& host) {
        if (host == "printer.test") throw std::bad_alloc();
    });
    auto start = std::chrono::steady_clock::now();
    auto got = resolveHost("printer.test", 80, AF_UNSPEC, deadlineIn(30s));
    detail::setLookupHookForTests(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "lookup printer.test: std::bad_alloc");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the caller waited for its deadline";
}
