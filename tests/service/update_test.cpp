// The update check against two test services: the built-in origin and a tenant origin, with
// installers that are small shell scripts recording that they ran.
#include "service/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/busy.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "base/version.h"
#include "devices/grbl.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_agent.h"

namespace kelvora {
namespace {

using peers::Reply;
using peers::TestAgent;
using peers::TestService;

std::string sha256Hex(std::string_view data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
}

TEST(CompareAgentVersions, FieldsCompareAsNumbersOrWords) {
    struct Case {
        const char *a, *b;
        int want;
    };
    for (const Case& c : {Case{"2026-12-11.2", "2026-12-11.2", 0}, Case{"2026-12-11.10", "2026-12-11.2", 1},
                          Case{"2026-12-11", "2026-12-11.0", 0}, Case{"2026-12-11.2", "2026-12-11.2-rc1", -1},
                          Case{"2027-01-01.1", "2026-12-31.9", 1}, Case{"007", "7", 0}, Case{"beta", "1", 1},
                          Case{"..2026--12.", "2026.12", 0}, Case{"1", "2", -1},
                          // Words a floating-point parse would take as numbers are words; long
                          // numbers compare by every digit.
                          Case{"2026-nan", "2026-12", 1}, Case{"2026-inf", "2026-12", 1}, Case{"1e3", "1000", 1},
                          Case{"99999999999999999999", "99999999999999999998", 1}, Case{"0000", "", 0}}) {
        EXPECT_EQ(compareAgentVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(compareAgentVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST(UpdateURLAllowed, HttpsOnTheOfficialOrTheAnsweringHostOnly) {
    const std::string def = "https://panel.kelvora.example";
    struct Case {
        const char *url, *base;
        bool want;
    };
    for (const Case& c : {
             Case{"https://panel.kelvora.example/dl/a.exe", "https://acme.kelvora.example", true},
             Case{"HTTPS://WWW.panel.kelvora.example:8443/a.exe", "https://x.example", true},
             Case{"http://panel.kelvora.example/a.exe", "https://panel.kelvora.example", false},
             Case{"https://cdn.acme.example/a.exe", "https://cdn.acme.example:444", true},
             Case{"https://cdn.acme.example/a.exe", "https://other.example", false},
             Case{"https://evil.example/a.exe", "not a url", false},
             Case{"ftp://panel.kelvora.example/a.exe", "https://panel.kelvora.example", false},
             Case{"https:///a.exe", "https://panel.kelvora.example", false},
         }) {
        EXPECT_EQ(updateURLAllowed(c.url, c.base, def), c.want) << c.url << " from " << c.base;
    }
}

class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        setLang("tr");
        setUpdateExit([this](int code) { exitCodes.push_back(code); });
        (*agent).cfg.server = tenantOrigin();
        agent->exitForUpdate = [this] { ++exitForUpdateCalls; };
    }
    void TearDown() override { setUpdateExit(nullptr); }

    std::string tenantOrigin() const { return tenant.originAt("acme.svc.localhost"); }
    std::string updateDir() const { return cache.file("KelvoraAgent/update"); }
    // An installer that writes its arguments next to itself.
    std::string installerScript() const {
        return "#!/bin/sh\necho \"$@\" > '" + cache.file("ran") + "'\n";
    }
    void serveVersion(TestService& svc, const std::string& latest, const std::string& url, const std::string& sha) {
        svc.on("GET", "/api/agent/version",
               Reply::json({{"ok", true},
                            {"latest", latest},
                            {"installerVersion", "9.9"},
                            {"url", url},
                            {"sha256", sha}}));
    }
    bool waitForFile(const std::string& path) {
        for (int i = 0; i < 200; ++i) {
            if (fileExists(path)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    TestService official;
    TestService tenant;
    peers::TempDir cache;
    EnvGuard cacheHome{"XDG_CACHE_HOME", cache.path()};
    TestAgent agent{official.origin()};
    std::vector<int> exitCodes;
    int exitForUpdateCalls = 0;
};

TEST_F(UpdateCheck, ANewerVerifiedInstallerIsStartedAndTheAgentExitsWithZero) {
    const std::string script = installerScript();
    tenant.on("GET", "/dl/setup", Reply::text(script, 200, "application/octet-stream"));
    // Capitals and blanks around the digest are accepted.
    serveVersion(tenant, "2099-01-01.1", tenantOrigin() + "/dl/setup", "  " + asciiUpper(sha256Hex(script)) + " ");

    auto r = CheckUpdate(*agent, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(exitForUpdateCalls, 1);
    ASSERT_TRUE(waitForFile(cache.file("ran"))) << "the installer never ran";
    EXPECT_EQ(readFile(cache.file("ran")).value_or(""), "/S\n");

    const std::string installer = updateDir() + "/kelvora-agent-setup-2099-01-01.1.exe";
    EXPECT_EQ(readFile(installer).value_or(""), script);
    EXPECT_FALSE(fileExists(installer + ".part"));
    struct stat st{};
    ASSERT_EQ(::stat(updateDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder the installer runs from is the user's alone";

    // The version question and the download carry no credentials, only the browser agent.
    auto q = tenant.last("GET", "/api/agent/version");
    EXPECT_EQ(q.header("User-Agent").value_or(""), kUpdateUserAgent);
    EXPECT_FALSE(q.header("Authorization") || q.header("x-agent-key") || q.header("Accept-Language"));
    EXPECT_EQ(tenant.last("GET", "/dl/setup").header("User-Agent").value_or(""), kUpdateUserAgent);
    EXPECT_EQ(official.count("GET", "/api/agent/version"), 0u) << "the tenant answered";
    EXPECT_TRUE(contains(agent.runLog(), "güncelleme: sessiz kurulum başlatıldı, ajan kapanıyor"));
}

TEST_F(UpdateCheck, NothingIsDownloadedUnlessTheVersionIsNewer) {
    for (const std::string& latest : {std::string(kAgentVersion), std::string("2026-12-11.1"), std::string("2025")}) {
        serveVersion(tenant, latest, tenantOrigin() + "/dl/setup", std::string(64, 'a'));
        auto r = CheckUpdate(*agent, false);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, "Ajan güncel (2026-12-11.2).");
    }
    EXPECT_EQ(tenant.count("GET", "/dl/setup"), 0u);
    EXPECT_TRUE(exitCodes.empty());
}

TEST_F(UpdateCheck, RefusalsAndFailuresGiveTheirTexts) {
    const std::string script = installerScript();
    const std::string good = sha256Hex(script);
    tenant.on("GET", "/dl/setup", Reply::text(script, 200, "application/octet-stream"));
    tenant.on("GET", "/dl/missing", Reply::text("<html>gone</html>", 404, "text/html"));
    struct Case {
        std::string name, url, sha, want;
    };
    const std::string evil = tenant.originAt("evil.svc.localhost") + "/dl/setup";
    for (const Case& c : {
             Case{"plain http", "http://acme.svc.localhost/dl/setup", good,
                  "kurulum adresi güvenilir değil, iptal: http://acme.svc.localhost/dl/setup"},
             Case{"another host", evil, good, "kurulum adresi güvenilir değil, iptal: " + evil},
             // A signed download address carries its signature in the query: never shown.
             Case{"another host, signed", evil + "?X-Amz-Signature=1a2b3c", good,
                  "kurulum adresi güvenilir değil, iptal: " + evil},
             Case{"63 characters", tenantOrigin() + "/dl/setup", good.substr(1),
                  "sunucu SHA-256 özeti bildirmedi, güvenlik nedeniyle iptal"},
             Case{"wrong digest", tenantOrigin() + "/dl/setup", std::string(64, 'z'),
                  "SHA-256 doğrulaması başarısız, kurulum yapılmadı"},
             Case{"not found", tenantOrigin() + "/dl/missing", good, "indirme HTTP 404"},
         }) {
        serveVersion(tenant, "2099.1 beta", c.url, c.sha);
        auto r = CheckUpdate(*agent, true);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.want) << c.name;
        // The digest is checked before anything is kept: no partial or refused file stays.
        EXPECT_FALSE(fileExists(updateDir() + "/kelvora-agent-setup-2099.1_____.exe")) << c.name;
        EXPECT_FALSE(fileExists(updateDir() + "/kelvora-agent-setup-2099.1_____.exe.part")) << c.name;
    }
    // A download that stops moving ends after one stall window, not its 600 s.
    Reply stalled = Reply::stream(8u << 20);
    stalled.stallAfter = 64 * 1024;
    tenant.on("GET", "/dl/stalled", stalled);
    serveVersion(tenant, "2099.1 beta", tenantOrigin() + "/dl/stalled", good);
    setStallWindow(std::chrono::seconds(1));
    auto hung = CheckUpdate(*agent, true);
    setStallWindow(std::chrono::seconds(60));
    ASSERT_FALSE(hung);
    EXPECT_TRUE(startsWith(hung.error().message,
                           "indirme hatası: sunucu dosyayı göndermeyi bıraktı (1s boyunca 4 KB'tan az aktarıldı): "))
        << hung.error().message;
    EXPECT_FALSE(fileExists(updateDir() + "/kelvora-agent-setup-2099.1_____.exe.part"));
    EXPECT_TRUE(contains(agent.runLog(), "güncelleme: SHA-256 UYUŞMUYOR (beklenen " + std::string(64, 'z') +
                                             ", gelen " + good + ") — iptal"));
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_FALSE(fileExists(cache.file("ran")));
}

TEST_F(UpdateCheck, AnInstallerLargerThan200MiBIsRefused) {
    tenant.on("GET", "/dl/big", Reply::stream(kMaxInstallerBytes + 1));
    serveVersion(tenant, "2099.1", tenantOrigin() + "/dl/big", std::string(64, 'a'));
    auto r = CheckUpdate(*agent, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kurulum dosyası beklenenden büyük, iptal");
    EXPECT_FALSE(fileExists(updateDir() + "/kelvora-agent-setup-2099.1.exe.part"));
}

// A real small disk for the update folder: a tmpfs in a mount namespace of a child's own, which
// forks before any peer runs (a thread in the middle of an allocation at the fork would hold its
// lock in the child for good).
TEST(UpdateRoom, AnInstallerTheDiskHasNoRoomForIsRefusedAndLeavesNothing) {
    peers::TempDir home;
    std::string said;
    const int status = peers::runInChildSaying(
        [&](std::string& out) {
            if (!peers::enterOwnMountNamespace(&out)) return 77;
            const std::string cache = home.file("cache");
            if (!peers::mountSmallDisk(cache, 256u << 10, &out)) return 77;
            ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            setLang("tr");
            TestService svc;
            TestAgent agent{svc.origin()};
            (*agent).cfg.server = svc.origin();
            const std::string installer(600u << 10, 'x');
            svc.on("GET", "/dl/declared", Reply::text(installer, 200, "application/octet-stream"));
            Reply undeclared = Reply::text(installer, 200, "application/octet-stream");
            undeclared.chunked = true;
            svc.on("GET", "/dl/undeclared", undeclared);
            // Its length declared, then not: the first is refused before any of it is written,
            // the second when the disk is full.
            for (const char* path : {"/dl/declared", "/dl/undeclared"}) {
                svc.on("GET", "/api/agent/version",
                       Reply::json({{"ok", true},
                                    {"latest", "2099.1"},
                                    {"url", svc.origin() + path},
                                    {"sha256", sha256Hex(installer)}}));
                auto r = CheckUpdate(*agent, true);
                out += (r ? "updated" : r.error().message) + "\n";
                std::error_code ec;
                for (const auto& e : std::filesystem::recursive_directory_iterator(cache, ec))
                    if (!e.is_directory()) out += "left: " + e.path().filename().string() + "\n";
            }
            return 0;
        },
        std::chrono::seconds(60), &said);
    if (status == 77) GTEST_SKIP() << said;
    ASSERT_EQ(status, 0) << said;
    auto lines = split(said, "\n");
    ASSERT_EQ(lines.size(), 3u) << said << "(a \"left\" line is a file left behind)";
    EXPECT_TRUE(startsWith(lines[0], "indirme yazılamadı: diskte yer yok: dosya 600 KB, boş yer ")) << said;
    EXPECT_TRUE(startsWith(lines[1], "indirme yazılamadı: write ")) << said;
    EXPECT_TRUE(contains(lines[1], ": No space left on device")) << said;
}

TEST_F(UpdateCheck, ALinkPlantedAtTheDownloadNameIsNotFollowed) {
    const std::string script = installerScript();
    tenant.on("GET", "/dl/setup", Reply::text(script, 200, "application/octet-stream"));
    serveVersion(tenant, "2099.1", tenantOrigin() + "/dl/setup", sha256Hex(script));
    auto dir = updateFolder(*agent);
    ASSERT_TRUE(dir);
    const std::string victim = cache.file("victim");
    ASSERT_TRUE(writeFileAtomic(victim, "keep me"));
    ASSERT_EQ(::symlink(victim.c_str(), (*dir + "/kelvora-agent-setup-2099.1.exe.part").c_str()), 0);
    auto r = CheckUpdate(*agent, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(readFile(victim).value_or(""), "keep me");
    EXPECT_TRUE(exitCodes.empty());
}

TEST_F(UpdateCheck, RunningWorkPostponesTheUpdateToTheNextCheck) {
    const std::string script = installerScript();
    tenant.on("GET", "/dl/setup", Reply::text(script, 200, "application/octet-stream"));
    serveVersion(tenant, "2099.1", tenantOrigin() + "/dl/setup", sha256Hex(script));
    {
        BusyMark stream("u.busyStream");
        auto r = CheckUpdate(*agent, true);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, "Yeni sürüm şimdi kurulmadı: bir G-code akışı sürüyor. Bir sonraki denetimde yeniden denenecek.");
        EXPECT_TRUE(exitCodes.empty());
        EXPECT_EQ(tenant.count("GET", "/dl/setup"), 0u);
    }
    setLang("en");
    {
        BusyMark check("u.busyCommands");
        auto r = CheckUpdate(*agent, true);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "The new version was not installed now: a command check is running. It will be tried again "
                      "at the next check.");
    }
    setLang("tr");
    auto r = CheckUpdate(*agent, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(exitCodes, std::vector<int>{0}) << "once nothing runs, the next check installs";
}

TEST_F(UpdateCheck, FromTheLastLookToTheExitNoNewWorkStarts) {
    const std::string script = installerScript();
    tenant.on("GET", "/dl/setup", Reply::text(script, 200, "application/octet-stream"));
    serveVersion(tenant, "2099.1", tenantOrigin() + "/dl/setup", sha256Hex(script));
    tenant.on("GET", "/api/agent/commands", Reply::json({{"commands", Json::array()}}));
    {
        std::lock_guard<std::mutex> lock(agent->mu);
        agent->cfg.key = "wk-1";
    }
    const MachineSetting grbl{.name = "Router",
                              .machineId = "m1",
                              .agentType = "grbl",
                              .baseUrl = "tcp://127.0.0.1:" + std::to_string(peers::freePort())};
    // Between the installer's start and the exit: a command check and a stream that try to begin.
    size_t fetched = 99;
    bool marked = true;
    std::string stream;
    agent->exitForUpdate = [&] {
        agent->CheckCommands();
        fetched = tenant.count("GET", "/api/agent/commands");
        marked = static_cast<bool>(BusyMark("u.busyStream"));
        auto started = grblStartStream("a.gcode", "G0 X1\n", grbl);
        stream = started ? *started : started.error().message;
    };
    auto r = CheckUpdate(*agent, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(exitCodes, std::vector<int>{0});
    EXPECT_EQ(fetched, 0u) << "a command check began after the last look";
    EXPECT_FALSE(marked);
    EXPECT_EQ(stream, "ajan güncelleme için kapanıyor, akış başlatılmadı");

    // The exit of a test comes back, and so does new work.
    EXPECT_TRUE(static_cast<bool>(BusyMark("u.busyStream")));
    agent->CheckCommands();
    EXPECT_EQ(tenant.count("GET", "/api/agent/commands"), 1u);
}

TEST_F(UpdateCheck, AnInstallerThatCannotStartLetsWorkGoOn) {
    const std::string script = installerScript();
    tenant.on("GET", "/dl/setup", Reply::text(script, 200, "application/octet-stream"));
    serveVersion(tenant, "2099.1", tenantOrigin() + "/dl/setup", sha256Hex(script));
    struct Refusing : ProgramStarter {
        Status start(const std::string&, const std::vector<std::string>&) override { return fail("exec format error"); }
    } refusing;
    setProgramStarter(&refusing);
    auto r = CheckUpdate(*agent, true);
    setProgramStarter(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kurulum başlatılamadı: exec format error");
    EXPECT_TRUE(exitCodes.empty());
    EXPECT_TRUE(static_cast<bool>(BusyMark("u.busyCommands"))) << "the agent stays: work starts again";
}

TEST_F(UpdateCheck, OneCheckAtATime) {
    serveVersion(tenant, kAgentVersion, "", "");
    tenant.on("GET", "/api/agent/version",
              Reply::slow(std::chrono::milliseconds(1500),
                          Reply::json({{"ok", true}, {"latest", kAgentVersion}})));
    auto first = std::async(std::launch::async, [&] { return CheckUpdate(*agent, false); });
    ASSERT_TRUE(tenant.waitFor("GET", "/api/agent/version", 1));
    auto second = CheckUpdate(*agent, true);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "Güncelleme denetimi zaten sürüyor.");
    auto done = first.get();
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, "Ajan güncel (2026-12-11.2).");
}

TEST_F(UpdateCheck, TheBuiltInOriginAnswersWhenTheTenantFails) {
    struct Case {
        const char* name;
        Reply tenantReply;
    };
    for (const Case& c : {Case{"status", Reply::text("no", 503)}, Case{"bad reply", Reply::json({{"ok", false}})},
                          Case{"no reply", Reply::dropped()}}) {
        tenant.on("GET", "/api/agent/version", c.tenantReply);
        official.on("GET", "/api/agent/version", Reply::json({{"ok", true}, {"latest", "1.0"}}));
        official.clearRequests();
        auto v = fetchVersionInfo(*agent);
        ASSERT_TRUE(v) << c.name << ": " << v.error().message;
        EXPECT_EQ(v->base, official.origin()) << c.name;
        EXPECT_EQ(official.count("GET", "/api/agent/version"), 1u) << c.name;
    }
    // Both failing: the last failure is the one given.
    official.on("GET", "/api/agent/version", Reply::text("down", 500));
    auto v = fetchVersionInfo(*agent);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, official.origin() + "/api/agent/version HTTP 500");
    auto r = CheckUpdate(*agent, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sürüm bilgisi alınamadı: " + official.origin() + "/api/agent/version HTTP 500");

    // With "server" at the built-in origin the question is asked once.
    (*agent).cfg.server = official.origin() + "/";
    official.clearRequests();
    tenant.clearRequests();
    official.on("GET", "/api/agent/version", Reply::json({{"ok", true}, {"latest", ""}}));
    v = fetchVersionInfo(*agent);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, official.origin() + " sürüm yanıtı geçersiz");
    EXPECT_EQ(official.count("GET", "/api/agent/version"), 1u);
    EXPECT_EQ(tenant.count("GET", "/api/agent/version"), 0u);
}

}  // namespace
}  // namespace kelvora
