// The command check and the dispatch against the test service and the printer fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/core.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "devices/grbl.h"
#include "platform/desktop.h"
#include "service/commands.h"
#include "service/commands_dedupe.h"
#include "service/commands_dispatch.h"
#include "tests/peers/fake_grbl.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/peers.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace std::chrono_literals;

namespace {

Json command(const std::string& id, const std::string& kind, const std::string& printerId, Json payload = nullptr,
             const std::string& machineId = "") {
    Json c{{"id", id}, {"kind", kind}, {"printerId", printerId}};
    if (!machineId.empty()) c["machineId"] = machineId;
    if (!payload.is_null()) c["payload"] = payload;
    return c;
}

// The posts of /api/agent/commands that carry a result (not the "running" reports).
std::vector<Json> results(const TestService& svc) {
    std::vector<Json> out;
    for (const auto& r : svc.requests("POST", "/api/agent/commands")) {
        Json j = r.json();
        if (j.is_object() && j.contains("ok")) out.push_back(j);
    }
    return out;
}

// The results once n have come (a start that waited for the person answers from a task of its
// own, so only the order of the others is fixed), in the order of their ids (stable).
std::vector<Json> resultsById(const TestService& svc, size_t n) {
    for (int i = 0; i < 18000 && results(svc).size() < n; ++i) std::this_thread::sleep_for(5ms);
    auto got = results(svc);
    std::stable_sort(got.begin(), got.end(), [](const Json& a, const Json& b) {
        return a.value("id", "") < b.value("id", "");
    });
    return got;
}

std::vector<std::string> runningReports(const TestService& svc) {
    std::vector<std::string> out;
    for (const auto& r : svc.requests("POST", "/api/agent/commands")) {
        Json j = r.json();
        if (j.is_object() && j.value("status", "") == "running") out.push_back(j.value("id", ""));
    }
    return out;
}

// A Yes/No box that the test answers; it can hold the command until released. A question taken
// back closes its box as the interface does.
struct ScriptedConfirm {
    std::mutex mu;
    std::condition_variable cv;
    bool answer = true;
    bool hold = false;
    int asked = 0;
    int open = 0;  // boxes shown and not yet closed
    int withdrawn = 0;
    std::string lastTitle, lastMessage;
    ScriptedConfirm() {
        setConfirmHandler([this](const std::string& title, const std::string& message, ConfirmWithdrawal& w) {
            bool closed = false;
            w.setCloser([&] {
                std::lock_guard<std::mutex> l(mu);
                closed = true;
                ++withdrawn;
                cv.notify_all();
            });
            bool yes;
            {
                std::unique_lock<std::mutex> l(mu);
                ++asked;
                ++open;
                lastTitle = title;
                lastMessage = message;
                cv.notify_all();
                cv.wait(l, [&] { return !hold || closed; });
                yes = answer && !closed;
            }
            w.clearCloser();
            std::lock_guard<std::mutex> l(mu);
            --open;
            cv.notify_all();
            return yes;
        });
    }
    ~ScriptedConfirm() { setConfirmHandler(nullptr); }
    void release() {
        std::lock_guard<std::mutex> l(mu);
        hold = false;
        cv.notify_all();
    }
    void waitAsked(int n) {
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, 20s, [&] { return asked >= n; });
    }
    bool waitWithdrawn(int n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 20s, [&] { return withdrawn >= n && open == 0; });
    }
};

// A check on a thread of its own. When the scope ends, also through a failed assertion, the box
// lets its questions go and the thread is joined.
struct CheckThread {
    ScriptedConfirm& box;
    std::thread t;
    CheckThread(ScriptedConfirm& b, std::function<void()> fn) : box(b), t(std::move(fn)) {}
    ~CheckThread() {
        if (!t.joinable()) return;
        box.release();
        t.join();
    }
    void join() { t.join(); }
};

class CommandCheck : public ::testing::Test {
protected:
    TestService svc;
    FakeOctoPrint octo{"ok-key"};
    std::unique_ptr<TestAgent> agent;

    void SetUp() override {
        octo.start();
        agent = makeAgent();
    }
    std::unique_ptr<TestAgent> makeAgent(const std::string& dir = "") {
        Json cfg{{"server", svc.origin()},
                 {"key", "wk-1"},
                 {"printers",
                  {{{"name", "Ender"},
                    {"printerId", "p1"},
                    {"secret", "s1"},
                    {"agentType", "octoprint"},
                    {"baseUrl", octo.baseUrl()},
                    {"apiKey", "ok-key"}},
                   {{"name", ""}, {"printerId", "p-noaddr"}, {"secret", "s2"}, {"agentType", "octoprint"},
                    {"baseUrl", ""}, {"apiKey", ""}}}},
                 {"machines",
                  {{{"name", "Router"}, {"machineId", "m-grbl"}, {"secret", "m1"}, {"agentType", "grbl"},
                    {"baseUrl", "127.0.0.1:1"}, {"apiKey", ""}},
                   {{"name", "Laser"}, {"machineId", "m-ruida"}, {"secret", "m2"}, {"agentType", "ruida"},
                    {"baseUrl", "127.0.0.1"}, {"apiKey", ""}}}}};
        auto a = std::make_unique<TestAgent>(svc.origin(), dumpJson(cfg));
        if (!dir.empty()) (*a)->dir = dir;
        return a;
    }
    void queue(const Json& items) { svc.on("GET", "/api/agent/commands", Reply::json({{"ok", true}, {"items", items}})); }
    void serveFile(const std::string& id, std::string body) {
        svc.on("GET", "/api/agent/commands/" + id + "/file", Reply::text(std::move(body), 200, "application/octet-stream"));
    }
};

}  // namespace

