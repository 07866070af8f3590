// The command check and the dispatch against the test service and the printer fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/core.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "devices/grbl.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "service/commands.h"
#include "service/commands_dedupe.h"
#include "service/commands_dispatch.h"
#include "service/commands_lanes.h"
#include "base/scope_exit.h"
#include "tests/peers/fake_grbl.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/peers.h"
#include "tests/peers/socket_peer.h"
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

std::vector<Json> sortedById(std::vector<Json> v) {
    std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) { return a.value("id", "") < b.value("id", ""); });
    return v;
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
    bool waitAsked(int n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 90s, [&] { return asked >= n; });
    }
    bool waitWithdrawn(int n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 90s, [&] { return withdrawn >= n && open == 0; });
    }
};

// The result of the command with that id once it has come; null when it has not come within the
// bound (0: only what has come already).
Json resultOf(const TestService& svc, const std::string& id, std::chrono::milliseconds bound = 90s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (true) {
        for (const auto& r : results(svc))
            if (r.value("id", "") == id) return r;
        if (std::chrono::steady_clock::now() >= end) return nullptr;
        std::this_thread::sleep_for(5ms);
    }
}

// A reply the test holds: pass() waits until open() (or a bound only a failing test reaches).
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    void pass() {
        std::unique_lock<std::mutex> l(mu);
        cv.wait_for(l, 120s, [&] { return go; });
    }
    void open() {
        std::lock_guard<std::mutex> l(mu);
        go = true;
        cv.notify_all();
    }
};

// One check on a thread of its own; ended() tells whether it returned within a bound only a check
// that waits for its commands reaches. The thread is joined when the object goes.
struct CheckRunner {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread t;
    explicit CheckRunner(DesktopApp& app) : t([this, &app] {
        app.CheckCommands();
        std::lock_guard<std::mutex> l(mu);
        done = true;
        cv.notify_all();
    }) {}
    ~CheckRunner() { t.join(); }
    bool ended() {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 60s, [&] { return done; });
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
    // One check, and the end of every command it handed to a lane (a start whose box is open is
    // in no lane until it is answered).
    void check() {
        (*agent)->CheckCommands();
        ASSERT_TRUE((*agent)->commandLanes().waitIdle(90s)) << "a command of the check never ended";
    }
    void setMachineAddress(const std::string& id, const std::string& address) {
        std::lock_guard<std::mutex> l((*agent)->mu);
        for (auto& m : (*agent)->cfg.machines)
            if (m.machineId == id) m.baseUrl = address;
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
    check();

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
        check();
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
    check();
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
    check();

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
    check();
    got = resultsById(svc, 2);  // two lanes: the printer's and the other printer's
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
            (void)agent->commandLanes().waitIdle(60s);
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
            (void)agent->commandLanes().waitIdle(60s);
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
    // The printer's lane and the lane of opened files run side by side: results by id.
    std::map<std::string, Json> byId;
    for (size_t i = 0; i < 4; ++i) {
        Json r = parseJson(lines[i]).value_or(Json());
        if (r.is_object() && r["id"].is_string()) byId[r["id"].get<std::string>()] = r;
    }
    for (size_t i = 0; i < 4; ++i) {
        const char* ids[] = {"big", "up-chunked", "open-chunked", "open-big"};
        Json r = byId[ids[i]];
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
    check();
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
    check();
    const std::vector<Json> want{{{"id", "old"}, {"ok", false}, {"result", "open a.gcode: Permission denied"}},
                                 {{"id", "up"}, {"ok", false}, {"result", "mkdir blocked: not a folder"}},
                                 {{"id", "op"}, {"ok", false}, {"result", "mkdir blocked: not a folder"}},
                                 {{"id", "lb"}, {"ok", false}, {"result", "dial tcp: address lp0:x: invalid port"}}};
    EXPECT_EQ(resultsById(svc, want.size()), sortedById(want));
    // The run log, which stays on this machine, keeps the whole path for whoever looks into it.
    EXPECT_TRUE(contains(agent->runLog(), "komut upload (up): ok=false mkdir " + blocked + ": not a folder"))
        << agent->runLog();
}

TEST_F(CommandCheck, AnIdWhoseRunNeverEndedIsNotReportedAsDone) {
    // The store of a run cut off in the middle: marked, no outcome (also an older store's plain ids).
    ASSERT_TRUE(writeFileAtomic((*agent)->dir + "/executed-commands.json", R"(["cut-off"])"));
    queue(Json::array({command("cut-off", "cancel", "p1")}));
    check();
    auto got = results(svc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"id", "cut-off"}, {"ok", false}, {"result", kRepeatUnknownResult}}));
    EXPECT_TRUE(octo.jobEvents().empty());
    EXPECT_EQ(octo.requestsTo("/api/job").size(), 0u);
}

