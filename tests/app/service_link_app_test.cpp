#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/core.h"
#include "app/token_store.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "tests/peers/socket_peer.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace std::chrono_literals;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Json printerRecord(const std::string& id, bool enabled, const std::string& baseUrl, const std::string& name) {
    return {{"id", id},
            {"name", name},
            {"agentType", "octoprint"},
            {"agentBaseUrl", baseUrl},
            {"agentApiKey", "api-" + id},
            {"agentSecret", "sec-" + id},
            {"agentEnabled", enabled},
            {"cameraUrl", nullptr},
            {"cameraIntervalMin", 5},
            {"energyMeterType", "shelly_gen2"},
            {"energyMeterUrl", nullptr},
            {"state", "idle"}};
}

Json machineRecord(const std::string& id, bool enabled, const std::string& baseUrl) {
    return {{"id", id},
            {"kind", "cnc"},
            {"name", "CNC " + id},
            {"agentType", "grbl"},
            {"agentBaseUrl", baseUrl},
            {"agentApiKey", ""},
            {"agentSecret", "msec-" + id},
            {"agentEnabled", enabled},
            {"cameraUrl", "http://127.0.0.8/cam"},
            {"cameraIntervalMin", 0}};
}

// Records what the connect task ran, so a test can wait for it before the agent goes away.
class TaskProbe {
public:
    TaskProbe() {
        ConnectTasks& t = connectTasks();
        t.autoDetectCameras = [this](DesktopApp&) { note("cameras"); };
        t.onvifDiscover = [this](std::chrono::milliseconds d) {
            note("onvif " + std::to_string(d.count()));
            return onvif;
        };
        t.listSerialPorts = [this] {
            note("serial");
            std::lock_guard<std::mutex> l(mu_);
            ++done_;
            cv_.notify_all();
            return serial;
        };
    }
    ~TaskProbe() {
        waitRuns(runs(), 5s);
        connectTasks() = ConnectTasks{};
    }
    bool waitRuns(int n, std::chrono::milliseconds t = 5s) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, t, [&] { return done_ >= n; });
    }
    int runs() {
        std::lock_guard<std::mutex> l(mu_);
        return started_;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }
    std::vector<std::string> onvif, serial;

private:
    void note(const std::string& s) {
        std::lock_guard<std::mutex> l(mu_);
        if (s == "cameras") ++started_;
        calls_.push_back(s);
    }
    std::mutex mu_;
    std::condition_variable cv_;
    int started_ = 0, done_ = 0;
    std::vector<std::string> calls_;
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { setLang("tr"); }

    // An agent whose built-in origin is the test service.
    std::unique_ptr<TestAgent> agent(const std::string& cfg = "", const std::string& def = "") {
        return std::make_unique<TestAgent>(def.empty() ? svc.origin() : def, cfg);
    }
    static void setToken(DesktopApp& app, const std::string& t) {
        std::lock_guard<std::mutex> l(app.mu);
        app.token = t;
    }
    static void setServer(DesktopApp& app, const std::string& s) {
        std::lock_guard<std::mutex> l(app.mu);
        app.cfg.server = s;
    }

    TaskProbe probe;
    TestService svc;     // the default origin
    TestService tenant;  // a workspace's own origin
};

TEST_F(LinkTest, CredentialHeadersForNoneKeyTokenAndBoth) {
    struct Case {
        const char* name;
        const char* key;
        const char* token;
        std::optional<std::string> auth;
        std::optional<std::string> xkey;
    };
    const Case cases[] = {
        {"none", "", "", std::nullopt, std::nullopt},
        {"key", "wk-1", "", std::nullopt, "wk-1"},
        {"token", "", "tok-1", "Bearer tok-1", std::nullopt},
        {"key and token", "wk-1", "tok-1", "Bearer tok-1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = agent(strf(R"({"key": %q})", c.key));
        setToken(**a, c.token);
        svc.clearRequests();
        auto r = (*a)->doJSON("POST", "/api/agent/state", {{"X-Extra", "1"}}, Json{{"printerId", "p1"}});
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error->message;
        EXPECT_EQ(r.status, 200);
        auto got = svc.last("POST", "/api/agent/state");
        ASSERT_FALSE(got.method.empty()) << c.name;
        EXPECT_EQ(got.header("Authorization"), c.auth) << c.name;
        EXPECT_EQ(got.header("x-agent-key"), c.xkey) << c.name;
        EXPECT_EQ(got.header("x-agent-version"), "2026-12-11.2") << c.name;
        EXPECT_EQ(got.header("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(got.header("Accept-Language"), "tr") << c.name;
        EXPECT_EQ(got.header("X-Extra"), "1") << c.name;
        EXPECT_EQ(got.json()["printerId"], "p1") << c.name;

        // The calls that pass "x-agent-key" themselves still send one credential only.
        (*a)->doJSON("GET", "/api/agent/commands", {{"x-agent-key", (*a)->key()}});
        auto cmd = svc.last("GET", "/api/agent/commands");
        EXPECT_EQ(cmd.header("Authorization"), c.auth) << c.name;
        if (*c.token) {
            EXPECT_FALSE(cmd.header("x-agent-key")) << c.name;
        }
        if (!*c.token && *c.key) {
            EXPECT_EQ(cmd.header("x-agent-key"), c.key) << c.name;
        }
        EXPECT_EQ(cmd.header("Content-Type"), "application/json") << "also on GET";
    }
    auto a = agent();
    setLang("en");
    (*a)->doJSON("GET", "/api/agent/commands");
    EXPECT_EQ(svc.last("GET", "/api/agent/commands").header("Accept-Language"), "en");
}

TEST_F(LinkTest, HeaderValuesThatWouldSplitTheRequestAreNeverSent) {
    for (const std::string& bad : {std::string("wk\r\nX-Injected: 1"), std::string("wk\nx"), std::string("wk\0x", 4)}) {
        auto a = agent();
        {
            std::lock_guard<std::mutex> l((*a)->mu);
            (*a)->cfg.key = bad;
        }
        setServer(**a, tenant.origin());
        auto r = (*a)->doJSON("GET", "/api/agent/printers", {{"x-agent-key", (*a)->key()}});
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.refused);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(has(r.error->message, "X-Injected")) << "the value itself is not echoed";
        EXPECT_FALSE(has(a->runLog(), "yeniden deneniyor")) << "a refused request is not retried";
    }
    auto a = agent();
    setToken(**a, "tok\r\n");
    EXPECT_FALSE((*a)->doJSON("GET", "/api/agent/commands").ok());
    // Raw transfers take the same headers and are refused by the HTTP layer.
    HttpRequest raw{.url = svc.origin() + "/api/agent/app/files/f1", .caFile = TestService::caFile()};
    (*a)->setAuth(raw.headers);
    EXPECT_FALSE(httpDo(raw).ok());
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_TRUE(tenant.requests().empty());
}

TEST_F(LinkTest, PairingStoresTheTokenProtectedAndFetchesTheLists) {
    svc.setPairing("ABCD2345", "tok-1");
    // The lists come from the workspace's origin; pairing itself always goes to the default one.
    tenant.on("GET", "/api/agent/printers", [](const RecordedRequest& r) {
        if (r.header("Authorization") != "Bearer tok-1") return Reply::json({{"ok", false}}, 401);
        return Reply::json({{"ok", true}, {"printers", {printerRecord("p1", true, "http://127.0.0.5", "Ender")}}});
    });
    auto a = agent(R"({"key": "old-key", "lastSeen": "2026-01-01T00:00:00Z", "printers": [{"name": "Old",
        "printerId": "p0", "secret": "s0", "agentType": "octoprint", "baseUrl": "http://127.0.0.4", "apiKey": ""}]})");
    setServer(**a, tenant.origin());

    auto st = (*a)->Pair("ABCD2345");
    ASSERT_TRUE(st) << st.error().message;

    auto pair = svc.last("POST", "/api/agent/pair");
    ASSERT_FALSE(pair.method.empty());
    EXPECT_EQ(tenant.count("POST", "/api/agent/pair"), 0u);
    EXPECT_EQ(svc.count("GET", "/api/agent/whoami"), 1u) << "connect asks the origin question first";
    Json body = pair.json();
    EXPECT_EQ(body["code"], "ABCD2345");
    EXPECT_EQ(body["version"], "2026-12-11.2");
    EXPECT_EQ(body["name"], deviceName());