TEST_F(CommandCheck, RunsEachIdOnceAndAnswersRepeatsWithTheFirstOutcome) {
    ScriptedConfirm box;
    box.answer = false;
    serveFile("up1", std::string(1536, 'G'));
    queue(Json::array({command("c-pause", "pause", "p1"),  // the printer is idle: 409
                       command("c-pause", "pause", "p1"),  // the same id again in one list
                       command("c-start", "start", "p1", {{"fileName", "a.gcode"}}),
                       command("up1", "upload", "p1", {{"fileName", "part.gcode"}, {"startAfter", true}, {"auto", true}})}));
    (*agent)->CheckCommands();

    auto got = resultsById(svc, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0]["id"], "c-pause");
    EXPECT_FALSE(got[0]["ok"].get<bool>());
    EXPECT_TRUE(startsWith(got[0]["result"].get<std::string>(), "yazıcı HTTP 409: ")) << got[0];
    EXPECT_EQ(got[1], got[0]) << "a repeat in the same list gets the first run's answer";
    EXPECT_EQ(got[2], (Json{{"id", "c-start"}, {"ok", false}, {"result", "yerel onay verilmedi"}}));
    EXPECT_EQ(got[3], (Json{{"id", "up1"}, {"ok", true}, {"result", "part.gcode yüklendi (1 KB) ve baskı başlatıldı"}}));
    EXPECT_EQ(box.asked, 1);  // "auto" asks nothing
    EXPECT_EQ(octo.printer().stateText, "Printing");
    EXPECT_EQ(runningReports(svc), (std::vector<std::string>{"c-start", "up1"}));

    // A second delivery, also after a restart of the agent, runs nothing and repeats each answer.
    auto events = octo.jobEvents().size();
    for (int round = 0; round < 2; ++round) {
        svc.clearRequests();
        if (round == 1) {
            // A restarted agent reads the store from its file: the process-wide store is per folder,
            // so a fresh folder with the same file stands for the next start.
            std::string copy = (*agent)->dir + "-restart";
            ASSERT_TRUE(makeDirs(copy));
            ASSERT_TRUE(writeFileAtomic(copy + "/executed-commands.json",
                                        *readFile((*agent)->dir + "/executed-commands.json")));
            (*agent)->dir = copy;
        }
        (*agent)->CheckCommands();
        auto again = resultsById(svc, 4);
        ASSERT_EQ(again.size(), 4u) << round;
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(again[i], got[i]) << round << " " << i;
        EXPECT_EQ(octo.jobEvents().size(), events);
        EXPECT_EQ(svc.count("GET", "/api/agent/commands/up1/file"), 0u);
        EXPECT_TRUE(runningReports(svc).empty());
    }
    EXPECT_EQ(box.asked, 1);
}

TEST_F(CommandCheck, AJobStartsOnlyOnceItsMarkIsOnTheDisk) {
    serveFile("up-plain", std::string(1536, 'G'));
    serveFile("up-go", std::string(1536, 'G'));
    queue(Json::array({command("up-plain", "upload", "p1", {{"fileName", "part.gcode"}})}));
    (*agent)->CheckCommands();
    ASSERT_EQ(octo.files(), std::vector<std::string>{"part.gcode"});
    const size_t events = octo.jobEvents().size();

    // Then the configuration folder cannot be written, for root as well: a file holds its place.
    const std::string blocked = agent->dir.file("blocked");
    ASSERT_TRUE(writeFileAtomic(blocked, "a file, not a folder"));
    (*agent)->dir = blocked + "/KelvoraAgent";
    svc.clearRequests();
    const Json start = command("c-start", "start", "p1", {{"fileName", "part.gcode"}, {"auto", true}});
    const Json go = command("up-go", "upload", "p1", {{"fileName", "b.gcode"}, {"startAfter", true}, {"auto", true}});
    const Json cancel = command("x-cancel", "cancel", "p-noaddr");
    queue(Json::array({start, go, cancel}));
    (*agent)->CheckCommands();

    const Json refused = kMarkNotStoredResult;
    auto got = results(svc);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Json{{"id", "c-start"}, {"ok", false}, {"result", refused}}));
    EXPECT_EQ(got[1], (Json{{"id", "up-go"}, {"ok", false}, {"result", refused}}));
    EXPECT_EQ(got[2], (Json{{"id", "x-cancel"}, {"ok", false}, {"result", "yazıcı adresi yok"}}))
        << "a command that starts no job runs";
    EXPECT_EQ(octo.printer().stateText, "Operational");
    EXPECT_EQ(octo.jobEvents().size(), events);
    EXPECT_EQ(octo.files(), std::vector<std::string>{"part.gcode"});
    EXPECT_EQ(svc.count("GET", "/api/agent/commands/up-go/file"), 0u);
    EXPECT_TRUE(runningReports(svc).empty());
    const std::string log = agent->runLog();
    EXPECT_TRUE(contains(log, "komut start (c-start): kaydı saklanamadı: mkdir ")) << log;
    EXPECT_TRUE(contains(log, std::string("komut start (c-start): ok=false ") + kMarkNotStoredResult));
    EXPECT_TRUE(contains(log, "komut cancel (x-cancel): kaydı saklanamadı: "));
    EXPECT_FALSE(contains(log, "sonucu saklanamadı")) << "one line per command on a disk that takes nothing";

    // Writable again: the refused start runs now, once; the cancel is answered as it was.
    ASSERT_TRUE(std::filesystem::remove(blocked));
    svc.clearRequests();
    queue(Json::array({start, cancel}));
    (*agent)->CheckCommands();
    got = results(svc);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["id"], "c-start");
    EXPECT_TRUE(got[0]["ok"].get<bool>()) << got[0];
    EXPECT_EQ(got[1], (Json{{"id", "x-cancel"}, {"ok", false}, {"result", "yazıcı adresi yok"}}));
    EXPECT_EQ(octo.printer().stateText, "Printing");
    auto stored = newExecutedStore((*agent)->dir + "/executed-commands.json");
    EXPECT_TRUE(stored->Seen("c-start") && stored->Seen("x-cancel"));
    EXPECT_FALSE(stored->Seen("up-go"));
}