TEST_F(CommandCheck, UntrackedDevicesAndDroppedItems) {
    queue(Json::array({command("x1", "pause", "p-elsewhere"), command("x2", "pause", "", nullptr, "m-elsewhere"),
                       command("", "pause", "p1"), command("x3", "reboot", "p1"), command("x4", "pause", "")}));
    check();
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
    check();
    auto got = resultsById(svc, 2);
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
    check();
    EXPECT_EQ(resultsById(svc, want.size()), sortedById(want));
    EXPECT_TRUE(octo.requests().empty()) << "the unreadable command ran nothing";
    EXPECT_TRUE(contains(agent->runLog(), "komut pause (deep): ok=false " + unreadable)) << agent->runLog();

    // Served again, each is answered as before and nothing runs twice.
    svc.clearRequests();
    check();
    EXPECT_EQ(resultsById(svc, want.size()), sortedById(want));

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
        check();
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
    check();
    // The lanes of the devices, labels and opened files run side by side: results by id.
    std::map<std::string, Json> got;
    for (const auto& r : results(svc)) got[r.value("id", "")] = r;
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (const auto& c : cases) {
        const Json& r = got[c.cmd["id"].get<std::string>()];
        EXPECT_FALSE(r.value("ok", true)) << c.cmd;
        EXPECT_EQ(r["result"], c.result) << c.cmd;
    }
    EXPECT_EQ(got["r10"]["result"], "etiket yazıcısı ayarlı değil (agent.json → labelPrinter)");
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
    check();
    ASSERT_TRUE(grbl.waitLines(2, 90s));
    queue(Json::array({command("g-pause", "pause", "", nullptr, "m-grbl"),
                       command("g-cancel", "cancel", "", nullptr, "m-grbl")}));
    check();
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
    check();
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
    // The test holds the command list's reply: the first check waits for it.
    Gate gate;
    svc.on("GET", "/api/agent/commands", [&](const RecordedRequest&) {
        gate.pass();
        return Reply::json({{"ok", true}, {"items", Json::array({command("held", "pause", "p-noaddr")})}});
    });
    {
        std::thread first([&] { (*agent)->CheckCommands(); });
        ScopeExit joined([&] {
            gate.open();
            first.join();
        });
        ASSERT_TRUE(svc.waitFor("GET", "/api/agent/commands", 1));
        // A second check while this one runs returns at once, without fetching.
        (*agent)->CheckCommands();
        EXPECT_EQ(svc.count("GET", "/api/agent/commands"), 1u);
    }
    ASSERT_TRUE((*agent)->commandLanes().waitIdle(90s));
    auto got = results(svc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], "held");
}