#if defined(__x86_64__)
    EXPECT_EQ(body["platform"], "linux/amd64");
#endif
    EXPECT_EQ(pair.header("x-agent-key"), "old-key") << "a credential already held still goes along";

    EXPECT_TRUE((*a)->IsPaired());
    EXPECT_EQ((*a)->key(), "paired");
    Json saved = Json::parse(a->savedConfig());
    EXPECT_EQ(saved["key"], "");
    EXPECT_FALSE(saved.contains("lastSeen"));
    ASSERT_TRUE(saved["deviceToken"].is_string());
    EXPECT_FALSE(has(a->savedConfig(), "tok-1")) << "the token is stored protected only";
    EXPECT_EQ(decodeDeviceToken(a->protector, saved["deviceToken"].get<std::string>()), "tok-1");
    ASSERT_EQ((*a)->printersSnapshot().size(), 1u);
    EXPECT_EQ((*a)->printersSnapshot()[0].printerId, "p1");
    EXPECT_TRUE(has(a->runLog(), "cihaz eşleştirildi (" + deviceName() + "); eski anahtar silindi"));
    auto list = tenant.last("GET", "/api/agent/printers");
    EXPECT_EQ(list.header("Authorization"), "Bearer tok-1");
    EXPECT_FALSE(list.header("x-agent-key"));
}

TEST_F(LinkTest, PairingFailuresChangeNothing) {
    struct Case {
        const char* name;
        Reply reply;
        const char* tr;
    };
    const Case cases[] = {
        {"refused with a text", Reply::json({{"ok", false}, {"error", "kod süresi doldu"}}, 403), "kod süresi doldu"},
        {"ok without token", Reply::json({{"ok", true}, {"token", ""}}), "eşleştirme HTTP 200"},
        {"token without ok", Reply::json({{"ok", false}, {"token", "t"}}), "eşleştirme HTTP 200"},
        {"token on another status", Reply::json({{"ok", true}, {"token", "t"}}, 201), "eşleştirme HTTP 201"},
        {"html", Reply::text("<html>bad gateway</html>", 502, "text/html"), "eşleştirme HTTP 502"},
        {"wrong type", Reply::json({{"ok", "yes"}, {"token", "t"}}), "eşleştirme HTTP 200"},
        // A token that would split the Authorization header of every later request.
        {"token with CR LF", Reply::json({{"ok", true}, {"token", "t\r\nX-Injected: 1"}}),
         "sunucu yanıtı okunamadı (HTTP 200)"},
        {"token with LF", Reply::json({{"ok", true}, {"token", "t\nx"}}), "sunucu yanıtı okunamadı (HTTP 200)"},
        {"token with NUL", Reply::json({{"ok", true}, {"token", std::string("t\0x", 3)}}),
         "sunucu yanıtı okunamadı (HTTP 200)"},
    };
    for (const auto& c : cases) {
        svc.once("POST", "/api/agent/pair", c.reply);
        auto a = agent(R"({"key": "old-key"})");
        const std::string before = a->savedConfig();
        auto st = (*a)->Pair("ABCD2345");
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().message, c.tr) << c.name;
        EXPECT_FALSE((*a)->IsPaired()) << c.name;
        EXPECT_EQ((*a)->key(), "old-key") << c.name;
        EXPECT_EQ(a->savedConfig(), before) << c.name;
    }
    svc.once("POST", "/api/agent/pair", Reply::json({{"ok", true}}));
    auto english = agent();
    setLang("en");
    EXPECT_EQ((*english)->Pair("ABCD2345").error().message, "pairing failed (HTTP 200)");
    setLang("tr");

    // No reply at all: the transport error as it is.
    auto gone = agent("", refusedOrigin());
    auto st = (*gone)->Pair("ABCD2345");
    ASSERT_FALSE(st);
    EXPECT_TRUE(has(st.error().message, "127.0.0.1:")) << st.error().message;

    // The token cannot be protected: the agent stays unpaired.
    svc.setPairing("ABCD2345", "tok-1");
    auto a = agent(R"({"key": "old-key"})");
    const std::string before = a->savedConfig();
    a->protector.setFailing(true);
    auto prot = (*a)->Pair("ABCD2345");
    ASSERT_FALSE(prot);
    EXPECT_EQ(prot.error().message, "belirteç saklanamadı: protect failed (fake)");
    EXPECT_FALSE((*a)->IsPaired());
    EXPECT_EQ(a->savedConfig(), before);
}