// Real small disks: tmpfs mounts in a mount namespace of a child's own. The child forks before any
// peer runs (a thread in the middle of an allocation at the fork would hold its lock in the child
// for good), and so runs its own.
TEST(CommandRoom, ADownloadTheDiskHasNoRoomForIsRefusedBeforeItIsWritten) {
    std::string said;
    const int status = peers::runInChildSaying(
        [&](std::string& out) {
            if (!peers::enterOwnMountNamespace(&out)) return 77;
            TestService svc;
            FakeOctoPrint octo;
            octo.start();
            TestAgent agent(svc.origin(), dumpJson(Json{{"server", svc.origin()},
                                                        {"key", "wk-1"},
                                                        {"printers",
                                                         {{{"name", "Ender"},
                                                           {"printerId", "p1"},
                                                           {"secret", "s1"},
                                                           {"agentType", "octoprint"},
                                                           {"baseUrl", octo.baseUrl()}}}}}));
            const size_t size = 600u << 10;  // declared by its Content-Length
            std::error_code ec;
            for (const char* id : {"big", "open-big"})
                svc.on("GET", std::string("/api/agent/commands/") + id + "/file",
                       Reply::text(std::string(size, 'G'), 200, "application/octet-stream"));
            Reply undeclared = Reply::stream(size);  // a length only known at its end
            undeclared.chunked = true;
            for (const char* id : {"up-chunked", "open-chunked"})
                svc.on("GET", std::string("/api/agent/commands/") + id + "/file", undeclared);
            // Too small for the file: the download stops before writing any of it; one that
            // declares no length stops when the disk is full, and gives its room back.
            const std::string tiny = agent.dir.file("tiny"), small = agent.dir.file("small");
            if (!peers::mountSmallDisk(tiny, 256u << 10, &out)) return 77;
            agent->dir = tiny;
            svc.on("GET", "/api/agent/commands",
                   Reply::json({{"ok", true},
                                {"items",
                                 {command("big", "upload", "p1", {{"fileName", "big.gcode"}}),
                                  command("up-chunked", "upload", "p1", {{"fileName", "c.gcode"}}),
                                  command("open-chunked", "open", "", {{"fileName", "c.stl"}})}}}));
            agent->CheckCommands();
            if (std::filesystem::space(tiny).available < (200u << 10)) out += "the refused downloads took room\n";
            for (const auto& e : std::filesystem::directory_iterator(tiny, ec))
                if (e.path().filename() != "executed-commands.json")
                    out += "left: " + e.path().filename().string() + "\n";
            // Room for the download, not for its copy among the downloads.
            if (!peers::mountSmallDisk(small, 1u << 20, &out)) return 77;
            agent->dir = small;
            svc.on(
                "GET", "/api/agent/commands",
                Reply::json({{"ok", true}, {"items", {command("open-big", "open", "", {{"fileName", "big.stl"}})}}}));
            agent->CheckCommands();
            for (const auto& e : std::filesystem::directory_iterator(small + "/dosyalar", ec))
                out += "left in the download folder: " + e.path().filename().string() + "\n";
            if (!octo.files().empty()) out += "the printer got a file\n";
            for (const auto& r : results(svc)) out += dumpJson(r) + "\n";
            for (const auto& disk : {tiny, small}) peers::unmountSmallDisk(disk);
            return 0;
        },
        60s, &said);
    if (status == 77) GTEST_SKIP() << said;
    ASSERT_EQ(status, 0) << said;
    auto lines = split(said, "\n");
    ASSERT_EQ(lines.size(), 5u) << said;
    const char* full = "dosya yazılamadı: No space left on device";
    for (size_t i = 0; i < 4; ++i) {
        Json r = parseJson(lines[i]).value_or(Json());
        const char* ids[] = {"big", "up-chunked", "open-chunked", "open-big"};
        EXPECT_EQ(r["id"], ids[i]) << said;
        EXPECT_EQ(r["ok"], false) << said;
        const std::string result = r["result"].is_string() ? r["result"].get<std::string>() : "";
        if (i == 1 || i == 2) {
            EXPECT_EQ(result, full) << said;
        } else {
            EXPECT_TRUE(startsWith(result, "diskte yer yok: dosya 600 KB, boş yer ")) << said;
        }
    }
}

