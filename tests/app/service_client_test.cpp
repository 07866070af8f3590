#include "app/service_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/peers/socket_peer.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace std::chrono_literals;

namespace {

class ServiceClientTest : public ::testing::Test {
protected:
    TestService svc;
    ServiceHttp http{.caFile = TestService::caFile()};

    HttpResponse send(HttpRequest r) { return serviceDo(http, std::move(r)); }
    HttpResponse get(const std::string& path, const std::string& origin = "") {
        return send({.url = (origin.empty() ? svc.origin() : origin) + path});
    }
};

TEST_F(ServiceClientTest, VerifiesTheServiceAgainstTheGivenCA) {
    auto ok = get("/api/agent/whoami");
    ASSERT_TRUE(ok.ok()) << ok.error->message;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(parseJson(ok.body)->at("ok"), true);

    // The test CA is in no system store: without it the TLS check fails before any reply.
    auto refused = serviceDo(ServiceHttp{}, {.url = svc.origin() + "/api/agent/whoami"});
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.gotStatus);

    // The certificate covers the names the origin tests use.
    for (const std::string host : {"localhost", "acme.svc.localhost"}) {
        auto named = get("/api/agent/whoami", svc.originAt(host));
        ASSERT_TRUE(named.ok()) << host << ": " << named.error->message;
        EXPECT_EQ(svc.last("GET", "/api/agent/whoami").host, host + ":" + std::to_string(svc.port()));
    }
}

TEST_F(ServiceClientTest, CutsLongRepliesAtTwoMebibytesWithoutFailing) {
    struct Case {
        uint64_t bytes;
        size_t kept;
    };
    for (const Case& c :
         {Case{2u << 20, 2u << 20}, Case{(2u << 20) + 1, 2u << 20}, Case{3u << 20, 2u << 20}, Case{100, 100}}) {
        svc.on("GET", "/big", Reply::stream(c.bytes));
        auto r = get("/big");
        ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error->message;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), c.kept) << c.bytes;
    }
}

TEST_F(ServiceClientTest, FailuresTellWhetherAReplyArrived) {
    ServiceHttp quick{.timeout = 3s, .caFile = TestService::caFile()};
    struct Case {
        const char* name;
        Reply reply;
        bool gotStatus;
    };
    std::vector<Case> cases = {
        {"dropped", Reply::dropped(), false},
        {"slow", Reply::slow(20s), false},
        {"cut",
         [] {
             Reply r = Reply::text(std::string(1000, 'x'));
             r.cutAfter = 10;
             return r;
         }(),
         true},
    };
    for (auto& c : cases) {
        svc.on("GET", "/x", c.reply);
        auto r = serviceDo(quick, {.url = svc.origin() + "/x"});
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.gotStatus, c.gotStatus) << c.name << ": " << r.error->message;
    }
    auto refused = serviceDo(quick, {.url = refusedOrigin() + "/x"});
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.gotStatus);
}