TEST_F(LinkTest, SetKeyStoresTheKeyAndConnectsWithTheStrongestCredential) {
    svc.on("GET", "/api/agent/printers",
           Reply::json({{"printers", {printerRecord("p1", true, "http://127.0.0.5", "Ender")}}}));
    auto a = agent(R"({"lastSeen": "2026-01-01T00:00:00Z"})");
    ASSERT_TRUE((*a)->SetKey("wk-1"));
    EXPECT_EQ(svc.last("GET", "/api/agent/printers").header("x-agent-key"), "wk-1");
    EXPECT_EQ(svc.last("GET", "/api/agent/whoami").header("x-agent-key"), "wk-1");
    Json saved = Json::parse(a->savedConfig());
    EXPECT_FALSE(saved.contains("lastSeen"));
    EXPECT_NE(saved["key"], "wk-1") << "the key is stored protected";
    EXPECT_EQ(decodeDeviceToken(a->protector, saved["key"].get<std::string>()), "wk-1");
    EXPECT_EQ((*a)->printersSnapshot().size(), 1u);

    // While paired the key is stored but the token is what goes out.
    setToken(**a, "tok-1");
    ASSERT_TRUE((*a)->SetKey("wk-2"));
    auto list = svc.last("GET", "/api/agent/printers");
    EXPECT_EQ(list.header("Authorization"), "Bearer tok-1");
    EXPECT_FALSE(list.header("x-agent-key"));
    EXPECT_TRUE((*a)->IsPaired());
    EXPECT_EQ(decodeDeviceToken(a->protector, Json::parse(a->savedConfig())["key"].get<std::string>()), "wk-2");
}

TEST_F(LinkTest, AKeyTheServiceRefusesIsNotKept) {
    // Unscripted answers check the credential: an unknown key gets 401.
    svc.requireCredentials({}, {"wk-good"});
    struct Case {
        const char* name;
        const char* cfg;
        std::string held;  // the key kept afterwards
        int status;
    };
    const Case cases[] = {
        {"a working key stays", R"({"key": "wk-good", "lastSeen": "2026-01-01T00:00:00Z"})", "wk-good", 401},
        {"no key stays none", R"({"lastSeen": "2026-01-01T00:00:00Z"})", "", 401},
        {"forbidden", R"({"key": "wk-good", "lastSeen": "2026-01-01T00:00:00Z"})", "wk-good", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status == 403) {
            // A key the service knows but does not let in.
            svc.requireCredentials({}, {"wk-good", "wk-typo"});
            svc.on("GET", "/api/agent/printers", Reply::json({{"ok", false}}, 403));
        }
        auto a = agent(c.cfg);
        ASSERT_TRUE((*a)->save());
        auto st = (*a)->SetKey("wk-typo");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, strf("sunucu anahtarı reddetti (HTTP %d) — paneldeki kodu ya da anahtarı "
                                           "yeniden kopyalayıp gir",
                                           c.status));
        EXPECT_TRUE(st.error().is(kCredentialRefused));
        EXPECT_EQ(svc.last("GET", "/api/agent/printers").header("x-agent-key"), "wk-typo") << "the new key was asked";
        EXPECT_EQ((*a)->cfgKey(), c.held);
        EXPECT_EQ((*a)->HasKey(), !c.held.empty());
        EXPECT_FALSE((*a)->KeyRefused()) << "the refusal was of the key tried, not of the one held";
        Json saved = Json::parse(a->savedConfig());
        EXPECT_EQ(saved.value("lastSeen", ""), "2026-01-01T00:00:00Z");
        const std::string stored = saved.value("key", "");
        EXPECT_EQ(stored.empty() ? "" : decodeDeviceToken(a->protector, stored).value_or("?"), c.held);
        EXPECT_FALSE(has(a->savedConfig(), "wk-typo"));
    }
    auto a = agent();
    setLang("en");
    EXPECT_EQ((*a)->SetKey("wk-typo").error().message,
              "the service refused the key (HTTP 403) — copy the code or key from the dashboard again and enter it");
    setLang("tr");

    // Any other failure keeps the new key for when the service is back.
    svc.on("GET", "/api/agent/printers", Reply::json({{"ok", false}}, 500));
    auto down = agent(R"({"key": "wk-good"})");
    ASSERT_FALSE((*down)->SetKey("wk-good"));
    EXPECT_EQ((*down)->cfgKey(), "wk-good");
    svc.requireCredentials({}, {"wk-good", "wk-new"});
    ASSERT_FALSE((*down)->SetKey("wk-new"));
    EXPECT_EQ((*down)->cfgKey(), "wk-new");
    EXPECT_EQ(decodeDeviceToken(down->protector, Json::parse(down->savedConfig())["key"].get<std::string>()), "wk-new");
}