// The check hands its commands to the lanes and returns: a command still running when the next
// check fetches the list again is neither run again nor answered by that check.
TEST_F(CommandCheck, ACommandStillRunningIsNotRunOrAnsweredAgain) {
    Gate gate;
    svc.on("GET", "/api/agent/commands/held/file", [&](const RecordedRequest&) {
        gate.pass();
        return Reply::text("G28\n", 200, "application/octet-stream");
    });
    queue(Json::array({command("held", "upload", "p1", {{"fileName", "h.gcode"}})}));
    ScopeExit opened([&] { gate.open(); });
    CheckRunner first(**agent);
    ASSERT_TRUE(first.ended()) << "the check waited for its command's download";
    ASSERT_TRUE(svc.waitFor("GET", "/api/agent/commands/held/file", 1));
    (*agent)->CheckCommands();
    EXPECT_EQ(svc.count("GET", "/api/agent/commands"), 2u);
    EXPECT_TRUE(results(svc).empty()) << "the running command was answered by the second check";
    gate.open();
    ASSERT_TRUE((*agent)->commandLanes().waitIdle(90s));
    auto got = results(svc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["id"], "held");
    EXPECT_TRUE(got[0]["ok"].get<bool>()) << got[0];
    EXPECT_EQ(svc.count("GET", "/api/agent/commands/held/file"), 1u);
    EXPECT_EQ(octo.files(), std::vector<std::string>{"h.gcode"});
}

// A command that waits (here a download the test holds) holds only its own device: another
// printer's command of the same check runs and is answered meanwhile, and the same printer's next
// command waits its turn, so one device's commands keep their order and never overlap.
TEST_F(CommandCheck, OneDevicesCommandsKeepTheirOrderAndHoldNoOtherDevice) {
    Gate gate;
    svc.on("GET", "/api/agent/commands/held/file", [&](const RecordedRequest&) {
        gate.pass();
        return Reply::text("G28\n", 200, "application/octet-stream");
    });
    queue(Json::array({command("held", "upload", "p1", {{"fileName", "h.gcode"}}), command("then", "pause", "p1"),
                       command("other", "pause", "p-noaddr")}));
    ScopeExit opened([&] { gate.open(); });
    CheckRunner check(**agent);
    ASSERT_TRUE(check.ended()) << "the check waited for a command's download";
    Json other = resultOf(svc, "other");
    EXPECT_EQ(other, (Json{{"id", "other"}, {"ok", false}, {"result", "yazıcı adresi yok"}}));
    EXPECT_TRUE(octo.requestsTo("/api/job").empty()) << "the printer's pause overtook its upload";
    EXPECT_FALSE(resultOf(svc, "then", 0s).is_object());
    gate.open();
    ASSERT_TRUE((*agent)->commandLanes().waitIdle(90s));
    std::vector<std::string> p1;
    for (const auto& r : results(svc))
        if (r["id"] != "other") p1.push_back(r["id"]);
    EXPECT_EQ(p1, (std::vector<std::string>{"held", "then"}));
    EXPECT_EQ(octo.files(), std::vector<std::string>{"h.gcode"});
    EXPECT_EQ(octo.requestsTo("/api/job").size(), 1u);
}