// The window tells a person what to check from libcurl's code and the connection's errno, never
// from libcurl's English text: each failure keeps both, with the peer it went to.
TEST_F(ServiceClientTest, AFailedConnectionKeepsItsCause) {
    ServiceHttp quick{.timeout = 500ms, .caFile = TestService::caFile()};
    // Takes the connection and never answers the TLS handshake.
    TcpPeer silent([](PeerConn& c) {
        while (!c.closed()) (void)c.readSome(100ms);
    });
    const std::string refused = refusedOrigin();
    struct Case {
        const char* name;
        HttpResponse r;
        std::string peer;
        NetCause cause;
    };
    Case cases[] = {
        {"refused", serviceDo(quick, {.url = refused + "/x"}), refused.substr(8), NetCause::Refused},
        {"silent", serviceDo(quick, {.url = "https://" + silent.address() + "/x"}), silent.address(),
         NetCause::TimedOut},
        // The test CA is in no system store.
        {"untrusted", serviceDo(ServiceHttp{.timeout = 5s}, {.url = svc.origin() + "/x"}), svc.origin().substr(8),
         NetCause::TlsRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.r.ok());
        const NetFailure* net = c.r.error->netFailure();
        ASSERT_NE(net, nullptr) << c.r.error->message;
        EXPECT_EQ(net->peer, c.peer);
        EXPECT_EQ(netCause(*net), c.cause)
            << c.r.error->message << " (code " << net->curlCode << ", errno " << net->osErrno << ")";
        // Wrapped on its way up, the cause is still found.
        Error wrapped("indirme hatası", *c.r.error);
        ASSERT_NE(wrapped.netFailure(), nullptr);
        EXPECT_EQ(netCause(*wrapped.netFailure()), c.cause);
    }
    // A reply of any status is no network failure.
    svc.on("GET", "/x", Reply::json({{"ok", false}}, 503));
    auto answered = serviceDo(quick, {.url = svc.origin() + "/x"});
    EXPECT_TRUE(answered.ok());

    // The codes of the causes that cannot be made on loopback.
    struct Code {
        int curl, os;
        NetCause cause;
    };
    const Code codes[] = {
        {6, 0, NetCause::NameNotFound},       // CURLE_COULDNT_RESOLVE_HOST
        {5, 0, NetCause::NameNotFound},       // CURLE_COULDNT_RESOLVE_PROXY
        {7, ENETUNREACH, NetCause::NoRoute},  // CURLE_COULDNT_CONNECT
        {7, EHOSTUNREACH, NetCause::NoRoute},
        {7, ENETDOWN, NetCause::NoRoute},
        {7, ETIMEDOUT, NetCause::TimedOut},
        {7, EACCES, NetCause::Other},
        {28, 0, NetCause::TimedOut},        // CURLE_OPERATION_TIMEDOUT
        {60, 0, NetCause::TlsRefused},      // CURLE_PEER_FAILED_VERIFICATION
        {35, 0, NetCause::Other},           // CURLE_SSL_CONNECT_ERROR: no certificate judged
        {56, ECONNRESET, NetCause::Other},  // CURLE_RECV_ERROR
    };
    for (const auto& c : codes) EXPECT_EQ(netCause({c.curl, c.os, "h:1"}), c.cause) << c.curl << "/" << c.os;
}

TEST_F(ServiceClientTest, FollowsNoRedirect) {
    svc.on("GET", "/moved", [&](const RecordedRequest&) {
        Reply r = Reply::text("", 302);
        r.headers = {{"Location", svc.origin() + "/api/agent/whoami"}};
        return r;
    });
    auto r = get("/moved");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(svc.count("GET", "/api/agent/whoami"), 0u);
}

TEST_F(ServiceClientTest, TheServiceRecordsRequestsAndPlaysScriptedReplies) {
    svc.once("POST", "/api/agent/state", Reply::json({{"ok", false}}, 500));
    auto post = [&] {
        return send({.method = "POST",
                     .url = svc.origin() + "/api/agent/state?since=2026-01-02T03:04:05Z&x=a%20b",
                     .headers = {{"X-Agent-Version", "v1"}, {"Content-Type", "application/json"}},
                     .body = R"({"printerId":"p1"})"});
    };
    EXPECT_EQ(post().status, 500);  // the queued reply first
    EXPECT_EQ(post().status, 200);  // then the default
    auto got = svc.requests("POST", "/api/agent/state");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].query, "since=2026-01-02T03:04:05Z&x=a%20b");
    EXPECT_EQ(got[0].params.at("x"), "a b");
    EXPECT_EQ(got[0].header("x-agent-version"), "v1");
    EXPECT_EQ(got[0].json()["printerId"], "p1");
    EXPECT_FALSE(got[0].header("Authorization"));

    // Prefix routes, the 404 of unknown paths and the credential check of default answers.
    svc.on("GET", "/api/agent/commands/*", Reply::text("file-bytes", 200, "application/octet-stream"));
    EXPECT_EQ(get("/api/agent/commands/c%2F1/file").body, "file-bytes");
    EXPECT_EQ(svc.last("GET", "/api/agent/commands/c/1/file").target, "/api/agent/commands/c%2F1/file");
    EXPECT_EQ(get("/nowhere").status, 404);
    svc.requireCredentials({"tok"}, {"wk"});
    EXPECT_EQ(get("/api/agent/printers").status, 401);
    auto withKey = send({.url = svc.origin() + "/api/agent/printers", .headers = {{"x-agent-key", "wk"}}});
    EXPECT_EQ(withKey.status, 200);
}