TEST_F(LinkTest, TheLastAnswerAboutTheCredentialTellsWhetherItIsRefused) {
    svc.requireCredentials({}, {"wk-good"});
    auto a = agent(R"({"key": "wk-gone"})");
    EXPECT_FALSE((*a)->KeyRefused());
    EXPECT_EQ((*a)->doJSON("GET", "/api/agent/app/summary").status, 401);
    EXPECT_TRUE((*a)->KeyRefused());
    // A pairing answer is about the code: a refused code says nothing of the key.
    svc.once("POST", "/api/agent/pair", Reply::json({{"ok", false}}, 403));
    EXPECT_EQ((*a)->Pair("ABCD2345").error().message,
              "sunucu eşleştirme kodunu reddetti (HTTP 403) — panelden yeni bir kod al");
    EXPECT_TRUE((*a)->KeyRefused());
    {
        std::lock_guard<std::mutex> l((*a)->mu);
        (*a)->cfg.key = "wk-good";
    }
    svc.on("GET", "/api/agent/app/summary", Reply::json({{"ok", false}}, 500));
    (void)(*a)->doJSON("GET", "/api/agent/app/summary");
    EXPECT_TRUE((*a)->KeyRefused()) << "a failure of the service says nothing of the key";
    svc.on("GET", "/api/agent/app/summary", Reply::json({{"ok", true}}));
    EXPECT_EQ((*a)->doJSON("GET", "/api/agent/app/summary").status, 200);
    EXPECT_FALSE((*a)->KeyRefused());
    svc.once("POST", "/api/agent/pair", Reply::json({{"ok", false}}, 403));
    (void)(*a)->Pair("ABCD2345");
    EXPECT_FALSE((*a)->KeyRefused());
}

TEST_F(LinkTest, AFailedPrinterFetchChangesNothing) {
    const std::string cfg = R"({"key": "wk-1", "printers": [{"name": "Old", "printerId": "p0", "secret": "s0",
        "agentType": "octoprint", "baseUrl": "http://127.0.0.4", "apiKey": ""}],
        "machines": [{"name": "Mill", "machineId": "m0", "secret": "ms0", "agentType": "grbl",
        "baseUrl": "tcp://127.0.0.7:23", "apiKey": ""}]})";
    struct Case {
        const char* name;
        Reply reply;
        std::string error;  // a part of the error text
    };
    Reply cut = Reply::json({{"printers", Json::array()}});
    cut.cutAfter = 5;
    const Case cases[] = {
        {"status", Reply::json({{"ok", false}}, 500), "yazıcılar alınamadı (HTTP 500)"},
        {"not json", Reply::text("<html>", 200, "text/html"), "invalid character"},
        {"wrong type", Reply::json({{"printers", {{{"id", 5}}}}}), "json: field"},
        {"not a list", Reply::json({{"printers", "none"}}), "json: field"},
        {"too large", Reply::stream(3u << 20), "invalid character"},
        {"cut", cut, "127.0.0.1:"},
        {"slow", Reply::slow(20s), "timeout"},
        // A 200 that is no list: the stored printers and their secrets stay.
        {"ok false", Reply::json({{"ok", false}, {"printers", Json::array()}}), "sunucu yanıtı okunamadı (HTTP 200)"},
        {"no list", Reply::json({{"ok", true}}), "sunucu yanıtı okunamadı (HTTP 200)"},
        {"null list", Reply::json({{"ok", true}, {"printers", nullptr}}), "sunucu yanıtı okunamadı (HTTP 200)"},
    };
    for (const auto& c : cases) {
        svc.on("GET", "/api/agent/printers", c.reply);
        auto a = agent(cfg);
        (*a)->http.timeout = 3s;  // well above a loaded test machine, below the slow reply
        ASSERT_TRUE((*a)->save());
        const std::string before = a->savedConfig();
        svc.clearRequests();
        auto st = (*a)->connect();
        ASSERT_FALSE(st) << c.name;
        EXPECT_TRUE(has(st.error().message, c.error)) << c.name << ": " << st.error().message;
        EXPECT_EQ(a->savedConfig(), before) << c.name;
        ASSERT_EQ((*a)->printersSnapshot().size(), 1u) << c.name;
        EXPECT_EQ((*a)->printersSnapshot()[0].secret, "s0") << c.name;
        EXPECT_EQ((*a)->machinesSnapshot().size(), 1u) << c.name;
        EXPECT_EQ(svc.count("GET", "/api/agent/machines"), 0u) << c.name;
        EXPECT_TRUE(has(a->runLog(), "Bağlan başarısız (kimlik reddedildi ya da ağ yok): ")) << c.name;
    }
    EXPECT_EQ(probe.runs(), 0) << "no task starts after a failed connect";
}

