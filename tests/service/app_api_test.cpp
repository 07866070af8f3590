#include "service/app_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fileutil.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace std::chrono_literals;

namespace {

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override { setLang("tr"); }

    // Waits until the service has seen n command checks (the agent's own, started by the panel
    // actions) and every task of the agent has ended.
    bool commandChecks(size_t n) {
        if (!svc.waitFor("GET", "/api/agent/commands", n)) return false;
        for (int i = 0; i < 10000 && agent->loopTasksRunning.load() > 0; ++i) std::this_thread::sleep_for(1ms);
        return agent->loopTasksRunning.load() == 0;
    }

    TestService svc;
    TestAgent agent{svc.origin(), R"({"key": "wk-1"})"};
    size_t started = 0;  // command checks the test expects
};

TEST_F(PanelTest, ReadsWaitForACredentialAndSendNothingWithout) {
    TestAgent none(svc.origin());
    EXPECT_EQ(FetchSummary(*none).error().message, "önce cihazı eşleştir");
    EXPECT_EQ(FetchQueue(*none).error().message, "önce cihazı eşleştir");
    EXPECT_EQ(FetchRequests(*none).error().message, "önce cihazı eşleştir");
    setLang("en");
    EXPECT_EQ(FetchMaterials(*none).error().message, "pair this device first");
    EXPECT_EQ(FetchOrders(*none).error().message, "pair this device first");
    EXPECT_EQ(FetchAppNotifications(*none).error().message, "pair this device first");
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(PanelTest, EachReadDecodesItsReplyAndNamesItsFailure) {
    svc.on("GET", "/api/agent/app/summary",
           Reply::json({{"ok", true},
                        {"brandName", "Atölye 3B"},
                        {"counts", {{"openRequests", 4}}},
                        {"devices", {{{"target", "printer"}, {"id", "p1"}, {"upload", true}}}}}));
    svc.on("GET", "/api/agent/app/queue",
           Reply::json({{"files", {{{"id", "f1"}, {"fileName", "a.gcode"}, {"sizeBytes", 1536}}}},
                        {"queue", {{{"id", "q1"}}}},
                        {"jobs", Json::array()}}));
    svc.on("GET", "/api/agent/app/requests", Reply::json({{"items", {{{"id", "r1"}, {"city", "Bursa"}}}}}));
    svc.on("GET", "/api/agent/app/orders", Reply::json({{"items", {{{"id", "o1"}, {"number", "S-9"}}}}}));
    svc.on("GET", "/api/agent/app/materials", Reply::json({{"items", {{{"id", "m1"}, {"low", true}}}}}));
    svc.on("GET", "/api/agent/app/notifications", Reply::json({{"items", {{{"id", "n1"}, {"read", false}}}}}));

    auto s = FetchSummary(*agent);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->brandName, "Atölye 3B");
    EXPECT_EQ(s->counts.openRequests, 4);
    EXPECT_TRUE(s->devices.at(0).upload);
    auto q = FetchQueue(*agent);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->files.at(0).sizeBytes, 1536);
    EXPECT_EQ(q->queue.at(0).id, "q1");
    EXPECT_EQ(FetchRequests(*agent)->at(0).city, "Bursa");
    EXPECT_EQ(FetchOrders(*agent)->at(0).number, "S-9");
    EXPECT_TRUE(FetchMaterials(*agent)->at(0).low);
    EXPECT_EQ(FetchAppNotifications(*agent)->at(0).id, "n1");
    auto sent = svc.last("GET", "/api/agent/app/summary");
    EXPECT_EQ(sent.header("x-agent-key"), "wk-1");
    EXPECT_EQ(sent.header("x-agent-version"), "2026-12-11.2");

    // The same failures for every read: another status, a body that is not the record.
    using Fetch = std::function<Status()>;
    const std::vector<std::pair<std::string, Fetch>> reads = {
        {"/api/agent/app/summary",
         [&]() -> Status {
             auto r = FetchSummary(*agent);
             return r ? Status{} : fail(r.error());
         }},
        {"/api/agent/app/queue",
         [&]() -> Status {
             auto r = FetchQueue(*agent);
             return r ? Status{} : fail(r.error());
         }},
        {"/api/agent/app/requests",
         [&]() -> Status {
             auto r = FetchRequests(*agent);
             return r ? Status{} : fail(r.error());
         }},
        {"/api/agent/app/orders",
         [&]() -> Status {
             auto r = FetchOrders(*agent);
             return r ? Status{} : fail(r.error());
         }},
        {"/api/agent/app/materials",
         [&]() -> Status {
             auto r = FetchMaterials(*agent);
             return r ? Status{} : fail(r.error());
         }},
        {"/api/agent/app/notifications",
         [&]() -> Status {
             auto r = FetchAppNotifications(*agent);
             return r ? Status{} : fail(r.error());
         }},
    };
    struct Bad {
        Reply reply;
        std::string error;  // a part of the text
    };
    const std::vector<Bad> bad = {
        {Reply::text("<html>oops</html>", 500, "text/html"), "sunucu HTTP 500"},
        {Reply::json({{"ok", false}, {"error", "yetkisiz"}}, 401), "sunucu HTTP 401"},
        {Reply::text("<html>", 200, "text/html"), "invalid character"},
        {Reply::json({{"items", "x"}, {"files", 1}, {"counts", "c"}}), "json: field"},
        {Reply::stream(3u << 20), "invalid character"},
    };
    for (const auto& [path, fetch] : reads) {
        for (const auto& b : bad) {
            svc.on("GET", path, b.reply);
            auto st = fetch();
            ASSERT_FALSE(st) << path << " " << b.error;
            EXPECT_NE(st.error().message.find(b.error), std::string::npos) << path << ": " << st.error().message;
        }
    }
}