TEST_F(ServiceClientTest, PairingIssuesATokenTheServiceThenAccepts) {
    svc.setPairing("ABCD2345", "tok-1");
    svc.requireCredentials({}, {});
    auto pair = [&](const char* code) {
        return send(
            {.method = "POST", .url = svc.origin() + "/api/agent/pair", .body = dumpJson(Json{{"code", code}})});
    };
    EXPECT_EQ(pair("WRONG234").status, 400);
    auto ok = pair("ABCD2345");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(parseJson(ok.body)->at("token"), "tok-1");
    auto list = send({.url = svc.origin() + "/api/agent/printers", .headers = {{"Authorization", "Bearer tok-1"}}});
    EXPECT_EQ(list.status, 200);
}

TEST(TestServicePair, TwoInstancesAreIndependent) {
    TestService main, tenant;
    tenant.on("GET", "/api/agent/whoami", Reply::json({{"slug", "tenant"}}));
    ServiceHttp h{.caFile = TestService::caFile()};
    auto c = [&](HttpRequest r) { return serviceDo(h, std::move(r)); };
    EXPECT_NE(main.port(), tenant.port());
    EXPECT_EQ(parseJson(c({.url = main.origin() + "/api/agent/whoami"}).body)->at("slug"), "");
    EXPECT_EQ(parseJson(c({.url = tenant.origin() + "/api/agent/whoami"}).body)->at("slug"), "tenant");
    EXPECT_EQ(main.count("GET", "/api/agent/whoami"), 1u);
    EXPECT_EQ(tenant.count("GET", "/api/agent/whoami"), 1u);
    tenant.stop();
    EXPECT_FALSE(c({.url = tenant.origin() + "/api/agent/whoami"}).gotStatus);
}

// The kept-alive client: a service that keeps its connections open for many requests.
class KeptAliveClient : public ::testing::Test {
protected:
    static constexpr size_t kManyRequests = 1000;
    std::unique_ptr<TestService> svc = std::make_unique<TestService>(0, kManyRequests);
    ServiceHttp http{.caFile = TestService::caFile(), .client = std::make_shared<HttpClient>()};

    HttpResponse push(const std::string& id) {
        return serviceDo(http, {.method = "POST",
                                .url = svc->origin() + "/api/agent/state",
                                .headers = {{"Content-Type", "application/json"}},
                                .body = dumpJson(Json{{"printerId", id}})});
    }
    HttpResponse whoami() { return serviceDo(http, {.url = svc->origin() + "/api/agent/whoami"}); }
    // How often the service received the push of this printer.
    size_t received(const std::string& id) {
        size_t n = 0;
        for (const auto& r : svc->requests("POST", "/api/agent/state"))
            if (r.json().value("printerId", "") == id) ++n;
        return n;
    }
    std::set<int> connections() {
        std::set<int> ports;
        for (const auto& r : svc->requests()) ports.insert(r.remotePort);
        return ports;
    }
};

TEST_F(KeptAliveClient, RequestsShareOneConnection) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(push("p" + std::to_string(i)).ok()) << i;
    EXPECT_EQ(connections().size(), 1u);

    // A new transfer per request opens a connection each time: what the client saves.
    svc->clearRequests();
    ServiceHttp perRequest{.caFile = TestService::caFile()};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(serviceDo(perRequest, {.url = svc->origin() + "/api/agent/whoami"}).ok());
    EXPECT_EQ(connections().size(), 2u);

    // The agent's own service calls go through the client that loadApp made.
    svc->clearRequests();
    TestAgent agent(svc->origin());
    ASSERT_TRUE(agent->http.client);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(agent->doJSON("GET", "/api/agent/whoami").status, 200);
    EXPECT_EQ(connections().size(), 1u);
}