// A machine whose dial hangs holds only its own lane: a printer's pause queued behind the
// machine's start in the same check reaches the printer meanwhile.
TEST_F(CommandCheck, AHangingDialHoldsNoOtherDevice) {
    const GrblTimings saved = grblTimings();
    ScopeExit restored([&] { grblTimings() = saved; });
    grblTimings().dial = 120s;
    peers::HangingDial hanging;
    setMachineAddress("m-grbl", hanging.address());
    serveFile("g-up", "G1 X1\n");
    queue(Json::array({command("g-up", "upload", "", {{"fileName", "cut.nc"}, {"startAfter", true}, {"auto", true}},
                               "m-grbl"),
                       command("a-pause", "pause", "p1")}));
    ScopeExit dialEnds([&] { hanging.close(); });  // before the check is joined: it may be the one dialling
    CheckRunner check(**agent);
    // The machine's start takes its file, then dials; the pause does not wait for that dial.
    bool dialling = false;
    for (int i = 0; i < 18000 && !(dialling = grblStreamRunning("m-grbl")); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(dialling) << "the machine's start never began its dial";
    Json paused = resultOf(svc, "a-pause");
    ASSERT_TRUE(paused.is_object()) << "the printer's pause waited for the machine's dial";
    EXPECT_TRUE(startsWith(paused["result"].get<std::string>(), "yazıcı HTTP 409: ")) << paused;
    EXPECT_EQ(octo.requestsTo("/api/job").size(), 1u);
    EXPECT_TRUE(grblStreamRunning("m-grbl")) << "the machine's start is still on its way";
    EXPECT_FALSE(resultOf(svc, "g-up", 0s).is_object());
    hanging.close();  // the dial's next try is refused
    Json started = resultOf(svc, "g-up");
    ASSERT_TRUE(started.is_object());
    EXPECT_FALSE(started["ok"].get<bool>());
    EXPECT_TRUE(startsWith(started["result"].get<std::string>(), "dial tcp " + hanging.address() + ": ")) << started;
}

TEST_F(CommandCheck, AStartWaitingForThePersonHoldsNothingElse) {
    ScriptedConfirm box;
    box.hold = true;
    const Json start = command("s1", "start", "p1", {{"fileName", "a.gcode"}});
    queue(Json::array({start, command("other", "pause", "p-noaddr"), command("same", "pause", "p1")}));
    // The check ends while the box is open; on its own thread, so that a check that waits for the
    // box fails here rather than hanging. Then the commands it handed to the lanes end.
    auto checked = [&] {
        CheckRunner check(**agent);
        const bool ended = check.ended();
        if (!ended) box.release();  // let the stuck check go, so that the test can end
        return ended && (*agent)->commandLanes().waitIdle(90s);
    };
    ASSERT_TRUE(checked()) << "the check waited for the box";
    // The check goes on once the box is about to show; the box itself may come a moment later.
    ASSERT_TRUE(box.waitAsked(1));
    EXPECT_EQ(box.asked, 1);
    EXPECT_EQ(runningReports(svc), std::vector<std::string>{"s1"});
    auto got = resultsById(svc, 2);
    ASSERT_EQ(got.size(), 2u) << "another printer's pause and this printer's pause ran meanwhile";
    EXPECT_EQ(got[0], (Json{{"id", "other"}, {"ok", false}, {"result", "yazıcı adresi yok"}}));
    EXPECT_EQ(got[1]["id"], "same");
    EXPECT_TRUE(startsWith(got[1]["result"].get<std::string>(), "yazıcı HTTP 409: ")) << got[1];

    // Delivered again while its box is open, the start is neither run again nor answered: its own
    // task answers it. A cancel of the same printer closes the box: the start ends unstarted, as
    // the cancel took it back, and the cancel, which still goes to the printer, says so.
    svc.clearRequests();
    queue(Json::array({start, command("stop", "cancel", "p1")}));
    ASSERT_TRUE(checked());
    ASSERT_TRUE(box.waitWithdrawn(1));
    got = resultsById(svc, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Json{{"id", "s1"}, {"ok", false}, {"result", kStartTakenBack}}));
    EXPECT_EQ(got[1]["id"], "stop");
    EXPECT_TRUE(got[1]["ok"].get<bool>()) << got[1];
    EXPECT_TRUE(startsWith(got[1]["result"].get<std::string>(),
                           std::string(kCancelTookBackStart) + "; cihaz: yazıcı HTTP 409: "))
        << got[1];
    EXPECT_EQ(box.asked, 1);
    EXPECT_EQ(octo.printer().stateText, "Operational");
    EXPECT_EQ(octo.requestsTo("/api/files/local/a.gcode").size(), 0u) << "the start never reached the printer";

    // From then on the start's outcome answers a later delivery.
    svc.clearRequests();
    queue(Json::array({start}));
    ASSERT_TRUE(checked());
    EXPECT_EQ(results(svc), std::vector<Json>{(Json{{"id", "s1"}, {"ok", false}, {"result", kStartTakenBack}})});
    EXPECT_EQ(box.asked, 1);

    // The person's No is still the refusal.
    svc.clearRequests();
    box.answer = false;
    box.hold = false;
    queue(Json::array({command("s2", "start", "p1", {{"fileName", "a.gcode"}})}));
    ASSERT_TRUE(checked());
    EXPECT_EQ(resultOf(svc, "s2"), (Json{{"id", "s2"}, {"ok", false}, {"result", "yerel onay verilmedi"}}));
}