TEST_F(PanelTest, PostsGiveTheMessageOrTheServiceError) {
    struct Case {
        const char* name;
        Reply reply;
        bool ok;
        const char* text;  // the message, or the error
    };
    const Case cases[] = {
        {"ok", Reply::json({{"ok", true}, {"message", "Yazıcıya gönderildi"}}), true, "Yazıcıya gönderildi"},
        {"ok without message", Reply::json({{"ok", true}}), true, ""},
        {"refused", Reply::json({{"ok", false}, {"error", "Bu cihaz uzaktan kontrol desteklemiyor"}}, 403), false,
         "Bu cihaz uzaktan kontrol desteklemiyor"},
        {"error on 200", Reply::json({{"ok", false}, {"error", "dosya yok"}}), false, "dosya yok"},
        {"not ok", Reply::json({{"ok", false}}), false, "sunucu HTTP 200"},
        {"html", Reply::text("<html>502</html>", 500, "text/html"), false, "sunucu HTTP 500"},
        {"ok on another status", Reply::json({{"ok", true}, {"message", "m"}}, 202), false, "sunucu HTTP 202"},
    };
    for (const auto& c : cases) {
        svc.on("POST", "/api/agent/app/control", c.reply);
        auto r = DeviceControl(*agent, "machine", "m1", "pause");
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? *r : r.error().message, c.text) << c.name;
        if (c.ok) {
            ASSERT_TRUE(commandChecks(++started)) << c.name;
        }
    }
    EXPECT_EQ(svc.last("POST", "/api/agent/app/control").json(),
              Json::parse(R"({"target":"machine","id":"m1","kind":"pause"})"));
    EXPECT_EQ(svc.count("GET", "/api/agent/commands"), 2u) << "a command check after each accepted action only";

    // No key check: the post goes out and the service answers.
    TestAgent none(svc.origin());
    svc.on("POST", "/api/agent/app/notifications/read", Reply::json({{"ok", false}, {"error", "yetkisiz"}}, 401));
    EXPECT_EQ(MarkNotificationsRead(*none, {"n1"}, false).error().message, "yetkisiz");
}

TEST_F(PanelTest, MarkReadAndSendBuildTheirBodies) {
    ASSERT_TRUE(MarkNotificationsRead(*agent, {"n1", "n2"}, true));
    EXPECT_EQ(svc.last("POST", "/api/agent/app/notifications/read").json(), Json::parse(R"({"all":true})"));
    ASSERT_TRUE(MarkNotificationsRead(*agent, {"n1", "n2"}, false));
    EXPECT_EQ(svc.last("POST", "/api/agent/app/notifications/read").json(), Json::parse(R"({"ids":["n1","n2"]})"));

    ASSERT_TRUE(SendFileToPrinter(*agent, "p1", "f1", true));
    EXPECT_EQ(svc.last("POST", "/api/agent/app/queue/send").json(),
              Json::parse(R"({"printerId":"p1","printFileId":"f1","start":true})"));
    ASSERT_TRUE(commandChecks(1)) << "a sent file is carried out without waiting for the poll cycle";

    svc.on("POST", "/api/agent/app/queue/send", Reply::json({{"ok", false}, {"error", "yazıcı meşgul"}}, 409));
    auto busy = SendFileToPrinter(*agent, "p1", "f1", false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "yazıcı meşgul");
    EXPECT_EQ(svc.last("POST", "/api/agent/app/queue/send").json()["start"], false);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(commandChecks(1));
    EXPECT_EQ(svc.count("GET", "/api/agent/commands"), 1u);
}