// One handle serves request after request with the options of each: nothing of one request (its
// method, body, form, headers, credentials) is sent with the next on the same kept connection.
TEST_F(KeptAliveClient, NothingOfOneRequestGoesWithTheNext) {
    TempDir dir;
    const std::string file = dir.file("piece.bin");
    std::ofstream(file) << "from-file";
    const std::string origin = svc->origin();
    const std::string borrowed = "borrowed+";
    struct Case {
        HttpRequest req;
        std::string method, body, part;  // part: the one form field expected, empty for none
        bool auth = false, extra = false;
    };
    std::vector<Case> cases;
    HttpRequest put{.method = "PUT", .url = origin + "/t/0", .headers = {{"X-Extra", "1"}}, .body = "put-body"};
    put.authUser = "u";
    put.authPassword = "p";
    cases.push_back({put, "PUT", "put-body", "", true, true});
    cases.push_back({{.url = origin + "/t/1"}, "GET", "", ""});
    cases.push_back(
        {{.method = "POST", .url = origin + "/t/2", .form = {{.name = "field", .value = "v"}}}, "POST", "", "field"});
    cases.push_back({{.method = "POST", .url = origin + "/t/3", .body = "plain"}, "POST", "plain", ""});
    HttpRequest pieces{.method = "POST", .url = origin + "/t/4"};
    pieces.bodyPieces = {{.borrowed = borrowed}, {.file = file}};
    cases.push_back({pieces, "POST", "borrowed+from-file", ""});
    HttpRequest del{.method = "DELETE", .url = origin + "/t/5", .headers = {{"X-Extra", "2"}}};
    del.authUser = "d";
    del.authPassword = "q";
    cases.push_back({del, "DELETE", "", "", true, true});
    cases.push_back({{.method = "POST", .url = origin + "/t/6", .body = ""}, "POST", "", ""});
    cases.push_back({{.url = origin + "/t/7"}, "GET", "", ""});
    // A request that follows redirects, then one with a credential that must not.
    HttpRequest follows{.url = origin + "/t/8"};
    follows.maxRedirects = 5;
    cases.push_back({follows, "GET", "", ""});
    cases.push_back({{.url = origin + "/t/9", .headers = {{"Authorization", "Bearer t"}}}, "GET", "", "", true});
    for (size_t i = 0; i < cases.size(); ++i) svc->on(cases[i].method, "/t/" + std::to_string(i), Reply::text("ok"));
    for (const char* path : {"/t/8", "/t/9"}) {
        Reply moved = Reply::text("moved", 302);
        moved.headers = {{"Location", origin + "/t/7"}};
        svc->on("GET", path, moved);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        auto r = serviceDo(http, cases[i].req);
        ASSERT_TRUE(r.ok()) << i << ": " << r.error->message;
        EXPECT_EQ(r.status, i == 9 ? 302 : 200) << i;
        EXPECT_EQ(r.body, i == 9 ? "moved" : "ok") << i;
    }
    auto got = svc->requests();
    // The followed redirect asked /t/7 once more, after /t/8; nothing followed /t/9.
    ASSERT_EQ(got.size(), cases.size() + 1);
    EXPECT_EQ(got[9].path, "/t/7");
    got.erase(got.begin() + 9);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& r = got[i];
        const auto& c = cases[i];
        EXPECT_EQ(r.path, "/t/" + std::to_string(i));
        EXPECT_EQ(r.method, c.method) << i;
        EXPECT_EQ(r.body, c.body) << i;
        EXPECT_EQ(r.parts.size(), c.part.empty() ? 0u : 1u) << i;
        if (!c.part.empty() && !r.parts.empty()) {
            EXPECT_EQ(r.parts[0].name, c.part) << i;
        }
        EXPECT_EQ(r.header("Authorization").has_value(), c.auth) << i;
        EXPECT_EQ(r.header("X-Extra").has_value(), c.extra) << i;
        EXPECT_EQ(r.header("Content-Type").value_or("").starts_with("multipart/"), !c.part.empty()) << i;
    }
    EXPECT_EQ(connections().size(), 1u);
}

TEST_F(KeptAliveClient, AKeptConnectionServesOnlyItsOwnTrust) {
    ASSERT_TRUE(whoami().ok());
    // The system's store, read by the same client: the test CA is not in it.
    auto system = serviceDo({.client = http.client}, {.url = svc->origin() + "/api/agent/whoami"});
    ASSERT_FALSE(system.ok());
    EXPECT_FALSE(system.gotStatus);
    auto unreadable = serviceDo({.caFile = "/nonexistent/ca.pem", .client = http.client},
                                {.url = svc->origin() + "/api/agent/whoami"});
    ASSERT_FALSE(unreadable.ok());
    EXPECT_TRUE(unreadable.neverSent) << unreadable.error->message;
    EXPECT_TRUE(whoami().ok());
    EXPECT_EQ(svc->count("GET", "/api/agent/whoami"), 2u);
}