TEST_F(CommandCheck, AResultNamesNoLocalPath) {
    // An answer that an older version kept, with a path in it, is given again without the path.
    const std::string kept = (*agent)->dir + "/dosyalar/a.gcode";
    ASSERT_TRUE(writeFileAtomic(
        (*agent)->dir + "/executed-commands.json",
        dumpJson(Json::array({{{"id", "old"}, {"ok", false}, {"result", "open " + kept + ": Permission denied"}}}))));
    queue(Json::array({command("old", "cancel", "p1")}));
    (*agent)->CheckCommands();
    // Every road that meets a local file: the download of "upload" and "open" into a folder that
    // cannot be made, and a label printer set to a local path by hand.
    const std::string blocked = agent->dir.file("blocked");
    ASSERT_TRUE(writeFileAtomic(blocked, "a file, not a folder"));
    (*agent)->dir = blocked + "/KelvoraAgent";
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.labelPrinter = "tcp:" + agent->dir.file("lp0") + ":x";  // refused before any lookup
    }
    serveFile("up", "G1");
    serveFile("op", "G1");
    queue(
        Json::array({command("up", "upload", "p1", {{"fileName", "a.gcode"}}),
                     command("op", "open", "", {{"fileName", "a.stl"}}), command("lb", "label", "", Json::object())}));
    (*agent)->CheckCommands();
    const std::vector<Json> want{{{"id", "old"}, {"ok", false}, {"result", "open a.gcode: Permission denied"}},
                                 {{"id", "up"}, {"ok", false}, {"result", "mkdir blocked: not a folder"}},
                                 {{"id", "op"}, {"ok", false}, {"result", "mkdir blocked: not a folder"}},
                                 {{"id", "lb"}, {"ok", false}, {"result", "dial tcp: address lp0:x: invalid port"}}};
    EXPECT_EQ(results(svc), want);
    // The run log, which stays on this machine, keeps the whole path for whoever looks into it.
    EXPECT_TRUE(contains(agent->runLog(), "komut upload (up): ok=false mkdir " + blocked + ": not a folder"))
        << agent->runLog();
}

TEST_F(CommandCheck, AnIdWhoseRunNeverEndedIsNotReportedAsDone) {
    // The store of a run cut off in the middle: marked, no outcome (also an older store's plain ids).
    ASSERT_TRUE(writeFileAtomic((*agent)->dir + "/executed-commands.json", R"(["cut-off"])"));
    queue(Json::array({command("cut-off", "cancel", "p1")}));
    (*agent)->CheckCommands();
    auto got = results(svc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"id", "cut-off"}, {"ok", false}, {"result", kRepeatUnknownResult}}));
    EXPECT_TRUE(octo.jobEvents().empty());
    EXPECT_EQ(octo.requestsTo("/api/job").size(), 0u);
}

TEST_F(CommandCheck, UntrackedDevicesAndDroppedItems) {
    queue(Json::array({command("x1", "pause", "p-elsewhere"), command("x2", "pause", "", nullptr, "m-elsewhere"),
                       command("", "pause", "p1"), command("x3", "reboot", "p1"), command("x4", "pause", "")}));
    (*agent)->CheckCommands();
    EXPECT_TRUE(results(svc).empty());  // untracked: skipped; no id or another kind: dropped; no target: no answer
    std::string log = agent->runLog();
    EXPECT_TRUE(contains(log, "komut pause (x1): cihaz bu ajanda takipli değil, atlandı")) << log;
    EXPECT_TRUE(contains(log, "komut pause (x2): cihaz bu ajanda takipli değil, atlandı"));
    EXPECT_FALSE(contains(log, "x3"));
    EXPECT_FALSE(contains(log, "komut pause (x4)"));
    auto& store = executedCommands((*agent)->dir);
    EXPECT_FALSE(store.Seen("x1"));
    EXPECT_TRUE(store.Seen("x4"));

    // Once the device is configured here, the skipped command runs; the one without a target,
    // delivered again, is answered as failed rather than done.
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.printers.push_back({.name = "New", .printerId = "p-elsewhere", .secret = "s", .agentType = "odd",
                                         .baseUrl = "http://127.0.0.1:1"});
    }
    (*agent)->CheckCommands();
    auto got = results(svc);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Json{{"id", "x1"}, {"ok", false}, {"result", "odd için pause desteklenmiyor"}}));
    EXPECT_EQ(got[1], (Json{{"id", "x4"}, {"ok", false}, {"result", "cihaz bu ajanda takipli değil"}}));
}