TEST_F(LinkTest, AFailedMachineFetchKeepsTheStoredMachines) {
    probe.onvif = {"http://127.0.0.20/onvif/device_service", "http://127.0.0.21/onvif/device_service"};
    probe.serial = {"/dev/ttyUSB0"};
    svc.on("GET", "/api/agent/printers",
           Reply::json({{"printers", {printerRecord("p1", true, "http://127.0.0.5", "Ender")}}}));
    svc.on("GET", "/api/agent/machines", Reply::json({{"ok", false}}, 503));
    auto a = agent(R"({"key": "wk-1", "machines": [{"name": "Mill", "machineId": "m0", "secret": "ms0",
        "agentType": "grbl", "baseUrl": "tcp://127.0.0.7:23", "apiKey": ""}]})");
    ASSERT_TRUE((*a)->connect());
    ASSERT_EQ((*a)->printersSnapshot().size(), 1u);
    EXPECT_EQ((*a)->printersSnapshot()[0].printerId, "p1");
    ASSERT_EQ((*a)->machinesSnapshot().size(), 1u);
    EXPECT_EQ((*a)->machinesSnapshot()[0].secret, "ms0");
    Json saved = Json::parse(a->savedConfig());
    ASSERT_EQ(saved["machines"].size(), 1u);
    EXPECT_EQ(saved["machines"][0]["machineId"], "m0");
    EXPECT_EQ(saved["printers"][0]["printerId"], "p1");

    ASSERT_TRUE(probe.waitRuns(1));
    EXPECT_EQ(probe.calls(), (std::vector<std::string>{"cameras", "onvif 3000", "serial"}));
    std::this_thread::sleep_for(50ms);  // the task logs after the last stand-in returns
    std::string log = a->runLog();
    EXPECT_TRUE(has(log, "Makineler alınamadı (yazıcılar yine de yüklendi): makineler alınamadı (HTTP 503)"));
    EXPECT_TRUE(has(log, "Bağlandı — sunucudan 1 yazıcı, 0 makine alındı"));
    EXPECT_TRUE(has(log,
                    "ONVIF kameralar (panelden cihaza atanabilir): http://127.0.0.20/onvif/device_service, "
                    "http://127.0.0.21/onvif/device_service"));
    EXPECT_TRUE(has(log, "Seri portlar (Marlin USB için serial:PORT@115200): /dev/ttyUSB0"));

    // A machine fetch that works replaces the list.
    svc.on("GET", "/api/agent/machines",
           Reply::json({{"machines", {machineRecord("m5", true, "tcp://127.0.0.9:23")}}}));
    ASSERT_TRUE((*a)->connect());
    ASSERT_EQ((*a)->machinesSnapshot().size(), 1u);
    EXPECT_EQ((*a)->machinesSnapshot()[0].machineId, "m5");
    EXPECT_EQ((*a)->machinesSnapshot()[0].cameraUrl, "http://127.0.0.8/cam");
}

TEST_F(LinkTest, ACameraDetectionThatThrowsIsLoggedAndTheOtherStepsRun) {
    probe.serial = {"/dev/ttyUSB0"};
    connectTasks().autoDetectCameras = [](DesktopApp&) { throw std::runtime_error("kamera listesi bozuk"); };
    svc.on("GET", "/api/agent/printers",
           Reply::json({{"printers", {printerRecord("p1", true, "http://127.0.0.5", "Ender")}}}));
    svc.on("GET", "/api/agent/machines", Reply::json({{"machines", Json::array()}}));
    auto a = agent(R"({"key": "wk-1"})");
    ASSERT_TRUE((*a)->connect());
    ASSERT_TRUE(probe.waitRuns(1));
    EXPECT_EQ(probe.calls(), (std::vector<std::string>{"onvif 3000", "serial"}));
    std::this_thread::sleep_for(50ms);  // the task logs after the last stand-in returns
    std::string log = a->runLog();
    const std::string line = "kamera tespiti: beklenmeyen hata: kamera listesi bozuk";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("beklenmeyen hata", at + line.size()), std::string::npos) << "logged once\n" << log;
    EXPECT_TRUE(has(log, "Seri portlar (Marlin USB için serial:PORT@115200): /dev/ttyUSB0"));
}

TEST_F(LinkTest, AMachineReplyThatIsNoListKeepsTheStoredMachines) {
    svc.on("GET", "/api/agent/printers",
           Reply::json({{"printers", {printerRecord("p1", true, "http://127.0.0.5", "Ender")}}}));
    for (const Reply& reply : {Reply::json({{"ok", false}, {"machines", Json::array()}}), Reply::json({{"ok", true}}),
                               Reply::json({{"machines", nullptr}})}) {
        svc.on("GET", "/api/agent/machines", reply);
        auto a = agent(R"({"key": "wk-1", "machines": [{"name": "Mill", "machineId": "m0", "secret": "ms0",
            "agentType": "grbl", "baseUrl": "tcp://127.0.0.7:23", "apiKey": ""}]})");
        ASSERT_TRUE((*a)->connect()) << reply.body;
        ASSERT_EQ((*a)->machinesSnapshot().size(), 1u) << reply.body;
        EXPECT_EQ((*a)->machinesSnapshot()[0].secret, "ms0") << reply.body;
        EXPECT_TRUE(has(a->runLog(), "Makineler alınamadı (yazıcılar yine de yüklendi): sunucu yanıtı okunamadı"))
            << reply.body;
    }
    // An empty list is a list: it empties the machines.
    svc.on("GET", "/api/agent/machines", Reply::json({{"ok", true}, {"machines", Json::array()}}));
    auto a = agent(R"({"key": "wk-1", "machines": [{"name": "Mill", "machineId": "m0", "secret": "ms0",
        "agentType": "grbl", "baseUrl": "tcp://127.0.0.7:23", "apiKey": ""}]})");
    ASSERT_TRUE((*a)->connect());
    EXPECT_TRUE((*a)->machinesSnapshot().empty());
}

TEST_F(LinkTest, LoggedAddressesHideUserInformationAndLongValuesAreCut) {
    Json hidden = printerRecord("p2", false, "http://u:PASSWORD@127.0.0.6/", "Kapalı");
    Json huge = printerRecord("p3", false, "http://127.0.0.7/", std::string(1 << 20, 'n'));
    svc.on("GET", "/api/agent/printers", Reply::json({{"printers", {hidden, huge}}}));
    svc.on("GET", "/api/agent/machines",
           Reply::json({{"machines", {machineRecord("m1", false, "http://admin:GIZLI@127.0.0.9:8080")}}}));
    auto a = agent(R"({"key": "wk-1"})");
    ASSERT_TRUE((*a)->FetchPrinters());
    ASSERT_TRUE((*a)->FetchMachines());
    std::string log = a->runLog();
    EXPECT_FALSE(has(log, "PASSWORD"));
    EXPECT_FALSE(has(log, "GIZLI"));
    EXPECT_TRUE(has(log, "adres=\"http://***@127.0.0.6/\""));
    EXPECT_TRUE(has(log, "adres=\"http://***@127.0.0.9:8080\""));
    size_t longest = 0;
    for (const auto& line : split(log, "\n")) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 1024u);
    EXPECT_TRUE(has(log, std::string(100, 'n') + "…"));
}

