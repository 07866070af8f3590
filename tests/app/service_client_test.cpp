#include "app/service_client.h"

#include <gtest/gtest.h>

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

}  // namespace