TEST_F(CommandCheck, OneUnreadableCommandDoesNotStopTheOthers) {
    // The middle command's payload nests 150,000 arrays (well within the reply cap).
    const std::string deep = std::string(150000, '[') + std::string(150000, ']');
    auto list = [&](const std::string& middle) {
        return R"({"ok":true,"items":[{"id":"x1","kind":"pause","printerId":"p-noaddr"},)" + middle +
               R"(,{"id":"x3","kind":"cancel","printerId":"p-noaddr"}]})";
    };
    svc.on("GET", "/api/agent/commands",
           Reply::text(list(R"({"id":"deep","kind":"pause","printerId":"p1","payload":)" + deep + "}"), 200,
                       "application/json"));
    const std::string unreadable = "komut okunamadı: " + std::to_string(kJsonMaxDepth) + " düzeyden derin";
    const std::vector<Json> want{{{"id", "x1"}, {"ok", false}, {"result", "yazıcı adresi yok"}},
                                 {{"id", "deep"}, {"ok", false}, {"result", unreadable}},
                                 {{"id", "x3"}, {"ok", false}, {"result", "yazıcı adresi yok"}}};
    (*agent)->CheckCommands();
    EXPECT_EQ(results(svc), want);
    EXPECT_TRUE(octo.requests().empty()) << "the unreadable command ran nothing";
    EXPECT_TRUE(contains(agent->runLog(), "komut pause (deep): ok=false " + unreadable)) << agent->runLog();

    // Served again, each is answered as before and nothing runs twice.
    svc.clearRequests();
    (*agent)->CheckCommands();
    EXPECT_EQ(results(svc), want);

    // Without a readable id (or not an object at all) the command is skipped unanswered; the
    // others still run.
    int round = 0;
    for (const std::string& middle : {R"({"kind":"pause","printerId":"p1","payload":)" + deep + "}", deep}) {
        svc.clearRequests();
        const std::string a = "y" + std::to_string(++round), b = "y" + std::to_string(++round);
        svc.on("GET", "/api/agent/commands",
               Reply::text(R"({"ok":true,"items":[{"id":")" + a + R"(","kind":"pause","printerId":"p-noaddr"},)" +
                               middle + R"(,{"id":")" + b + R"(","kind":"cancel","printerId":"p-noaddr"}]})",
                           200, "application/json"));
        (*agent)->CheckCommands();
        auto got = results(svc);
        ASSERT_EQ(got.size(), 2u) << round;
        EXPECT_EQ(got[0], (Json{{"id", a}, {"ok", false}, {"result", "yazıcı adresi yok"}}));
        EXPECT_EQ(got[1], (Json{{"id", b}, {"ok", false}, {"result", "yazıcı adresi yok"}}));
    }
    EXPECT_TRUE(octo.requests().empty());
}

TEST_F(CommandCheck, RoadsByKindAndTarget) {
    struct Case {
        Json cmd;
        std::string result;
    } cases[] = {
        {command("r1", "pause", "p-noaddr"), "yazıcı adresi yok"},
        {command("r2", "start", "p1", nullptr, "m-grbl"), "GRBL için start desteklenmiyor"},
        {command("r3", "pause", "p1", nullptr, "m-ruida"), "ruida makinesine uzaktan komut desteklenmiyor"},
        {command("r4", "upload", "", {{"fileName", "a.nc"}}, "m-grbl"), "GRBL dosya saklamaz; “Yükle ve başlat” kullanın"},
        {command("r5", "pause", "", nullptr, "m-grbl"), "dial tcp 127.0.0.1:1: Connection refused"},
        {command("r6", "label", "", Json("not an object")), "etiket verisi geçersiz"},
        {command("r7", "label", ""), "etiket verisi geçersiz"},
        {command("r8", "label", "", Json::object()), "etiket yazıcısı ayarlı değil (agent.json → labelPrinter)"},
        {command("r9", "open", "", {{"fileName", "a.stl"}}), "dosya indirilemedi (HTTP 404)"},
    };
    Json items = Json::array();
    for (const auto& c : cases) items.push_back(c.cmd);
    // A null label payload decodes as an empty label.
    Json nullLabel{{"id", "r10"}, {"kind", "label"}, {"payload", nullptr}};
    items.push_back(nullLabel);
    queue(items);
    ScriptedConfirm box;
    (*agent)->CheckCommands();
    auto got = results(svc);
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[i]["id"], cases[i].cmd["id"]);
        EXPECT_FALSE(got[i]["ok"].get<bool>());
        EXPECT_EQ(got[i]["result"], cases[i].result) << cases[i].cmd;
    }
    EXPECT_EQ(got.back()["result"], "etiket yazıcısı ayarlı değil (agent.json → labelPrinter)");
    EXPECT_EQ(box.asked, 0);
    EXPECT_TRUE(octo.requests().empty());  // "r2" named the printer too, but the machine decides
}