TEST_F(LinkTest, FetchKeepsOnlyEnabledDevicesWithAnAddress) {
    svc.on("GET", "/api/agent/printers",
           Reply::json({{"printers",
                         {printerRecord("p1", true, "http://127.0.0.5", "Ender"),
                          printerRecord("p2", false, "http://127.0.0.6", "Kapalı"),
                          printerRecord("p3", true, "", "Adressiz")}}}));
    svc.on("GET", "/api/agent/machines",
           Reply::json(
               {{"machines", {machineRecord("m1", false, "tcp://127.0.0.9:23"), machineRecord("m2", true, "x")}}}));
    auto a = agent(R"({"key": "wk-1"})");
    auto p = (*a)->FetchPrinters();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0].apiKey, "api-p1");
    EXPECT_EQ((*p)[0].energyType, "shelly_gen2");
    EXPECT_EQ((*p)[0].cameraIntervalMin, 5);
    auto m = (*a)->FetchMachines();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].machineId, "m2");
    std::string log = a->runLog();
    EXPECT_TRUE(has(log, "izleme dışı (atlandı): Kapalı (etkin=false adres=\"http://127.0.0.6\")"));
    EXPECT_TRUE(has(log, "izleme dışı (atlandı): Adressiz (etkin=true adres=\"\")"));
    EXPECT_TRUE(has(log, "FetchPrinters: 3 kayıt geldi, 1 takip edilecek"));
    EXPECT_TRUE(has(log, "izleme dışı makine (atlandı): CNC m1 (etkin=false adres=\"tcp://127.0.0.9:23\")"));
    EXPECT_TRUE(has(log, "FetchMachines: 2 kayıt geldi, 1 takip edilecek"));
    EXPECT_EQ(svc.last("GET", "/api/agent/machines").header("x-agent-key"), "wk-1");

    svc.on("GET", "/api/agent/machines", Reply::json({}, 404));
    EXPECT_EQ((*a)->FetchMachines().error().message, "makineler alınamadı (HTTP 404)");

    svc.clearRequests();
    auto none = agent();
    EXPECT_EQ((*none)->FetchPrinters().error().message, "ajan anahtarı tanımlı değil");
    EXPECT_EQ((*none)->FetchMachines().error().message, "ajan anahtarı tanımlı değil");
    EXPECT_FALSE((*none)->connect());
    EXPECT_TRUE(svc.requests().empty()) << "without a credential nothing is asked";
}

TEST_F(LinkTest, TheOriginQuestionMovesTheServerOnlyToAPlainHttpsOrigin) {
    const std::string def = svc.originAt("svc.localhost");
    const std::string port = std::to_string(svc.port());
    struct Case {
        const char* name;
        Reply reply;
        std::string server;  // empty: unchanged
        const char* log;
    };
    const Case cases[] = {
        {"origin", Reply::json({{"ok", true}, {"origin", tenant.origin()}}), tenant.origin(), "sunucu adresi: "},
        {"origin with slash", Reply::json({{"origin", tenant.origin() + "/"}, {"slug", "x"}}), tenant.origin(),
         "sunucu adresi: "},
        {"slug", Reply::json({{"slug", "acme"}, {"origin", ""}}), "https://acme.svc.localhost:" + port,
         "sunucu adresi: "},
        {"capital scheme", Reply::json({{"slug", "acme"}, {"origin", "HTTPS://evil.example"}}),
         "https://acme.svc.localhost:" + port, "sunucu adresi: "},
        {"neither", Reply::json({{"ok", true}}), "", nullptr},
        {"not json", Reply::text("<html>"), "", nullptr},
        {"plain http", Reply::json({{"origin", "http://127.0.0.1:" + std::to_string(tenant.port())}}), "",
         "sunucu adresi reddedildi (mevcut korunuyor)"},
        {"path", Reply::json({{"origin", tenant.origin() + "/evil"}}), "", "sunucu adresi reddedildi"},
        {"user info", Reply::json({{"origin", "https://u:p@127.0.0.1:" + std::to_string(tenant.port())}}), "",
         "sunucu adresi reddedildi"},
        {"query", Reply::json({{"origin", tenant.origin() + "?x=1"}}), "", "sunucu adresi reddedildi"},
        {"slug with dots", Reply::json({{"slug", "evil.example"}}), "", "sunucu adresi reddedildi"},
        {"slug with path", Reply::json({{"slug", "a/b"}}), "", "sunucu adresi reddedildi"},
        {"status", Reply::json({}, 500), "", "origin çözümü başarısız (mevcut korunuyor): status=500 err="},
        {"no reply", Reply::dropped(), "",
         "origin çözümü başarısız (mevcut korunuyor): status=0 err=GET svc.localhost:"},
    };
    for (const auto& c : cases) {
        svc.on("GET", "/api/agent/whoami", c.reply);
        auto a = agent(R"({"key": "wk-1"})", def);
        const std::string before = a->savedConfig();
        setServer(**a, tenant.origin() + "/old");
        tenant.clearRequests();
        (*a)->resolveOrigin();
        EXPECT_EQ((*a)->server(), c.server.empty() ? tenant.origin() + "/old" : c.server) << c.name;
        EXPECT_EQ(a->savedConfig() == before, c.server.empty()) << c.name << ": a changed origin is saved at once";
        if (!c.server.empty()) {
            EXPECT_EQ(Json::parse(a->savedConfig())["server"], c.server) << c.name;
        }
        if (c.log) {
            EXPECT_TRUE(has(a->runLog(), c.log)) << c.name << "\n" << a->runLog();
        }
        EXPECT_EQ(tenant.count("GET", "/api/agent/whoami"), 0u) << "asked at the default origin only";
        EXPECT_EQ(svc.last("GET", "/api/agent/whoami").header("x-agent-key"), "wk-1");
    }

    // A slug origin is reached under its own host name.
    svc.on("GET", "/api/agent/whoami", Reply::json({{"slug", "acme"}}));
    auto a = agent(R"({"key": "wk-1"})", def);
    (*a)->resolveOrigin();
    ASSERT_TRUE((*a)->doJSON("GET", "/api/agent/commands").ok());
    EXPECT_EQ(svc.last("GET", "/api/agent/commands").host, "acme.svc.localhost:" + port);

    // The same answer again changes nothing and saves nothing.
    std::remove(a->configFile().c_str());
    (*a)->resolveOrigin();
    EXPECT_EQ(a->savedConfig(), "");

    svc.clearRequests();
    agent("", def)->app->resolveOrigin();
    EXPECT_EQ(svc.count("GET", "/api/agent/whoami"), 0u) << "nothing is asked without a credential";
}