class DownloadTest : public PanelTest {
protected:
    std::string dir() { return downloadsDir(*agent); }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir(), ec)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    void putEarlier(const std::string& name, const std::string& content) {
        ASSERT_TRUE(makeDirs(dir()));
        ASSERT_TRUE(writeFileAtomic(joinPath(dir(), name), content));
    }
};

TEST_F(DownloadTest, SavesUnderTheSafeNameInTheDownloadFolder) {
    svc.on("GET", "/api/agent/app/files/*", Reply::text("G28\nG1 X10\n", 200, "application/octet-stream"));
    struct Case {
        const char* fileName;
        const char* saved;
    };
    const Case cases[] = {
        {"part.gcode", "part.gcode"}, {"..\\..\\evil.gcode", "evil.gcode"},           {"../../.bashrc", "bashrc"},
        {"", "kelvora.gcode"},        {"alt/kapak ğüşöç.gcode", "kapak ğüşöç.gcode"},
    };
    for (const auto& c : cases) {
        auto p = DownloadPrintFile(*agent, AppFile{.id = "f1", .fileName = c.fileName});
        ASSERT_TRUE(p) << c.fileName << ": " << p.error().message;
        EXPECT_EQ(*p, joinPath(dir(), c.saved)) << c.fileName;
        EXPECT_EQ(readFile(*p).value_or(""), "G28\nG1 X10\n") << c.fileName;
    }
    EXPECT_EQ(agent->dir + "/dosyalar", dir());

    // The id is one escaped path segment; only the credential headers go along.
    ASSERT_TRUE(DownloadPrintFile(*agent, AppFile{.id = "a/b c?d", .fileName = "x.gcode"}));
    auto got = svc.requests().back();
    EXPECT_EQ(got.target, "/api/agent/app/files/a%2Fb%20c%3Fd");
    EXPECT_EQ(got.header("x-agent-key"), "wk-1");
    EXPECT_EQ(got.header("x-agent-version"), "2026-12-11.2");
    EXPECT_FALSE(got.header("Content-Type"));
    EXPECT_FALSE(got.header("Accept-Language"));
}

// A real small disk for the download folder: a tmpfs in a mount namespace of a child's own. The
// child forks before any peer runs (a thread in the middle of an allocation at the fork would hold
// its lock in the child for good), and so runs its own.
TEST(DownloadRoom, AFileTheDiskHasNoRoomForIsRefusedBeforeItIsWritten) {
    std::string said;
    const int status = runInChildSaying(
        [&](std::string& out) {
            if (!enterOwnMountNamespace(&out)) return 77;
            TestService svc;
            TestAgent agent{svc.origin(), R"({"key": "wk-1"})"};
            svc.on("GET", "/api/agent/app/files/*",
                   Reply::text(std::string(600u << 10, 'G'), 200, "application/octet-stream"));
            Reply undeclared = Reply::stream(600u << 10);
            undeclared.chunked = true;
            svc.on("GET", "/api/agent/app/files/f3", undeclared);
            const std::string dir = downloadsDir(*agent);
            if (!makeDirs(agent->dir) || !mountSmallDisk(dir, 256u << 10, &out)) return 77;
            // The size the panel gives, then (with none given) the length the reply declares; a
            // reply that declares none fills the disk and is then given up.
            for (const AppFile& f :
                 {AppFile{.id = "f1", .fileName = "a.gcode", .sizeBytes = 600 << 10},
                  AppFile{.id = "f2", .fileName = "b.gcode"}, AppFile{.id = "f3", .fileName = "c.gcode"}}) {
                auto p = DownloadPrintFile(*agent, f);
                out += (p ? "saved " + *p : p.error().message) + "\n";
            }
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(dir, ec))
                out += "left: " + e.path().filename().string() + "\n";
            out += strf("asked %d %d\n", svc.count("GET", "/api/agent/app/files/f1"),
                        svc.count("GET", "/api/agent/app/files/f2"));
            unmountSmallDisk(dir);
            return 0;
        },
        std::chrono::seconds(60), &said);
    if (status == 77) GTEST_SKIP() << said;
    ASSERT_EQ(status, 0) << said;
    auto lines = split(said, "\n");
    ASSERT_EQ(lines.size(), 5u) << said << "(a \"left\" line is a file left behind)";
    EXPECT_TRUE(startsWith(lines[0], "diskte yer yok: dosya 600 KB, boş yer ")) << said;
    EXPECT_TRUE(startsWith(lines[1], "diskte yer yok: dosya 600 KB, boş yer ")) << said;
    EXPECT_TRUE(contains(lines[2], ": cannot write /")) << said;
    EXPECT_TRUE(endsWith(lines[2], ": No space left on device")) << said;
    EXPECT_EQ(lines[3], "asked 0 1") << "refused before it was asked for, then by its declared length";
}