TEST_F(CommandCheck, GrblMachinesStreamAndTakeRealtimeCommands) {
    FakeGrbl grbl({.replyDelay = 20ms});
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        for (auto& m : (*agent)->cfg.machines)
            if (m.machineId == "m-grbl") m.baseUrl = grbl.address();
    }
    std::string file;
    for (int i = 0; i < 300; ++i) file += "G1 X" + std::to_string(i) + "\n";
    serveFile("g-up", file);
    ScriptedConfirm box;
    queue(Json::array({command("g-up", "upload", "", {{"fileName", "cut.nc"}, {"startAfter", true}, {"auto", true}},
                               "m-grbl")}));
    (*agent)->CheckCommands();
    ASSERT_TRUE(grbl.waitLines(2, 90s));
    queue(Json::array({command("g-pause", "pause", "", nullptr, "m-grbl"),
                       command("g-cancel", "cancel", "", nullptr, "m-grbl")}));
    (*agent)->CheckCommands();
    auto got = results(svc);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Json{{"id", "g-up"}, {"ok", true}, {"result", "cut.nc GRBL akışı başladı (2 KB, beta)"}}));
    EXPECT_EQ(got[1], (Json{{"id", "g-pause"}, {"ok", true}, {"result", "pause uygulandı (akış)"}}));
    EXPECT_EQ(got[2], (Json{{"id", "g-cancel"}, {"ok", true}, {"result", "cancel uygulandı (akış)"}}));
    for (int i = 0; i < 500 && grblStreamRunning("m-grbl"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(grblStreamRunning("m-grbl"));
    std::string bytes = grbl.realtime();  // without the status queries that a late answer brings
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '?'), bytes.end());
    EXPECT_EQ(bytes, "!\x18");
    EXPECT_EQ(box.asked, 0);
}

TEST_F(CommandCheck, ResultsAreCutForTheServiceAndTheLog) {
    // A printer type long enough to make a 1,000-byte error, with a Turkish letter split at byte 400.
    std::string type = std::string(399, 'x') + "ş" + std::string(580, 'y');
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.printers.push_back({.name = "Long", .printerId = "p-long", .secret = "s", .agentType = type,
                                         .baseUrl = "http://127.0.0.1:1"});
    }
    queue(Json::array({command("long", "resume", "p-long")}));
    (*agent)->CheckCommands();
    auto got = results(svc);
    ASSERT_EQ(got.size(), 1u);
    std::string result = got[0]["result"];
    EXPECT_EQ(result, std::string(399, 'x') + "\xEF\xBF\xBD");  // 400 bytes, the split letter as U+FFFD
    std::string log = agent->runLog();
    EXPECT_TRUE(contains(log, "komut resume (long): ok=false " + std::string(140, 'x') + "\n")) << log.substr(0, 400);
}

TEST_F(CommandCheck, HeartbeatWhileALongCommandWaits) {
    ManualClock clock;
    (*agent)->clock = &clock;
    ScriptedConfirm box;
    box.hold = true;
    serveFile("slow", "G28\n");
    queue(Json::array({command("slow", "upload", "p1", {{"fileName", "s.gcode"}, {"startAfter", true}}),
                       command("quick", "pause", "p1")}));
    CheckThread check(box, [&] { (*agent)->CheckCommands(); });
    box.waitAsked(1);
    EXPECT_EQ(runningReports(svc).front(), "slow");  // sent before the command started
    EXPECT_EQ(svc.count("GET", "/api/agent/commands/slow/file"), 0u);  // the box comes before the download
    EXPECT_TRUE(contains(box.lastMessage, "“Ender” cihazında “s.gcode” dosyasının")) << box.lastMessage;

    ASSERT_TRUE(clock.waitSleepers(1));
    for (int i = 2; i <= 3; ++i) {
        clock.advance(120s);
        ASSERT_TRUE(svc.waitFor("POST", "/api/agent/commands", static_cast<size_t>(i) + 1));  // + "quick"
        ASSERT_TRUE(clock.waitSleepers(1));
    }
    clock.advance(60s);
    ASSERT_TRUE(clock.waitSleepers(1));
    box.release();
    check.join();
    ASSERT_TRUE(svc.waitFor("POST", "/api/agent/commands", 5));
    EXPECT_EQ(runningReports(svc), (std::vector<std::string>{"slow", "slow", "slow"}));  // at 0, 120 and 240 s
    auto got = resultsById(svc, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["id"], "quick");  // "pause" reports no "running"
    EXPECT_EQ(got[1]["id"], "slow");
    EXPECT_TRUE(got[1]["ok"].get<bool>()) << got[1];
    // Every post of the check carried the key.
    for (const auto& r : svc.requests()) {
        if (startsWith(r.path, "/api/agent/commands") && r.method == "POST") {
            EXPECT_EQ(r.header("x-agent-key").value_or(""), "wk-1");
        }
    }
}