TEST_F(LinkTest, OnlyARequestThatNeverLeftIsRepeatedAtTheDefaultOrigin) {
    Reply cut = Reply::json({{"ok", true}, {"padding", std::string(100, 'x')}});
    cut.cutAfter = 10;
    // A listener that takes the connection and closes it at once: the TLS handshake fails.
    TcpPeer noTls([](PeerConn& c) { (void)c; });
    struct Case {
        const char* name;
        std::optional<Reply> tenantReply;  // nullopt: the tenant origin refuses connections
        bool retried;
        long status;
        std::string tenant;  // another tenant origin than a test service's
    };
    const Case cases[] = {
        {"refused connection", std::nullopt, true, 200, ""},
        {"failed TLS handshake", std::nullopt, true, 200, "https://" + noTls.address()},
        // The tenant read the request before it closed or while it was slow: it may have acted.
        {"dropped before the status line", Reply::dropped(), false, 0, ""},
        {"slow before the status line", Reply::slow(20s), false, 0, ""},
        {"server error", Reply::json({{"ok", false}}, 500), false, 500, ""},
        {"not found", Reply::json({}, 404), false, 404, ""},
        {"cut after the status line", cut, false, 200, ""},
    };
    for (const auto& c : cases) {
        TestService t;
        std::string origin = c.tenant.empty() ? t.origin() : c.tenant;
        if (c.tenantReply) {
            t.on("POST", "/api/agent/commands", *c.tenantReply);
        } else {
            t.stop();
        }
        auto a = agent(R"({"key": "wk-1"})");
        (*a)->http.timeout = 3s;  // well above a loaded test machine, below the slow reply
        setServer(**a, origin);
        svc.clearRequests();
        auto r = (*a)->doJSON("POST", "/api/agent/commands", {}, Json{{"id", "c1"}, {"ok", true}});
        EXPECT_EQ(svc.count("POST", "/api/agent/commands"), c.retried ? 1u : 0u) << c.name;
        EXPECT_EQ(r.status, c.retried ? 200 : c.status) << c.name;
        EXPECT_EQ(r.ok(), c.retried || (c.status != 0 && c.name != std::string("cut after the status line")))
            << c.name;
        EXPECT_EQ(has(a->runLog(), "sunucuya ulaşılamadı ("), c.retried) << c.name;
        if (c.retried) {
            EXPECT_TRUE(has(a->runLog(), ") → " + svc.origin() + " ile yeniden deneniyor")) << c.name;
            EXPECT_EQ(svc.last("POST", "/api/agent/commands").json()["id"], "c1") << "the same request";
        }
        EXPECT_EQ((*a)->server(), origin) << "the setting is not changed";
    }

    // "server" equal to the default origin but for a trailing "/": not repeated.
    const std::string gone = refusedOrigin();
    auto a = agent(R"({"key": "wk-1"})", gone);
    setServer(**a, gone + "/");
    auto r = (*a)->doJSON("GET", "/api/agent/commands");
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(has(a->runLog(), "yeniden deneniyor"));
}

TEST_F(LinkTest, RepliesAreCutAtTwoMebibytes) {
    svc.on("GET", "/api/agent/commands", Reply::stream(3u << 20));
    auto a = agent(R"({"key": "wk-1"})");
    auto r = (*a)->doJSON("GET", "/api/agent/commands");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.body.size(), 2u << 20);
}