TEST_F(CommandCheck, ACancelTakesBackOnlyItsOwnDevicesStart) {
    FakeGrbl grbl({});
    setMachineAddress("m-grbl", grbl.address());
    ScriptedConfirm box;
    box.hold = true;
    serveFile("g-go", "G1 X1\n");
    // Two starts wait: one of the printer, one of the machine; the machine's cancel closes only its own.
    queue(Json::array({command("p-go", "start", "p1", {{"fileName", "a.gcode"}}),
                       command("g-go", "upload", "", {{"fileName", "cut.nc"}, {"startAfter", true}}, "m-grbl"),
                       command("g-stop", "cancel", "", nullptr, "m-grbl")}));
    {
        CheckRunner check(**agent);
        ASSERT_TRUE(check.ended()) << "the check waited for a box";
    }
    // The machine's start and its cancel answer; the printer's box is still open meanwhile.
    Json taken = resultOf(svc, "g-go");
    EXPECT_EQ(taken, (Json{{"id", "g-go"}, {"ok", false}, {"result", kStartTakenBack}}));
    Json stop = resultOf(svc, "g-stop");
    ASSERT_TRUE(stop.is_object());
    EXPECT_EQ(stop, (Json{{"id", "g-stop"}, {"ok", true}, {"result", std::string(kCancelTookBackStart) + "; cihaz: cancel uygulandı"}}));
    EXPECT_EQ(svc.count("GET", "/api/agent/commands/g-go/file"), 0u);
    {
        std::unique_lock<std::mutex> l(box.mu);
        ASSERT_TRUE(box.cv.wait_for(l, 90s, [&] { return box.open == 1; }));
    }
    EXPECT_FALSE(resultOf(svc, "p-go", 0s).is_object());
    // The printer's start still waits for its answer, and runs on Yes.
    box.release();
    Json started = resultOf(svc, "p-go");
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(octo.requestsTo("/api/files/local/a.gcode").size(), 1u) << "the start went to the printer";
}

// A cancel that comes once the person said Yes and the start is on its way (here in its download,
// held by the test) takes the start back: the download stops, the start ends unstarted, and the
// cancel says what it did. So for a start that runs without asking, queued in its lane.
TEST_F(CommandCheck, ACancelAfterYesTakesBackAStartOnItsWay) {
    ScriptedConfirm box;  // Yes at once
    for (bool asks : {true, false}) {
        SCOPED_TRACE(asks ? "after the box" : "without a box");
        svc.clearRequests();
        const std::string id = asks ? "up-asked" : "up-auto";
        Gate gate;
        svc.on("GET", "/api/agent/commands/" + id + "/file", [&](const RecordedRequest&) {
            gate.pass();
            return Reply::text(std::string(4096, 'G'), 200, "application/octet-stream");
        });
        ScopeExit opened([&] { gate.open(); });
        Json payload{{"fileName", "part.gcode"}, {"startAfter", true}};
        if (!asks) payload["auto"] = true;
        queue(Json::array({command(id, "upload", "p1", payload)}));
        (*agent)->CheckCommands();
        ASSERT_TRUE(svc.waitFor("GET", "/api/agent/commands/" + id + "/file", 1));
        const std::string stopId = id + "-stop";
        queue(Json::array({command(stopId, "cancel", "p1")}));
        (*agent)->CheckCommands();
        Json start = resultOf(svc, id);
        EXPECT_EQ(start, (Json{{"id", id}, {"ok", false}, {"result", kStartTakenBack}}));
        Json stop = resultOf(svc, stopId);
        ASSERT_TRUE(stop.is_object());
        EXPECT_TRUE(stop["ok"].get<bool>()) << stop;
        EXPECT_TRUE(startsWith(stop["result"].get<std::string>(), std::string(kCancelTookBackStart) + "; cihaz: "))
            << stop;
        gate.open();
        ASSERT_TRUE((*agent)->commandLanes().waitIdle(90s));
        EXPECT_TRUE(octo.files().empty());
        EXPECT_EQ(octo.printer().stateText, "Operational");
        // Shown in English, the start's words say the same.
        EXPECT_EQ(trToEN(start["result"].get<std::string>()), "cancelled; the print was not started");
        EXPECT_EQ(trToEN(kCancelTookBackStart), "the pending start was taken back (the print was not started)");
    }
    EXPECT_EQ(box.asked, 1);
}