TEST_F(CommandCheck, OneCheckAtATime) {
    // A download that the test holds keeps the first check busy.
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    svc.on("GET", "/api/agent/commands/held/file", [&](const RecordedRequest&) {
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, 20s, [&] { return go; });
        return Reply::text("G28\n", 200, "application/octet-stream");
    });
    queue(Json::array({command("held", "upload", "p1", {{"fileName", "h.gcode"}})}));
    auto open = [&] {
        std::lock_guard<std::mutex> l(mu);
        go = true;
        cv.notify_all();
    };
    {
        std::thread check([&] { (*agent)->CheckCommands(); });
        struct Opened {
            std::function<void()> open;
            std::thread& t;
            ~Opened() {
                open();
                t.join();
            }
        } opened{open, check};
        ASSERT_TRUE(svc.waitFor("GET", "/api/agent/commands/held/file", 1));
        // A second check while this one runs returns at once, without fetching.
        (*agent)->CheckCommands();
        EXPECT_EQ(svc.count("GET", "/api/agent/commands"), 1u);
    }
    auto got = results(svc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], "held");
    EXPECT_TRUE(got[0]["ok"].get<bool>()) << got[0];
}

TEST_F(CommandCheck, AStartWaitingForThePersonHoldsNothingElse) {
    ScriptedConfirm box;
    box.hold = true;
    const Json start = command("s1", "start", "p1", {{"fileName", "a.gcode"}});
    queue(Json::array({start, command("other", "pause", "p-noaddr"), command("same", "pause", "p1")}));
    // The check ends while the box is open; on its own thread, so that a check that waits for the
    // box fails here rather than hanging.
    auto checked = [&] {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([this, done] {
            (*agent)->CheckCommands();
            *done = true;
        });
        for (int i = 0; i < 18000 && !*done; ++i) std::this_thread::sleep_for(5ms);
        const bool ended = *done;
        if (!ended) box.release();  // let the stuck check go, so that the test can end
        t.join();
        return ended;
    };
    ASSERT_TRUE(checked()) << "the check waited for the box";
    EXPECT_EQ(box.asked, 1);
    EXPECT_EQ(runningReports(svc), std::vector<std::string>{"s1"});
    auto got = results(svc);
    ASSERT_EQ(got.size(), 2u) << "another printer's pause and this printer's pause ran meanwhile";
    EXPECT_EQ(got[0], (Json{{"id", "other"}, {"ok", false}, {"result", "yazıcı adresi yok"}}));
    EXPECT_EQ(got[1]["id"], "same");
    EXPECT_TRUE(startsWith(got[1]["result"].get<std::string>(), "yazıcı HTTP 409: ")) << got[1];

    // Delivered again while its box is open, the start is neither run again nor answered: its own
    // task answers it. A cancel of the same printer closes the box: the start ends unconfirmed.
    svc.clearRequests();
    queue(Json::array({start, command("stop", "cancel", "p1")}));
    ASSERT_TRUE(checked());
    ASSERT_TRUE(box.waitWithdrawn(1));
    got = resultsById(svc, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Json{{"id", "s1"}, {"ok", false}, {"result", "yerel onay verilmedi"}}));
    EXPECT_EQ(got[1]["id"], "stop");  // the cancel itself went to the printer
    EXPECT_EQ(box.asked, 1);
    EXPECT_EQ(octo.printer().stateText, "Operational");
    EXPECT_EQ(octo.requestsTo("/api/files/local/a.gcode").size(), 0u) << "the start never reached the printer";

    // From then on the start's outcome answers a later delivery.
    svc.clearRequests();
    queue(Json::array({start}));
    ASSERT_TRUE(checked());
    EXPECT_EQ(results(svc), std::vector<Json>{(Json{{"id", "s1"}, {"ok", false}, {"result", "yerel onay verilmedi"}})});
    EXPECT_EQ(box.asked, 1);
}

TEST_F(CommandCheck, ACancelTakesBackOnlyItsOwnDevicesStart) {
    FakeGrbl grbl({});
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        for (auto& m : (*agent)->cfg.machines)
            if (m.machineId == "m-grbl") m.baseUrl = grbl.address();
    }
    ScriptedConfirm box;
    box.hold = true;
    serveFile("g-go", "G1 X1\n");
    // Two starts wait: one of the printer, one of the machine; the machine's cancel closes only its own.
    queue(Json::array({command("p-go", "start", "p1", {{"fileName", "a.gcode"}}),
                       command("g-go", "upload", "", {{"fileName", "cut.nc"}, {"startAfter", true}}, "m-grbl"),
                       command("g-stop", "cancel", "", nullptr, "m-grbl")}));
    {
        CheckThread check(box, [&] { (*agent)->CheckCommands(); });
        box.waitAsked(2);
        {
            std::unique_lock<std::mutex> l(box.mu);
            ASSERT_TRUE(box.cv.wait_for(l, 20s, [&] { return box.withdrawn == 1; }));
        }
        check.join();  // the printer's box is still open
    }
    {
        std::unique_lock<std::mutex> l(box.mu);
        ASSERT_TRUE(box.cv.wait_for(l, 20s, [&] { return box.withdrawn == 1 && box.open == 1; }));
    }
    auto got = resultsById(svc, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Json{{"id", "g-go"}, {"ok", false}, {"result", "yerel onay verilmedi"}}));
    EXPECT_EQ(got[1]["id"], "g-stop");
    EXPECT_EQ(svc.count("GET", "/api/agent/commands/g-go/file"), 0u);
    // The printer's start still waits for its answer, and runs on Yes.
    box.release();
    got = resultsById(svc, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2]["id"], "p-go");
    EXPECT_EQ(box.asked, 2);
}