TEST_F(LinkTest, RegistrationMergesTheAnswerById) {
    svc.on("POST", "/api/agent/printers",
           Reply::json({{"printers",
                         {{{"printerId", "p1"},
                           {"agentSecret", "new-sec"},
                           {"agentBaseUrl", "http://127.0.0.15"},
                           {"agentType", "moonraker"},
                           {"name", "Server name"}},
                          {{"printerId", "p9"},
                           {"agentSecret", "sec9"},
                           {"agentBaseUrl", "http://127.0.0.19"},
                           {"agentType", "prusalink"},
                           {"name", "New one"}},
                          // No id: nothing could ever be read or pushed for it.
                          {{"printerId", ""},
                           {"agentSecret", "sec-x"},
                           {"agentBaseUrl", "http://127.0.0.20"},
                           {"agentType", "octoprint"},
                           {"name", "Nameless"}}}}}));
    auto a = agent(R"({"key": "wk-1", "printers": [{"name": "Kept name", "printerId": "p1", "secret": "old",
        "agentType": "octoprint", "baseUrl": "http://127.0.0.5", "apiKey": "api-1", "cameraUrl": "http://127.0.0.8/c"}]})");
    std::vector<DiscoverEntry> found = {
        {.host = "127.0.0.15",
         .port = 7125,
         .kind = "moonraker",
         .deviceClass = "printer",
         .name = "voron",
         .manufacturer = "",
         .model = "V2"},
        {.host = "127.0.0.19", .port = 80, .kind = "prusalink", .deviceClass = "printer"},
    };
    auto r = (*a)->RegisterDiscovered(found);
    ASSERT_TRUE(r.ok()) << r.error->message;
    EXPECT_EQ(r.status, 200);
    auto sent = svc.last("POST", "/api/agent/printers");
    EXPECT_EQ(sent.header("x-agent-key"), "wk-1");
    EXPECT_EQ(sent.json(), Json::parse(R"({"printers":[
        {"host":"127.0.0.15","port":7125,"kind":"moonraker","name":"voron","manufacturer":"","model":"V2"},
        {"host":"127.0.0.19","port":80,"kind":"prusalink"}]})"));
    auto printers = (*a)->printersSnapshot();
    ASSERT_EQ(printers.size(), 2u);
    EXPECT_EQ(printers[0].name, "Kept name");
    EXPECT_EQ(printers[0].secret, "new-sec");
    EXPECT_EQ(printers[0].agentType, "moonraker");
    EXPECT_EQ(printers[0].baseUrl, "http://127.0.0.15");
    EXPECT_EQ(printers[0].apiKey, "api-1");
    EXPECT_EQ(printers[0].cameraUrl, "http://127.0.0.8/c");
    EXPECT_EQ(printers[1].name, "New one");
    EXPECT_EQ(printers[1].secret, "sec9");
    Json saved = Json::parse(a->savedConfig());
    ASSERT_EQ(saved["printers"].size(), 2u);
    EXPECT_FALSE(has(a->savedConfig(), "new-sec")) << "secrets are saved protected";

    svc.on("POST", "/api/agent/machines",
           Reply::json({{"machines",
                         {{{"machineId", "m1"},
                           {"agentSecret", "ms1"},
                           {"agentBaseUrl", "tcp://127.0.0.9:23"},
                           {"agentType", "grbl"},
                           {"name", "Mill"}},
                          {{"agentSecret", "ms-x"}, {"agentBaseUrl", "tcp://127.0.0.10:23"}, {"name", "No id"}}}}}));
    auto m = (*a)->RegisterDiscoveredMachines(
        {{.host = "127.0.0.9", .port = 23, .kind = "grbl", .deviceClass = "cnc", .name = "mill.local"}});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(svc.last("POST", "/api/agent/machines").json(),
              Json::parse(R"({"machines":[{"host":"127.0.0.9","port":23,"kind":"grbl","deviceClass":"cnc",
                  "name":"mill.local"}]})"));
    ASSERT_EQ((*a)->machinesSnapshot().size(), 1u);
    EXPECT_EQ((*a)->machinesSnapshot()[0].secret, "ms1");
}

TEST_F(LinkTest, RegistrationFailuresMergeNothing) {
    const std::string longBody(300, 'e');
    // The failure text is shown to the user: a letter across the cut is left out whole.
    const std::string turkishBody = std::string(199, 'e') + "şş";
    struct Case {
        const char* name;
        Reply reply;
        long status;
        std::string printers, machines;
    };
    const Case cases[] = {
        {"rejected", Reply::text(longBody, 500), 500, "kayıt başarısız (HTTP 500): " + longBody.substr(0, 200),
         "makine kaydı başarısız (HTTP 500): " + longBody.substr(0, 200)},
        {"rejected in Turkish", Reply::text(turkishBody, 502), 502,
         "kayıt başarısız (HTTP 502): " + std::string(199, 'e'),
         "makine kaydı başarısız (HTTP 502): " + std::string(199, 'e')},
        {"ok but unreadable", Reply::text("<html>ok</html>", 200, "text/html"), 200,
         "sunucu yanıtı okunamadı (HTTP 200)", "sunucu yanıtı okunamadı (HTTP 200)"},
        {"ok but wrong type", Reply::json({{"printers", {{{"printerId", 1}}}}, {"machines", 5}}), 200,
         "sunucu yanıtı okunamadı (HTTP 200)", "sunucu yanıtı okunamadı (HTTP 200)"},
    };
    for (const auto& c : cases) {
        svc.on("POST", "/api/agent/printers", c.reply);
        svc.on("POST", "/api/agent/machines", c.reply);
        auto a = agent(R"({"key": "wk-1"})");
        const std::string before = a->savedConfig();
        auto p = (*a)->RegisterDiscovered({{.host = "127.0.0.15", .port = 80, .kind = "octoprint"}});
        EXPECT_EQ(p.status, c.status) << c.name;
        ASSERT_FALSE(p.ok()) << c.name;
        EXPECT_EQ(p.error->message, c.printers) << c.name;
        auto m = (*a)->RegisterDiscoveredMachines({{.host = "127.0.0.16", .port = 23, .kind = "grbl"}});
        ASSERT_FALSE(m.ok()) << c.name;
        EXPECT_EQ(m.error->message, c.machines) << c.name;
        EXPECT_TRUE((*a)->printersSnapshot().empty()) << c.name;
        EXPECT_EQ(a->savedConfig(), before) << c.name;
    }
    auto none = agent();
    auto r = (*none)->RegisterDiscovered({{.host = "127.0.0.15", .port = 80, .kind = "octoprint"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error->message, "ajan anahtarı tanımlı değil");
    auto offline = agent(R"({"key": "wk-1"})", refusedOrigin());
    auto t = (*offline)->RegisterDiscoveredMachines({{.host = "127.0.0.16", .port = 23, .kind = "grbl"}});
    EXPECT_EQ(t.status, 0);
    EXPECT_FALSE(t.ok());
}

// With a name server that never answers, a request to a named origin ends at its time-out.
TEST(ServiceLookup, ARequestToANamedOriginEndsAtItsTimeOut) {
    std::string why;
    int rc = runUnderSilentResolver(
        [] {
            TestAgent a("https://service.kelvora-test.example", R"({"key": "wk-1"})");
            a->http.timeout = 500ms;
            auto t0 = std::chrono::steady_clock::now();
            auto r = a->doJSONAt("https://tenant.kelvora-test.example", "GET", "/api/agent/whoami", {}, std::nullopt);
            int failed = r.ok() ? 1 : 0;
            if (std::chrono::steady_clock::now() - t0 > 3s) failed |= 2;
            return failed;
        },
        60s, &why);
    if (rc == -1) GTEST_SKIP() << why;
    EXPECT_EQ(rc, 0);
}

}  // namespace
