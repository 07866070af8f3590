// The whole road on a manual clock: a paired agent with three printers polls and pushes, a printer
// goes offline, and an upload command from the service is downloaded, stored on the printer and
// started, with heartbeats while it runs and the result answered; its second delivery gets the
// stored outcome.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/core.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace std::chrono_literals;

namespace {

Json printerRecord(const std::string& id, const std::string& name, const std::string& type, const std::string& base,
                   const std::string& key) {
    return {{"id", id},          {"name", name},           {"agentType", type},     {"agentBaseUrl", base},
            {"agentApiKey", key}, {"agentSecret", "sec-" + id}, {"agentEnabled", true}, {"cameraUrl", nullptr},
            {"cameraIntervalMin", 0}};
}

// A gate that holds a reply of the test service until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, reached = false;
    void pass() {
        std::unique_lock<std::mutex> l(mu);
        reached = true;
        cv.notify_all();
        cv.wait_for(l, 30s, [&] { return open; });
    }
    bool waitReached() {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 20s, [&] { return reached; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mu);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(AgentRoad, PollPushUploadStartAndAnswerOnce) {
    TestService svc;
    FakeOctoPrint octo("octo-key");
    FakeMoonraker moon;
    FakePrusaLink prusa;
    prusa.requireDigest("maker", "pw");
    octo.start();
    moon.start();
    prusa.start();
    svc.setPairing("ABCD2345", "tok-e2e");
    svc.requireCredentials({"tok-e2e"}, {});
    svc.on("GET", "/api/agent/printers",
           Reply::json({{"ok", true},
                        {"printers",
                         {printerRecord("po", "Octo", "octoprint", octo.baseUrl(), "octo-key"),
                          printerRecord("pm", "Voron", "moonraker", moon.baseUrl(), ""),
                          printerRecord("pp", "MK4", "prusalink", prusa.baseUrl(), "maker:pw")}}}));

    std::mutex mu;
    std::condition_variable cv;
    int rows = 0;
    bool connectTaskDone = false;
    connectTasks().listSerialPorts = [&] {
        std::lock_guard<std::mutex> l(mu);
        connectTaskDone = true;
        cv.notify_all();
        return std::vector<std::string>{};
    };

    TestAgent agent(svc.origin());
    DesktopApp& app = *agent;
    setLang("en");
    ManualClock clock;
    app.clock = &clock;
    std::vector<std::pair<std::string, std::string>> shown;
    app.notice = [&](const std::string& t, const std::string& m, const std::string&) {
        std::lock_guard<std::mutex> l(mu);
        shown.emplace_back(t, m);
    };
    app.onRows = [&] {
        std::lock_guard<std::mutex> l(mu);
        ++rows;
        cv.notify_all();
    };
    auto waitRows = [&](int n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 30s, [&] { return rows >= n; });
    };

    // Pairing fetches the three printers and stores them.
    ASSERT_TRUE(app.Pair("ABCD2345"));
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return connectTaskDone; }));
    }
    ASSERT_EQ(app.printersSnapshot().size(), 3u);
    svc.clearRequests();

    Wakeup stop;
    std::thread loop([&] { app.pollLoopUntil(stop); });

    // Cycle 1 at start: every printer answers.
    ASSERT_TRUE(waitRows(1));
    ASSERT_TRUE(clock.waitSleepers(1));
    std::map<std::string, std::string> states;
    for (const auto& r : svc.requests("POST", "/api/agent/state")) {
        EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer tok-e2e");
        states[r.json()["printerId"]] = r.json()["state"];
    }
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"pm", "idle"}, {"po", "idle"}, {"pp", "idle"}}));
    // The cycle's command check runs as a task of its own; it finds nothing queued yet.
    ASSERT_TRUE(svc.waitFor("GET", "/api/agent/commands", 1));
    for (int i = 0; i < 10000 && app.loopTasksRunning.load() > 0; ++i) std::this_thread::sleep_for(1ms);

    // Klipper stops; the service queues an upload that starts at once without asking.
    moon.setKlippyReady(false);
    const std::string gcode = std::string(3000, ';') + "\nG28\nG1 X10 Y10\n";  // 3,015 bytes: 2 KB
    Gate download;
    svc.on("GET", "/api/agent/commands",
           Reply::json({{"ok", true},
                        {"items",
                         {{{"id", "cmd-42"},
                           {"kind", "upload"},
                           {"printerId", "po"},
                           {"payload", {{"fileName", "jobs/Parça 7.gcode"}, {"startAfter", true}, {"auto", true}}}}}}}));
    svc.on("GET", "/api/agent/commands/cmd-42/file", [&](const RecordedRequest&) {
        download.pass();
        return Reply::text(gcode, 200, "application/octet-stream");
    });

    // Cycle 2: Voron's first failed read is only logged; the command starts and reports "running".
    svc.clearRequests();
    clock.advance(15s);
    ASSERT_TRUE(download.waitReached());
    ASSERT_EQ(svc.count("POST", "/api/agent/commands"), 1u);
    EXPECT_EQ(svc.requests("POST", "/api/agent/state").size(), 2u);
    // 120 s pass while the download runs: a second "running", and the poll cycle keeps its period:
    // cycle 3 pushes Voron offline while the command still works.
    ASSERT_TRUE(clock.waitSleepers(2));  // the heartbeat and the loop wait
    clock.advance(120s);
    ASSERT_TRUE(svc.waitFor("POST", "/api/agent/commands", 2));
    ASSERT_TRUE(waitRows(3));
    download.release();
    ASSERT_TRUE(svc.waitFor("POST", "/api/agent/commands", 3));
    for (int i = 0; i < 10000 && app.loopTasksRunning.load() > 0; ++i) std::this_thread::sleep_for(1ms);

    // Cycle 4 reads the job the command started and hears the same command again.
    ASSERT_TRUE(clock.waitSleepers(1));
    clock.advance(15s);
    ASSERT_TRUE(waitRows(4));
    ASSERT_TRUE(svc.waitFor("POST", "/api/agent/commands", 4));
    for (int i = 0; i < 10000 && app.loopTasksRunning.load() > 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clock.waitSleepers(1));
    stop.raise();
    loop.join();

    std::vector<Json> posts;
    for (const auto& r : svc.requests("POST", "/api/agent/commands")) posts.push_back(r.json());
    const Json result{{"id", "cmd-42"}, {"ok", true}, {"result", "Parça 7.gcode yüklendi (2 KB) ve baskı başlatıldı"}};
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(posts[0], (Json{{"id", "cmd-42"}, {"status", "running"}}));
    EXPECT_EQ(posts[1], (Json{{"id", "cmd-42"}, {"status", "running"}}));
    EXPECT_EQ(posts[2], result);
    EXPECT_EQ(posts[3], result) << "the second delivery gets the stored outcome";
    EXPECT_EQ(svc.count("GET", "/api/agent/commands/cmd-42/file"), 1u);
    // Cycles 2, 3 and 4: a check returns once it has handed its commands over, so cycle 3 fetches
    // the list while the command still runs, and leaves that command alone.
    EXPECT_EQ(svc.count("GET", "/api/agent/commands"), 3u);

    auto events = octo.jobEvents();
    ASSERT_EQ(events.size(), 2u) << "uploaded and started once";
    EXPECT_EQ(events[0].action, "upload");
    EXPECT_EQ(events[0].file, "Parça 7.gcode");
    EXPECT_EQ(events[0].content, gcode);
    EXPECT_EQ(events[1].action, "start");
    EXPECT_EQ(octo.printer().stateText, "Printing");

    std::vector<Json> voron, octoPushes;
    for (const auto& r : svc.requests("POST", "/api/agent/state")) {
        Json j = r.json();
        if (j["printerId"] == "pm") voron.push_back(j);
        if (j["printerId"] == "po") octoPushes.push_back(j);
    }
    ASSERT_EQ(voron.size(), 2u);  // cycle 2 only logged the first failure; cycles 3 and 4 push it
    EXPECT_EQ(voron[0]["state"], "offline");
    EXPECT_TRUE(contains(voron[0]["message"].get<std::string>(), "503")) << voron[0];
    ASSERT_EQ(octoPushes.size(), 3u);
    EXPECT_EQ(octoPushes[1]["state"], "idle");      // cycle 3, while the file was still coming
    EXPECT_EQ(octoPushes[2]["state"], "printing");  // cycle 4 reads the job the command started
    EXPECT_EQ(prusa.digestAccepted() >= 3, true);

    std::string log = agent.runLog();
    EXPECT_TRUE(contains(log, "okuma hatası Voron (geçici, 1/2): "));
    EXPECT_TRUE(contains(log, "komut upload (cmd-42): ok=true Parça 7.gcode yüklendi (2 KB) ve baskı başlatıldı"));
    {
        std::lock_guard<std::mutex> l(mu);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].first, "Printer offline");
        EXPECT_EQ(shown[0].second, "Voron is not responding.");
    }
    connectTasks() = ConnectTasks{};
}