TEST_F(DownloadTest, AFailedDownloadLeavesTheEarlierFileAndNoTemporaryFile) {
    Reply cut = Reply::text(std::string(100000, 'n'));
    cut.cutAfter = 5000;
    // A service that hangs mid-file: the download ends after one stall window, not its 600 s.
    Reply stalled = Reply::stream(8u << 20);
    stalled.stallAfter = 64 * 1024;
    setStallWindow(std::chrono::seconds(1));
    struct Case {
        const char* name;
        Reply reply;
        std::string error;  // a part of the text
    };
    const Case cases[] = {
        {"not found", Reply::json({{"ok", false}}, 404), "dosya indirilemedi (HTTP 404)"},
        {"server error", Reply::text("<html>", 500, "text/html"), "dosya indirilemedi (HTTP 500)"},
        {"cut", cut, "127.0.0.1:"},
        {"stalled", stalled, "sunucu dosyayı göndermeyi bıraktı (1s boyunca 4 KB'tan az aktarıldı): "},
    };
    for (const auto& c : cases) {
        putEarlier("part.gcode", "good old file");
        svc.on("GET", "/api/agent/app/files/f1", c.reply);
        auto p = DownloadPrintFile(*agent, AppFile{.id = "f1", .fileName = "part.gcode"});
        ASSERT_FALSE(p) << c.name;
        EXPECT_NE(p.error().message.find(c.error), std::string::npos) << c.name << ": " << p.error().message;
        EXPECT_EQ(readFile(joinPath(dir(), "part.gcode")).value_or(""), "good old file") << c.name;
        EXPECT_EQ(files(), std::vector<std::string>{"part.gcode"}) << c.name;
    }
    setStallWindow(std::chrono::seconds(60));
    TestAgent offline(refusedOrigin(), R"({"key": "wk-1"})");
    auto p = DownloadPrintFile(*offline, AppFile{.id = "f1", .fileName = "part.gcode"});
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().message.find("127.0.0.1:"), std::string::npos);
}

TEST_F(DownloadTest, NothingIsWrittenBeforeA200AndLeftoversOfKilledDownloadsGo) {
    ASSERT_TRUE(makeDirs(dir()));
    // What downloads killed part-way left behind, from this build and from older ones.
    for (const char* n : {".indiriliyor-Ab12Cd", ".indiriliyor-0123456789abcdef0123456789abcdef"})
        ASSERT_TRUE(writeFileAtomic(joinPath(dir(), n), "half a file"));
    putEarlier("notes.txt", "the user's own");
    std::vector<std::string> seenAtRequest;
    svc.on("GET", "/api/agent/app/files/f1", [&](const RecordedRequest&) {
        seenAtRequest = files();
        return Reply::stream(8u << 20, 404);
    });
    auto p = DownloadPrintFile(*agent, AppFile{.id = "f1", .fileName = "part.gcode"});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "dosya indirilemedi (HTTP 404)");
    EXPECT_EQ(seenAtRequest, std::vector<std::string>{"notes.txt"}) << "no temporary file before the reply";
    EXPECT_EQ(files(), std::vector<std::string>{"notes.txt"});

    svc.on("GET", "/api/agent/app/files/f2", Reply::text("", 200, "application/octet-stream"));
    auto empty = DownloadPrintFile(*agent, AppFile{.id = "f2", .fileName = "empty.gcode"});
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(readFile(*empty).value_or("x"), "");
}

TEST_F(DownloadTest, TheLimitIsExactly512MiB) {
    putEarlier("big.gcode", "good old file");
    svc.on("GET", "/api/agent/app/files/over", Reply::stream(kMaxPrintFileBytes + 1));
    auto over = DownloadPrintFile(*agent, AppFile{.id = "over", .fileName = "big.gcode"});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "dosya çok büyük");
    EXPECT_EQ(readFile(joinPath(dir(), "big.gcode")).value_or(""), "good old file");
    EXPECT_EQ(files(), std::vector<std::string>{"big.gcode"});

    svc.on("GET", "/api/agent/app/files/exact", Reply::stream(kMaxPrintFileBytes));
    auto exact = DownloadPrintFile(*agent, AppFile{.id = "exact", .fileName = "big.gcode"});
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(std::filesystem::file_size(*exact), kMaxPrintFileBytes);
    EXPECT_EQ(files(), std::vector<std::string>{"big.gcode"});
}

}  // namespace