TEST_F(CommandCheck, CyclesGoOnWhileACommandWaitsForThePerson) {
    ScriptedConfirm box;
    box.hold = true;
    box.answer = false;
    DesktopApp& app = **agent;
    app.notice = [](const std::string&, const std::string&, const std::string&) {};
    queue(Json::array({command("s1", "start", "p1", {{"fileName", "a.gcode"}})}));
    for (size_t cycle = 1; cycle <= 2; ++cycle) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            app.tick();
            done = true;
        });
        box.waitAsked(1);
        for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(done.load()) << "cycle " << cycle << " waited for the box";
        if (!done) box.release();
        t.join();
        size_t p1Pushes = 0;
        for (const auto& r : svc.requests("POST", "/api/agent/state")) p1Pushes += r.json().value("printerId", "") == "p1";
        EXPECT_EQ(p1Pushes, cycle);
        EXPECT_EQ(svc.count("GET", "/api/agent/notifications"), cycle);
    }
    EXPECT_EQ(box.asked, 1);
    box.release();
    ASSERT_TRUE(svc.waitFor("POST", "/api/agent/commands", 2));  // "running", then the refusal
    auto got = results(svc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["result"], "yerel onay verilmedi");
}

TEST_F(CommandCheck, NoKeyNoCheck) {
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.key.clear();
    }
    queue(Json::array({command("n1", "pause", "p1")}));
    (*agent)->CheckCommands();
    EXPECT_EQ(svc.count("GET", "/api/agent/commands"), 0u);
    // A refused or broken list ends the check without an answer.
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.key = "wk-1";
    }
    for (Reply r : {Reply::json({{"error", "no"}}, 401), Reply::text("<html>"), Reply::dropped()}) {
        svc.on("GET", "/api/agent/commands", r);
        (*agent)->CheckCommands();
    }
    EXPECT_TRUE(svc.requests("POST", "/api/agent/commands").empty());
}

TEST_F(CommandCheck, DownloadOfACommandFile) {
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->token = "tok-9";
    }
    svc.on("GET", "/api/agent/commands/a/b/file", Reply::text("G1", 200, "application/octet-stream"));
    auto f = (*agent)->downloadCommandFile("a/b", commandPayload{.gcodePath = "/srv/q/..\\Parça 1.gcode"});
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->bytes, "G1");
    EXPECT_EQ(f->name, "Parça 1.gcode");
    auto req = svc.last("GET", "/api/agent/commands/a/b/file");
    EXPECT_EQ(req.target, "/api/agent/commands/a%2Fb/file");
    EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer tok-9");
    EXPECT_FALSE(req.header("x-agent-key"));
    EXPECT_FALSE(req.header("Content-Type"));
    EXPECT_FALSE(req.header("Accept-Language"));

    svc.on("GET", "/api/agent/commands/gone/file", Reply::json({{"error", "no"}}, 404));
    EXPECT_EQ((*agent)->downloadCommandFile("gone", {}).error().message, "dosya indirilemedi (HTTP 404)");
    auto none = (*agent)->downloadCommandFile("x", decodeCommandPayload("{not json"));
    EXPECT_FALSE(none);  // no route scripted: 404 as well
}

// A service that stops sending a command's file (an "open" or an upload) ends the download after
// one stall window with a text that says so, not after its 600 s: the command channel goes on.
TEST_F(CommandCheck, ADownloadThatStopsMovingEnds) {
    setStallWindow(std::chrono::seconds(1));
    Reply stalled = Reply::stream(8u << 20);
    stalled.stallAfter = 64 * 1024;
    svc.on("GET", "/api/agent/commands/hang/file", stalled);
    auto f = (*agent)->downloadCommandFile("hang", {});
    setStallWindow(std::chrono::seconds(60));
    ASSERT_FALSE(f);
    EXPECT_TRUE(startsWith(f.error().message, "sunucu dosyayı göndermeyi bıraktı (1s boyunca 4 KB'tan az aktarıldı): "))
        << f.error().message;
    EXPECT_FALSE(f.error().netFailure()) << "the window shows this text, not a bare time-out";
}

TEST_F(CommandCheck, CommandFilesUpTo512MiB) {
    svc.on("GET", "/api/agent/commands/max/file", Reply::stream(kMaxCommandFile));
    svc.on("GET", "/api/agent/commands/over/file", Reply::stream(kMaxCommandFile + 1));
    {
        auto f = (*agent)->downloadCommandFile("max", {});
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(f->bytes.size(), kMaxCommandFile);
        EXPECT_EQ(f->bytes.front(), 'k');
        EXPECT_EQ(f->bytes.back(), 'k');
        EXPECT_EQ(f->name, "kelvora.gcode");
        // The file has no name in the configuration folder: nothing to clean up, even after a crash.
        for (const auto& e : std::filesystem::directory_iterator(agent->dir.path()))
            EXPECT_FALSE(startsWith(e.path().filename().string(), ".command-")) << e.path();
    }
    auto over = (*agent)->downloadCommandFile("over", {});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "dosya çok büyük (en fazla 512 MB)");
}