TEST_F(KeptAliveClient, ReadsATrustStoreOnceForAllItsConnections) {
    TempDir dir;
    const std::string ca = dir.file("ca.pem");
    std::filesystem::copy_file(TestService::caFile(), ca);
    // A service that closes after every reply: each request needs a new connection.
    TestService closing(0, 1);
    ServiceHttp own{.caFile = ca, .client = std::make_shared<HttpClient>()};
    auto get = [&](const ServiceHttp& h) { return serviceDo(h, {.url = closing.origin() + "/api/agent/whoami"}); };
    ASSERT_TRUE(get(own).ok());

    // The file is gone: the client's next connection is still verified against the store it read.
    std::filesystem::remove(ca);
    for (int i = 0; i < 2; ++i) {
        auto again = get(own);
        ASSERT_TRUE(again.ok()) << again.error->message;
    }
    std::set<int> ports;
    for (const auto& r : closing.requests()) ports.insert(r.remotePort);
    EXPECT_EQ(ports.size(), 3u);  // three connections, three TLS handshakes

    // Another client reads the trust itself, and finds nothing to read.
    auto other = get({.caFile = ca, .client = std::make_shared<HttpClient>()});
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(other.neverSent) << other.error->message;
}

TEST_F(KeptAliveClient, ConcurrentPushesArriveOnceEach) {
    constexpr int kThreads = 8, kEach = 15;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                if (!push(std::to_string(t) + "-" + std::to_string(i)).ok()) ++failed;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    std::multiset<std::string> ids;
    for (const auto& r : svc->requests("POST", "/api/agent/state")) ids.insert(r.json().value("printerId", ""));
    ASSERT_EQ(ids.size(), size_t{kThreads * kEach});
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(ids.count(std::to_string(t) + "-" + std::to_string(i)), 1u);
    // Each task at a time holds one handle, and each handle keeps its connection.
    EXPECT_LE(connections().size(), size_t{kThreads});
}

TEST_F(KeptAliveClient, AClosedConnectionNeitherLosesNorRepeatsAPush) {
    // The service closes after every second reply, saying so: each push still arrives once.
    svc = std::make_unique<TestService>(0, 2);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(push("c" + std::to_string(i)).ok()) << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(received("c" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(connections().size(), 2u);

    // The kept connection was closed while idle (the service restarted on its port): the client
    // notices before sending and pushes on a new one.
    svc = std::make_unique<TestService>(0, kManyRequests);
    ASSERT_TRUE(push("before").ok());
    const int port = svc->port();
    svc.reset();
    svc = std::make_unique<TestService>(port, kManyRequests);
    auto after = push("after");
    ASSERT_TRUE(after.ok()) << after.error->message;
    EXPECT_EQ(received("after"), 1u);

    // The service took a push on the kept connection and closed it without a reply: the push is
    // not sent again, and its outcome is unknown (so nothing retries it elsewhere either).
    svc->once("POST", "/api/agent/state", Reply::dropped());
    auto lost = push("dropped");
    ASSERT_FALSE(lost.ok());
    EXPECT_FALSE(lost.neverSent);
    ASSERT_TRUE(lost.error->cause);
    EXPECT_EQ(lost.error->cause->message, kSentNoReply) << lost.error->message;
    EXPECT_EQ(received("dropped"), 1u);
    ASSERT_TRUE(push("next").ok());
    EXPECT_EQ(received("next"), 1u);

    // A GET is safe to repeat: libcurl asks once more on a new connection.
    ASSERT_TRUE(whoami().ok());
    svc->once("GET", "/api/agent/whoami", Reply::dropped());
    auto again = whoami();
    ASSERT_TRUE(again.ok()) << again.error->message;
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(svc->count("GET", "/api/agent/whoami"), 3u);
}

}  // namespace