// A cancel reaches a start in its upload too: the printer takes the file's first bytes and stops
// answering, as one on a link that stalls. The upload stops at once, not at its time-out, and the
// start ends unstarted. A printer that had the whole file before the cancel came may start it
// all the same: that start's outcome is unknown, and the cancel, which runs after it, says only
// what the printer answered.
TEST_F(CommandCheck, ACancelTakesBackAStartThatUploads) {
    struct Case {
        const char* name;
        bool takesTheWholeFile;
    } cases[] = {{"cut in its upload", false}, {"the whole file sent", true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.clearRequests();
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> heads;
        std::string body;  // what the printer read of the upload after its first line
        std::atomic<bool> done{false};
        peers::TcpPeer printer([&](PeerConn& conn) {
            std::string head;
            if (!conn.readUntil('\n', head, 60s)) return;
            {
                std::lock_guard<std::mutex> l(mu);
                heads.push_back(head);
                cv.notify_all();
            }
            if (startsWith(head, "POST /api/files/local ")) {
                // Reads the upload or leaves it in the socket; never answers.
                while (!done && !conn.closed()) {
                    if (c.takesTheWholeFile) {
                        std::string piece = conn.readSome(100ms);
                        std::lock_guard<std::mutex> l(mu);
                        body += piece;
                        cv.notify_all();
                    } else {
                        std::this_thread::sleep_for(20ms);
                    }
                }
                return;
            }
            // Anything else is the cancel: OctoPrint's answer without a job, once its JSON body is in.
            std::string rest;
            if (!conn.readUntil('}', rest, 60s)) return;
            const std::string text = "Printer is not operational";
            conn.write("HTTP/1.1 409 CONFLICT\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
        });
        ScopeExit released([&] { done = true; });
        const std::string printerId = "p-hang-" + std::to_string(++round);
        {
            std::lock_guard<std::mutex> l((*agent)->mu);
            (*agent)->cfg.printers.push_back({.name = "Hang", .printerId = printerId, .secret = "s",
                                             .agentType = "octoprint", .baseUrl = "http://" + printer.address(),
                                             .apiKey = "k"});
        }
        // Far more than the socket buffers hold, unless the printer reads it.
        const std::string id = "up-" + printerId, stopId = "stop-" + printerId;
        svc.on("GET", "/api/agent/commands/" + id + "/file", Reply::stream(c.takesTheWholeFile ? 4096 : 64u << 20));
        queue(Json::array({command(id, "upload", printerId, {{"fileName", "p.gcode"}, {"startAfter", true}, {"auto", true}})}));
        (*agent)->CheckCommands();
        {
            std::unique_lock<std::mutex> l(mu);
            ASSERT_TRUE(cv.wait_for(l, 90s, [&] { return !heads.empty(); })) << "the upload never reached the printer";
            EXPECT_TRUE(startsWith(heads[0], "POST /api/files/local ")) << heads[0];
        }
        if (c.takesTheWholeFile) {
            // The whole multipart body, to its closing boundary, is in before the cancel comes.
            std::unique_lock<std::mutex> l(mu);
            ASSERT_TRUE(cv.wait_for(l, 90s, [&] { return body.size() > 4096 && endsWith(body, "--\r\n"); }))
                << body.size();
        }
        queue(Json::array({command(stopId, "cancel", printerId)}));
        (*agent)->CheckCommands();
        Json start = resultOf(svc, id);
        Json stop = resultOf(svc, stopId);
        ASSERT_TRUE(start.is_object() && stop.is_object());
        const std::string printerSays = "yazıcı HTTP 409: Printer is not operational";
        if (c.takesTheWholeFile) {
            EXPECT_TRUE(startsWith(start["result"].get<std::string>(), "p.gcode yazıcıya gönderildi ama yanıt gelmedi; "))
                << start;
            EXPECT_EQ(stop, (Json{{"id", stopId}, {"ok", false}, {"result", printerSays}}));
        } else {
            EXPECT_EQ(start, (Json{{"id", id}, {"ok", false}, {"result", kStartTakenBack}}));
            EXPECT_EQ(stop, (Json{{"id", stopId}, {"ok", true}, {"result", std::string(kCancelTookBackStart) + "; cihaz: " + printerSays}}));
        }
        std::lock_guard<std::mutex> l(mu);
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_TRUE(startsWith(heads[1], "POST /api/job ")) << heads[1] << ": the cancel went to the printer after the start";
    }
}

// A GRBL start that dials a bridge which does not answer is on its way: a cancel ends the dial and
// the start, which streams nothing; the cancel, over a connection of its own, says what it did.
TEST_F(CommandCheck, ACancelEndsAGrblStartThatDials) {
    const GrblTimings saved = grblTimings();
    ScopeExit restored([&] { grblTimings() = saved; });
    grblTimings().dial = 120s;
    peers::HangingDial hanging;
    setMachineAddress("m-grbl", hanging.address());
    serveFile("g-go", "G1 X1\n");
    queue(Json::array({command("g-go", "upload", "", {{"fileName", "cut.nc"}, {"startAfter", true}, {"auto", true}},
                               "m-grbl")}));
    ScopeExit dialEnds([&] { hanging.close(); });
    (*agent)->CheckCommands();
    ASSERT_TRUE(svc.waitFor("GET", "/api/agent/commands/g-go/file", 1));
    bool dialling = false;
    for (int i = 0; i < 18000 && !(dialling = grblStreamRunning("m-grbl")); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(dialling) << "the start never reserved the machine for its dial";
    queue(Json::array({command("g-stop", "cancel", "", nullptr, "m-grbl")}));
    (*agent)->CheckCommands();
    Json start = resultOf(svc, "g-go");
    EXPECT_EQ(start, (Json{{"id", "g-go"}, {"ok", false}, {"result", kStartTakenBack}}));
    EXPECT_FALSE(grblStreamRunning("m-grbl"));
    hanging.close();  // the cancel's own dial is refused at its next try
    Json stop = resultOf(svc, "g-stop");
    ASSERT_TRUE(stop.is_object());
    EXPECT_TRUE(stop["ok"].get<bool>()) << stop;
    EXPECT_TRUE(startsWith(stop["result"].get<std::string>(), std::string(kCancelTookBackStart) + "; cihaz: dial tcp "))
        << stop;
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
    check();
    EXPECT_EQ(svc.count("GET", "/api/agent/commands"), 0u);
    // A refused or broken list ends the check without an answer.
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.key = "wk-1";
    }
    for (Reply r : {Reply::json({{"error", "no"}}, 401), Reply::text("<html>"), Reply::dropped()}) {
        svc.on("GET", "/api/agent/commands", r);
        check();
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
