// The poll cycle against the test service, printer fakes and a smart plug: state pushes with their
// failure counter and notifications, the service notifications, the automatic scan and the loop's
// timers on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/core.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "devices/bambu.h"
#include "devices/readers.h"
#include "discovery/scan.h"
#include "i18n/i18n.h"
#include "tests/peers/bambu_peer.h"
#include "tests/peers/energy_peer.h"
#include "tests/peers/fake_http_device.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/snapmaker_peer.h"
#include "tests/peers/test_agent.h"
#include "tests/peers/test_service.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace std::chrono_literals;

namespace {

// One notification as the agent hands it to its notice callback; the defaulted equality lets tests
// compare whole vectors of expected notices, order included.
struct Shown {
    std::string title, message, link;
    bool operator==(const Shown&) const = default;
};

// Collects what the agent shows and lets a test wait for it.
struct Notices {
    // The notice callback may run on the agent's own threads while the test reads, so every access
    // to shown goes through this mutex.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Shown> shown;
    // The callback captures this, so a Notices object must outlive every call the app makes
    // through it; installing it again on another app shares the same list.
    void install(DesktopApp& app) {
        app.notice = [this](const std::string& t, const std::string& m, const std::string& l) {
            std::lock_guard<std::mutex> g(mu);
            shown.push_back({t, m, l});
            cv.notify_all();
        };
    }
    // Returns and clears what has been collected, so each assertion sees only the notices shown
    // since the previous take; an empty vector means nothing was shown in between.
    std::vector<Shown> take() {
        std::lock_guard<std::mutex> g(mu);
        auto out = shown;
        shown.clear();
        return out;
    }
    // Waits up to 20 s until at least n notices are held, counting only those not yet removed by
    // take; returns false on timeout.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, 20s, [&] { return shown.size() >= n; });
    }
};

// Parses the JSON body of each POST the test service recorded at path, in recorded order; printer
// states use the default path, machine states are read with their own path.
std::vector<Json> pushes(const TestService& svc, const std::string& path = "/api/agent/state") {
    std::vector<Json> out;
    for (const auto& r : svc.requests("POST", path)) out.push_back(r.json());
    return out;
}

// Fixture with one OctoPrint fake configured as printer p1 ("Ender", secret s1) under service key
// wk-1; each test reshapes the fake, the agent's state or its config from here.
class PollCycle : public ::testing::Test {
protected:
    TestService svc;
    FakeOctoPrint octo;
    Notices notices;
    std::unique_ptr<TestAgent> agent;

    // The fake is started first because its baseUrl goes into the config text the agent is built
    // from.
    void SetUp() override {
        octo.start();
        Json cfg{{"server", svc.origin()},
                 {"key", "wk-1"},
                 {"printers",
                  {{{"name", "Ender"},
                    {"printerId", "p1"},
                    {"secret", "s1"},
                    {"agentType", "octoprint"},
                    {"baseUrl", octo.baseUrl()},
                    {"apiKey", ""}}}}};
        agent = std::make_unique<TestAgent>(svc.origin(), dumpJson(cfg));
        // Two dereferences: the unique_ptr yields the TestAgent, and the TestAgent yields the
        // DesktopApp that install takes.
        notices.install(**agent);
    }
    // Copy of the first configured printer; at(0) throws if the list is empty.
    PrinterSetting p1() { return (*agent)->printersSnapshot().at(0); }
    // Only "Printing" gets a file name and 42 % completion, which the pushes then carry as message
    // and progress; any other text leaves those unset.
    void setPrinter(const std::string& stateText, bool connected = true) {
        FakeOctoPrint::Printer p;
        p.connected = connected;
        p.stateText = stateText;
        if (stateText == "Printing") {
            p.fileName = "cube.gcode";
            p.completion = 42.0;
        }
        octo.setPrinter(p);
    }
    // Under the agent's mutex, sets the remembered last pushed state and the run of failed reads
    // for p1; an empty state erases the entry, which the agent treats as never pushed.
    void setLast(const std::string& state, int fails) {
        std::lock_guard<std::mutex> l((*agent)->mu);
        if (state.empty()) {
            (*agent)->cfg.lastState.erase("p1");
        } else {
            (*agent)->cfg.lastState["p1"] = state;
        }
        (*agent)->lastFail["p1"] = fails;
    }
    // Returns "" when p1 has no remembered state, the same value setLast uses to erase it.
    std::string lastState() {
        std::lock_guard<std::mutex> l((*agent)->mu);
        auto it = (*agent)->cfg.lastState.find("p1");
        return it == (*agent)->cfg.lastState.end() ? "" : it->second;
    }
};

}  // namespace

// A Snapmaker that has not yet been allowed on its touch screen answers with HTTP 204 according to
// the expected log line; the agent must treat that as waiting, not as a failed read, and push the
// status once approval is given.
TEST(PollCycleApproval, APrinterWaitingForItsUserIsNoFailedRead) {
    TestService svc;
    SnapmakerPeer printer;
    // Set before approval; RUNNING is expected to map to "printing" and fileName to the push's
    // message.
    printer.setStatus({{"status", "RUNNING"}, {"progress", 0.25}, {"fileName", "clip.gcode"}});
    Json cfg{{"server", svc.origin()},
             {"key", "wk-1"},
             {"printers",
              {{{"name", "A350"},
                {"printerId", "p-sm"},
                {"secret", "s1"},
                {"agentType", "snapmaker"},
                {"baseUrl", printer.address()},
                {"apiKey", ""}}}}};
    TestAgent agent(svc.origin(), dumpJson(cfg));
    const PrinterSetting p = agent->printersSnapshot().at(0);
    // Three polls while the touch screen asks: nothing is pushed, nothing turns "offline".
    for (int i = 0; i < 3; ++i) agent->PollPush(p);
    EXPECT_TRUE(pushes(svc).empty());
    {
        std::lock_guard<std::mutex> l(agent->mu);
        // operator[] inserts 0 for a missing key, so this passes whether the counter is zero or
        // was never created.
        EXPECT_EQ(agent->lastFail["p-sm"], 0);
    }
    EXPECT_TRUE(contains(agent.runLog(),
                         "okuma bekliyor A350: Snapmaker bağlantı onayı bekleniyor (HTTP 204) — makine ekranında izin ver"))
        << agent.runLog();
    EXPECT_FALSE(contains(agent.runLog(), "okuma hatası A350"));

    // After approval a single poll is enough to push the waiting status.
    printer.setApproval(SnapmakerPeer::Approval::Approved);
    agent->PollPush(p);
    auto got = pushes(svc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["state"], "printing");
    EXPECT_EQ(got[0]["message"], "clip.gcode");
}

// A Bambu P1 reports only what changed: idle or mid-print when the agent starts, it is pushed with
// its state from the first poll cycle on and never as "offline".
TEST(PollCycleBambu, P1PrinterReadsFromTheFirstCycleAndNeverTurnsOffline) {
    // The config's apiKey repeats the broker's first argument; the test is skipped, not failed,
    // when the broker cannot run here.
    BambuBroker broker("12345678", "01P00A123400002");
    if (!broker.ok()) GTEST_SKIP() << broker.skipReason();
    FakeBambuPrinter printer(broker);
    ASSERT_TRUE(printer.connected());
    struct Case {
        const char* id;
        const char* status;
        const char* state;
    };
    // Each case gives the P1 report the fake publishes and the state the agent must push for it:
    // IDLE becomes idle, RUNNING becomes printing.
    const Case cases[] = {
        {"p1-idle", R"({"gcode_state":"IDLE","mc_percent":0,"nozzle_temper":24.5,"bed_temper":23})", "idle"},
        {"p1-printing", R"({"gcode_state":"RUNNING","mc_percent":37,"nozzle_temper":219.5,"subtask_name":"benchy"})",
         "printing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        printer.setP1Status(c.status);
        // A fresh service and agent per case keep each case's three pushes apart, while the broker
        // and printer fake are shared by both cases.
        TestService svc;
        Json cfg{{"server", svc.origin()},
                 {"key", "wk-1"},
                 {"printers",
                  {{{"name", "P1S"},
                    {"printerId", c.id},
                    {"secret", "s1"},
                    {"agentType", "bambu"},
                    {"baseUrl", broker.baseUrl()},
                    {"apiKey", "12345678"}}}}};
        TestAgent agent(svc.origin(), dumpJson(cfg));
        Notices notices;
        notices.install(*agent);
        const PrinterSetting p = agent->printersSnapshot().at(0);
        for (int i = 0; i < 3; ++i) agent->PollPush(p);
        auto got = pushes(svc);
        // Three polls, three pushes: the state is available from the very first cycle.
        ASSERT_EQ(got.size(), 3u) << agent.runLog();
        for (const auto& push : got) EXPECT_EQ(push["state"], c.state) << push.dump();
        // No notice means no offline transition was ever recorded.
        EXPECT_TRUE(notices.take().empty());
        EXPECT_FALSE(contains(agent.runLog(), "okuma hatası")) << agent.runLog();
    }
}

// A P1 whose first full-report request goes unanswered (QoS 0 gives no delivery): while the answer
// is awaited the printer is answering, so nothing is pushed and no failure counted; the request a
// minute later brings its state. It is never pushed as "offline".
TEST(PollCycleBambu, AnUnansweredFullReportRequestNeverTurnsTheP1Offline) {
    BambuBroker broker("12345678", "01P00A123400003");
    if (!broker.ok()) GTEST_SKIP() << broker.skipReason();
    FakeBambuPrinter printer(broker);
    ASSERT_TRUE(printer.connected());
    printer.setP1Status(R"({"gcode_state":"RUNNING","mc_percent":37,"nozzle_temper":219.5,"subtask_name":"benchy"})");
    // The fake drops the first full-report request, so the agent's first request gets no answer at
    // all.
    printer.ignorePushAlls(1);
    TestService svc;
    Json cfg{{"server", svc.origin()},
             {"key", "wk-1"},
             {"printers",
              {{{"name", "P1S"},
                {"printerId", "p1-unanswered"},
                {"secret", "s1"},
                {"agentType", "bambu"},
                {"baseUrl", broker.baseUrl()},
                {"apiKey", "12345678"}}}}};
    TestAgent agent(svc.origin(), dumpJson(cfg));
    // The agent waits on this manual clock, so the 15 s steps below are test time and no real
    // waiting happens.
    ManualClock clock;
    agent->clock = &clock;
    installDeviceSettings(*agent);
    Notices notices;
    notices.install(*agent);
    const PrinterSetting p = agent->printersSnapshot().at(0);
    // Cycles run at 0, 15, 30, 45, 60 and 75 s; the request at 0 s goes unanswered and the next
    // one is sent at 60 s, so only the last two cycles push.
    for (int cycle = 0; cycle < 6; ++cycle) {  // one every 15 s, the default poll interval
        agent->PollPush(p);
        clock.advance(15s);
    }
    setBambuConfig({});
    auto got = pushes(svc);
    ASSERT_EQ(got.size(), 2u) << agent.runLog();  // the cycles at 60 s and 75 s
    for (const auto& push : got) EXPECT_EQ(push["state"], "printing") << push.dump();
    // Exactly two full-report requests, at 0 s and 60 s: the cycles in between wait without asking
    // again.
    EXPECT_EQ(printer.pushAllRequests(), 2);
    EXPECT_TRUE(notices.take().empty());
    EXPECT_TRUE(contains(agent.runLog(), "okuma bekliyor P1S: Bambu tam durum raporu bekleniyor")) << agent.runLog();
    EXPECT_FALSE(contains(agent.runLog(), "okuma hatası")) << agent.runLog();
}

// The agent's key is refused with 403, so each read fails. The first failure is only logged as 1
// of 2; the second pushes "offline". After a good read, the next failure starts a new run at 1 of
// 2.
TEST_F(PollCycle, OfflineFromTheSecondFailedReadInARow) {
    // A server that refuses the agent's key fails every read (a disconnected printer is a reading).
    octo.setApiKey("another-key");
    (*agent)->PollPush(p1());
    EXPECT_TRUE(pushes(svc).empty());
    EXPECT_EQ(lastState(), "");
    EXPECT_TRUE(contains(agent->runLog(), "okuma hatası Ender (geçici, 1/2): ")) << agent->runLog();

    (*agent)->PollPush(p1());
    auto got = pushes(svc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["state"], "offline");
    // Copied to a string so it can be checked for the status code and then found again in the log
    // line.
    std::string reason = got[0]["message"];
    EXPECT_TRUE(contains(reason, "403")) << reason;
    EXPECT_EQ(lastState(), "offline");
    EXPECT_TRUE(contains(agent->runLog(), "okuma hatası Ender: " + reason));
    EXPECT_TRUE(contains(agent->runLog(), "ping OK Ender → offline"));
    EXPECT_TRUE(notices.take().empty());  // first push of this printer: nothing to compare with

    // The empty key is the one the agent is configured with, so reads succeed again.
    octo.setApiKey("");
    setPrinter("Operational");
    (*agent)->PollPush(p1());
    octo.setApiKey("another-key");
    (*agent)->PollPush(p1());
    got = pushes(svc);
    ASSERT_EQ(got.size(), 2u);  // the last failure is the first of a new run: logged only
    // The idle push carries the identity fields from the config, the agent's version and device
    // name, and a UTC RFC 3339 measuredAt ending in Z; 24.5 is the fake printer's nozzle
    // temperature.
    Json idle = got[1];
    EXPECT_EQ(idle["state"], "idle");
    EXPECT_EQ(idle["printerId"], "p1");
    EXPECT_EQ(idle["secret"], "s1");
    EXPECT_EQ(idle["agentType"], "octoprint");
    EXPECT_EQ(idle["agentVersion"], "2026-12-11.2");
    EXPECT_EQ(idle["device"], deviceName());
    EXPECT_TRUE(parseRfc3339(idle["measuredAt"].get<std::string>()));
    EXPECT_TRUE(endsWith(idle["measuredAt"].get<std::string>(), "Z"));
    EXPECT_DOUBLE_EQ(idle["nozzleTemp"].get<double>(), 24.5);
    // When idle with no plug and no sensor, only the fields that have values are sent: no message,
    // no progress and no energy readings.
    EXPECT_FALSE(idle.contains("message"));
    EXPECT_FALSE(idle.contains("filamentDetected"));  // no sensor and not printing
    EXPECT_FALSE(idle.contains("progress"));
    EXPECT_FALSE(idle.contains("energyWh"));
    EXPECT_EQ(lastState(), "idle");
    // The last poll's failure is logged as 1 of 2, which shows the count restarted after the
    // successful read.
    EXPECT_TRUE(contains(agent->runLog(), "okuma hatası Ender (geçici, 1/2)"));
}

// A table of the previous pushed state, the printer's current reading and the notices expected.
// Going from printing to offline or to idle shows a status-change notice, idle to offline shows
// the offline notice, and every other pair shows nothing.
TEST_F(PollCycle, StateChangeNotifications) {
    setLang("en");
    struct Case {
        std::string previous;
        std::string nowText;  // the fake's state; empty: a failed read
        std::vector<Shown> want;
    } cases[] = {
        {"printing", "", {{"Print status changed", Tf("n.nowState", "Ender", stateText("offline")), "/dashboard/printers"}}},
        {"printing", "Operational", {{"Print status changed", Tf("n.nowState", "Ender", stateText("idle")), "/dashboard/printers"}}},
        {"idle", "", {{"Printer offline", "Ender is not responding.", "/dashboard/printers"}}},
        {"offline", "", {}},
        {"paused", "Operational", {}},
        {"printing", "Printing", {}},
        {"", "", {}},  // never pushed before
    };
    for (const auto& c : cases) {
        // With one failure already counted, a failing read now reaches the offline threshold of
        // two at once.
        setLast(c.previous, 1);  // a failure now is the second in a row
        // An empty nowText disconnects the fake; the "Operational" text is only a placeholder for
        // that case.
        setPrinter(c.nowText.empty() ? "Operational" : c.nowText, !c.nowText.empty());
        (*agent)->PollPush(p1());
        // take clears the list, so each case sees only its own notices.
        EXPECT_EQ(notices.take(), c.want) << c.previous << " → " << c.nowText;
    }
}

// The plug settings are written under the agent's mutex because the poll cycle reads the config.
// The first push carries the plug's energy and power; after the plug answers 500 the push still
// goes out without them and the failure is logged.
TEST_F(PollCycle, FilamentAndPlugReadings) {
    EnergyPlugPeer plug;
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.printers[0].energyType = "tasmota";
        (*agent)->cfg.printers[0].energyUrl = plug.base();
    }
    setPrinter("Printing");
    (*agent)->PollPush(p1());
    // From now on the plug fake answers every request with HTTP 500.
    plug.setStatus(500);
    (*agent)->PollPush(p1());
    auto got = pushes(svc);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["state"], "printing");
    EXPECT_EQ(got[0]["filamentDetected"], true);  // no sensor, printing
    EXPECT_DOUBLE_EQ(got[0]["progress"].get<double>(), 42.0);
    EXPECT_EQ(got[0]["message"], "cube.gcode");
    // 1234 Wh and 120 W are the readings the plug fake serves by default.
    EXPECT_DOUBLE_EQ(got[0]["energyWh"].get<double>(), 1234);
    EXPECT_DOUBLE_EQ(got[0]["powerW"].get<double>(), 120);
    EXPECT_FALSE(got[1].contains("energyWh"));
    EXPECT_FALSE(got[1].contains("powerW"));
    EXPECT_TRUE(contains(agent->runLog(), "priz okunamadı Ender: ")) << agent->runLog();
}

// PushAll must read only devices that have a secret: the secretless printer and machine get no
// request at all, the machine with a secret goes to the machine-state endpoint, and with no
// service key nothing is sent.
TEST_F(PollCycle, PushAllReadsOnlyDevicesWithASecret) {
    FakeOctoPrint noSecret;
    noSecret.start();
    // The CNC fake serves this JSON document at /status; "running" at 12.5 % is what the agent
    // reads from it.
    FakeJsonStatus cnc("/status");
    cnc.setDocument({{"state", "running"}, {"progress", 12.5}});
    cnc.start();
    FakeJsonStatus quiet("/status");
    quiet.start();
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.printers.push_back(
            {.name = "Spare", .printerId = "p2", .secret = "", .agentType = "octoprint", .baseUrl = noSecret.baseUrl()});
        (*agent)->cfg.machines.push_back(
            {.name = "Router", .machineId = "m1", .secret = "ms", .agentType = "cncjs", .baseUrl = cnc.statusUrl()});
        (*agent)->cfg.machines.push_back(
            {.name = "Off", .machineId = "m2", .secret = "", .agentType = "cncjs", .baseUrl = quiet.statusUrl()});
    }
    (*agent)->PushAll();
    EXPECT_EQ(pushes(svc).size(), 1u);
    auto machine = pushes(svc, "/api/agent/machine-state");
    ASSERT_EQ(machine.size(), 1u);
    EXPECT_EQ(machine[0]["machineId"], "m1");
    EXPECT_EQ(machine[0]["secret"], "ms");
    EXPECT_EQ(machine[0]["agentType"], "cncjs");
    // A machine push identifies itself with machineId and carries no printerId.
    EXPECT_FALSE(machine[0].contains("printerId"));
    EXPECT_TRUE(contains(agent->runLog(), "makine ping OK Router → "));
    EXPECT_TRUE(noSecret.requests().empty());
    EXPECT_TRUE(quiet.requests().empty());
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        // The same lastState map is checked for the machine id, and neither skipped device gets an
        // entry.
        EXPECT_FALSE((*agent)->cfg.lastState.count("p2"));
        EXPECT_FALSE((*agent)->cfg.lastState.count("m2"));
        (*agent)->cfg.key.clear();
    }
    // Clearing the recorded requests makes the emptiness check below see only the second PushAll.
    svc.clearRequests();
    (*agent)->PushAll();
    EXPECT_TRUE(svc.requests().empty());  // no key, no pushes
}

TEST_F(PollCycle, AReaderThatThrowsIsLoggedOnceAndTheOthersAreStillPushed) {
    // readers is a local variable and the agent holds only a pointer to it, so the test clears
    // that pointer before readers goes out of scope.
    DeviceReaders readers = defaultDeviceReaders();
    readers.printers["broken"] = [](const PrinterSetting&) -> Result<PrinterState> {
        throw std::runtime_error("json: bozuk belge");
    };
    (*agent)->readers = &readers;
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.printers.push_back({.name = "Broken", .printerId = "p9", .secret = "s9", .agentType = "broken"});
    }
    (*agent)->PushAll();
    auto pushed = pushes(svc);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["printerId"], "p1");
    const std::string log = agent->runLog();
    const std::string line = "cihaz okuma: beklenmeyen hata: json: bozuk belge";
    // The expected line must appear once, and no second occurrence of its error text may follow
    // it, which proves the exception was logged a single time in this cycle.
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("beklenmeyen hata", first + line.size()), std::string::npos) << "logged once\n" << log;
    // The cycles go on.
    svc.clearRequests();
    (*agent)->PushAll();
    // A reader that throws does not stop later cycles: p1 is pushed again.
    EXPECT_EQ(pushes(svc).size(), 1u);
    (*agent)->readers = nullptr;
}

// The service refuses the push with a 300-character body. The log keeps only its first 140
// characters, and the state is remembered anyway. A dropped connection is logged as a different
// line.
TEST_F(PollCycle, RefusedAndFailedPushesAreOnlyLogged) {
    svc.on("POST", "/api/agent/state", Reply::text(std::string(300, 'r'), 403));
    (*agent)->PollPush(p1());
    EXPECT_TRUE(contains(agent->runLog(), "ping reddedildi Ender → HTTP 403: " + std::string(140, 'r') + "\n"));
    EXPECT_EQ(lastState(), "idle");  // stored whatever the service answered
    svc.on("POST", "/api/agent/state", Reply::dropped());
    (*agent)->PollPush(p1());
    EXPECT_TRUE(contains(agent->runLog(), "ping hatası Ender: ")) << agent->runLog();
}

// Notification tests on a manual clock that starts at a fixed UTC instant, so each "since" query
// and cursor value can be predicted exactly.
class Notifications : public PollCycle {
protected:
    ManualClock clock{*parseRfc3339("2026-12-16T10:00:00Z")};
    void SetUp() override {
        PollCycle::SetUp();
        (*agent)->clock = &clock;
    }
    // The cursor the agent keeps in its config and saves with it.
    std::string lastSeen() {
        std::lock_guard<std::mutex> l((*agent)->mu);
        return (*agent)->cfg.lastSeen;
    }
    // The query string of each notifications GET, in order.
    std::vector<std::string> sinces() {
        std::vector<std::string> out;
        for (const auto& r : svc.requests("GET", "/api/agent/notifications")) out.push_back(r.query);
        return out;
    }
    // The link is built from the id, so an item with an empty id gets a link ending in
    // "/dashboard/orders/".
    static Json item(const std::string& id, const std::string& createdAt, const std::string& title = "T",
                     const std::string& message = "M") {
        return {{"id", id}, {"type", "order"}, {"title", title}, {"message", message}, {"link", "/dashboard/orders/" + id},
                {"createdAt", createdAt}};
    }
    // Queues one reply for the next notifications GET only; the optional Date header gives the
    // service a clock of its own, apart from the agent's.
    void answer(Json items, const std::string& date = "") {
        Reply r = Reply::json({{"ok", true}, {"items", items}});
        if (!date.empty()) r.headers.emplace_back("Date", date);
        svc.once("GET", "/api/agent/notifications", r);
    }
};

// With no cursor and no Date header, the first query asks from one minute before the agent's
// clock. The cursor then follows the newest createdAt seen. An item repeated by the inclusive
// "since" is not shown twice, and an empty answer leaves the cursor where it was.
TEST_F(Notifications, CursorFollowsTheServiceClockAndNothingShowsTwice) {
    setLang("tr");
    answer(Json::array({item("n1", "2026-12-16T09:59:30.250Z"), item("n2", "2026-12-16T09:59:40Z", "", "")}));
    (*agent)->CheckNotifications();
    // An item with empty title and message is shown with the agent's fallback title and its
    // translated default message.
    EXPECT_EQ(notices.take(), (std::vector<Shown>{{"T", "M", "/dashboard/orders/n1"},
                                                  {"Dunmaris", T("n.defaultMsg"), "/dashboard/orders/n2"}}));
    // The newest item sets the cursor; the other item's fractional seconds play no part, since it
    // is older.
    EXPECT_EQ(lastSeen(), "2026-12-16T09:59:40Z");
    EXPECT_TRUE(contains(agent->savedConfig(), "\"lastSeen\": \"2026-12-16T09:59:40Z\""));

    // The service answers "since" inclusively: n2 comes again with a new one.
    clock.advance(15s);
    answer(Json::array({item("n2", "2026-12-16T09:59:40Z", "", ""), item("n3", "2026-12-16T09:59:41Z")}));
    (*agent)->CheckNotifications();
    EXPECT_EQ(notices.take(), (std::vector<Shown>{{"T", "M", "/dashboard/orders/n3"}}));
    // Nothing new: the cursor stays where the service's newest notification put it.
    answer(Json::array());
    (*agent)->CheckNotifications();
    EXPECT_EQ(sinces(), (std::vector<std::string>{"since=2026-12-16T09:59:00Z", "since=2026-12-16T09:59:40Z",
                                                  "since=2026-12-16T09:59:41Z"}));
    EXPECT_EQ(lastSeen(), "2026-12-16T09:59:41Z");
}

// Items without an id are told apart by their content and time, and what was shown survives a
// restart from the saved config: after the restart only the truly new n4 shows.
TEST_F(Notifications, EachShowsOnceAlsoAcrossARestartAndWithoutAnId) {
    answer(Json::array({item("n1", "2026-12-16T09:59:30Z"), item("", "2026-12-16T09:59:31Z", "Kargo", "yolda")}));
    (*agent)->CheckNotifications();
    EXPECT_EQ(notices.take().size(), 2u);
    // "since" is inclusive: both come again; an item without an id is told by its content and
    // time, so a new one at the same time still shows.
    answer(Json::array({item("", "2026-12-16T09:59:31Z", "Kargo", "yolda"),
                        item("", "2026-12-16T09:59:31Z", "Kargo", "teslim edildi")}));
    (*agent)->CheckNotifications();
    EXPECT_EQ(notices.take(), (std::vector<Shown>{{"Kargo", "teslim edildi", "/dashboard/orders/"}}));

    // The agent starts again from what it saved: the newest ones come once more and stay unshown.
    TestAgent again(svc.origin(), agent->savedConfig());
    notices.install(*again);
    again->clock = &clock;
    answer(Json::array({item("n1", "2026-12-16T09:59:30Z"), item("", "2026-12-16T09:59:31Z", "Kargo", "yolda"),
                        item("n4", "2026-12-16T09:59:31Z")}));
    again->CheckNotifications();
    EXPECT_EQ(notices.take(), (std::vector<Shown>{{"T", "M", "/dashboard/orders/n4"}}));
}

// When the agent's clock runs an hour ahead, the first empty answer sets the cursor from the
// service's Date header, not from the agent's clock. That is why an item five seconds later still
// shows. A cursor later than the service's time is pulled back to it.
TEST_F(Notifications, APcClockAheadOfTheServiceLosesNothing) {
    // The PC is an hour ahead; the service's clock says 09:00.
    answer(Json::array(), "Wed, 16 Dec 2026 09:00:00 GMT");
    (*agent)->CheckNotifications();
    EXPECT_EQ(lastSeen(), "2026-12-16T09:00:00Z");  // no cursor yet: the service's present time
    answer(Json::array({item("late", "2026-12-16T09:00:05Z")}), "Wed, 16 Dec 2026 09:00:15 GMT");
    (*agent)->CheckNotifications();
    EXPECT_EQ(sinces().back(), "since=2026-12-16T09:00:00Z");
    EXPECT_EQ(notices.take().size(), 1u);

    // A cursor in the service's future (an older agent's PC time) is brought back to the service's now.
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.lastSeen = "2026-12-16T12:00:00Z";
    }
    answer(Json::array(), "Wed, 16 Dec 2026 09:01:00 GMT");
    (*agent)->CheckNotifications();
    EXPECT_EQ(lastSeen(), "2026-12-16T09:01:00Z");
}

// With the agent's clock two hours behind, the cursor is the newest item's createdAt, so the three
// later answers repeating item "a" show nothing and the query keeps asking from that item's time.
TEST_F(Notifications, APcClockBehindTheServiceRepeatsNothing) {
    // The PC is two hours behind; once the first notification came, "since" is the service's time.
    answer(Json::array({item("a", "2026-12-16T11:59:00Z")}), "Wed, 16 Dec 2026 12:00:00 GMT");
    (*agent)->CheckNotifications();
    for (int i = 0; i < 3; ++i) {
        clock.advance(15s);
        answer(Json::array({item("a", "2026-12-16T11:59:00Z")}), "Wed, 16 Dec 2026 12:00:30 GMT");
        (*agent)->CheckNotifications();
    }
    EXPECT_EQ(notices.take().size(), 1u);
    EXPECT_EQ(sinces().back(), "since=2026-12-16T11:59:00Z");
}

// None of these replies changes anything: a 500 status carrying items, a non-JSON body, items that
// are not an array, and a dropped connection. The cursor stays, nothing shows and the config is
// not saved. Each request still sends the service key.
TEST_F(Notifications, FailuresChangeNothing) {
    // Captured before the in-memory cursor is changed, so the comparison at the end also shows
    // that change was never written out.
    const std::string written = agent->savedConfig();
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        (*agent)->cfg.lastSeen = "2026-12-16T08:00:00Z";
    }
    for (Reply r : {Reply::json({{"items", Json::array({item("x", "2026-12-16T09:00:00Z")})}}, 500),
                    Reply::text("<html>"), Reply::json({{"items", "nope"}}), Reply::dropped()}) {
        svc.once("GET", "/api/agent/notifications", r);
        (*agent)->CheckNotifications();
    }
    EXPECT_EQ(lastSeen(), "2026-12-16T08:00:00Z");
    EXPECT_TRUE(notices.take().empty());
    EXPECT_EQ(agent->savedConfig(), written);  // never saved
    auto req = svc.last("GET", "/api/agent/notifications");
    EXPECT_EQ(req.header("x-agent-key").value_or(""), "wk-1");
}

// Two cycles overlap while the first one's read of p1 is held. The second must not read p1 again,
// and the single 403 counts as one failure only. If it were counted twice, the second failure
// would push "offline".
TEST_F(PollCycle, OverlappingCyclesReadADeviceOnce) {
    setLast("idle", 0);
    octo.setApiKey("changed on the printer");  // every read fails with 403
    octo.holdNext("/api/version");
    std::thread loopCycle([&] { (*agent)->PushAll(); });
    // Waits until the held request has arrived, so the second PushAll really runs during the first
    // read.
    ASSERT_TRUE(octo.waitHeld());
    (*agent)->PushAll();  // the settings dialog's cycle while the loop's read is under way
    // Lets the held request finish with its 403 so the loop thread's cycle can return.
    octo.releaseHeld();
    loopCycle.join();
    EXPECT_EQ(octo.requestsTo("/api/version").size(), 1u);
    EXPECT_TRUE(pushes(svc).empty());  // one failed read: counted once, not pushed as offline
    EXPECT_EQ(lastState(), "idle");
}

// The first cycle's read is held until the agent's watch gives up on it at 45 s of manual time. A
// newer cycle then pushes idle. When the old read finally ends reporting printing, it must be
// dropped: no second push, no state change, no notice.
TEST_F(PollCycle, AReadingOlderThanTheLastPushedIsDropped) {
    ManualClock clock;
    DesktopApp& app = **agent;
    app.clock = &clock;
    setLast("idle", 0);
    setPrinter("Printing");
    octo.holdNext("/api/printer");
    std::thread first([&] { app.PushAll(); });
    ASSERT_TRUE(octo.waitHeld());
    // Confirms the agent is already sleeping on the manual clock, so the advance below reaches its
    // watch.
    ASSERT_TRUE(clock.waitSleepers(1));
    clock.advance(45s);  // the watch gives the read up; it goes on in the background
    first.join();

    setPrinter("Operational");
    app.PushAll();  // the next cycle reads the device again
    ASSERT_EQ(pushes(svc).size(), 1u);
    EXPECT_EQ(pushes(svc)[0]["state"], "idle");

    setPrinter("Printing");
    octo.releaseHeld();  // the first read ends now, with what it would have seen
    // Polls for up to 10 s (1000 × 10 ms) until either the drop is logged or a second push shows
    // up, so either outcome ends the wait and the checks below decide.
    for (int i = 0; i < 1000 && !contains(agent->runLog(), "eski okuma atlandı Ender") && pushes(svc).size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(contains(agent->runLog(), "eski okuma atlandı Ender")) << agent->runLog();
    EXPECT_EQ(pushes(svc).size(), 1u);
    EXPECT_EQ(lastState(), "idle");
    EXPECT_TRUE(notices.take().empty());
}

// Among five scan entries, the duplicate collapses to one. Entries of kind "unknown" or empty are
// not remembered. The remembered keys have the form host:port|kind, which gives two new devices
// and one notice with the count 2.
TEST_F(PollCycle, AutomaticScanRemembersDeviceKeys) {
    setLang("en");
    std::vector<DiscoverEntry> finds;
    std::atomic<int> scans{0};
    (*agent)->networkScan = [&] {
        ++scans;
        return finds;
    };
    // The log counts all five entries as seen, the duplicate included.
    finds = {{.host = "127.0.0.5", .port = 7125, .kind = "moonraker"},
             {.host = "127.0.0.5", .port = 7125, .kind = "moonraker"},
             {.host = "127.0.0.6", .port = 80, .kind = "unknown"},
             {.host = "127.0.0.7", .port = 502, .kind = ""},
             {.host = "127.0.0.8", .port = 502, .kind = "modbus", .deviceClass = "other"}};
    (*agent)->autoScan();
    EXPECT_EQ(notices.take(), (std::vector<Shown>{{"New device found", Tf("n.newDeviceMsg", 2), "/dashboard/machines"}}));
    EXPECT_TRUE(contains(agent->runLog(), "otomatik tarama: 5 cihaz görüldü, 2 yeni"));
    {
        std::lock_guard<std::mutex> l((*agent)->mu);
        std::set<std::string> known((*agent)->cfg.knownDevices.begin(), (*agent)->cfg.knownDevices.end());
        EXPECT_EQ(known, (std::set<std::string>{"127.0.0.5:7125|moonraker", "127.0.0.8:502|modbus"}));
        // 20 characters is the length of a UTC RFC 3339 time in whole seconds: 10 for the date, 1
        // for T, 8 for the time and 1 for Z.
        EXPECT_EQ((*agent)->cfg.lastDiscoverAt.size(), 20u);
    }
    EXPECT_TRUE(contains(agent->savedConfig(), "127.0.0.8:502|modbus"));

    // Only a kind the agent does not remember is found, so nothing is new and no notice is shown.
    finds = {{.host = "127.0.0.6", .port = 80, .kind = "unknown"}};
    (*agent)->autoScan();
    EXPECT_TRUE(notices.take().empty());
    EXPECT_TRUE(contains(agent->runLog(), "otomatik tarama: 1 cihaz görüldü, 0 yeni"));

    finds.clear();
    std::string before = agent->savedConfig();
    (*agent)->autoScan();
    // With automatic discovery turned off, autoScan must not call networkScan, so the count stays
    // at the three scans above.
    EXPECT_EQ(agent->savedConfig(), before);  // found nothing: nothing saved or logged

    (*agent)->setAutoDiscover(false);
    (*agent)->autoScan();
    EXPECT_EQ(scans.load(), 3);
}

TEST_F(PollCycle, TheAutomaticScanNeverStartsWhileAScanRuns) {
    // A scan of a network full of silent hosts outlasts the timer: the next automatic scan, and one
    // while the interface's scan runs, is skipped, not stacked on the running one.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::atomic<int> scans{0};
    (*agent)->networkScan = [&] {
        if (++scans > 1) return std::vector<DiscoverEntry>{};  // only the first one is held
        std::unique_lock<std::mutex> l(m);
        inside = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        return std::vector<DiscoverEntry>{};
    };
    std::thread first([&] { (*agent)->autoScan(); });
    {
        std::unique_lock<std::mutex> l(m);
        // Waits until the first scan is really inside before trying the overlapping calls.
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inside; }));
    }
    for (int i = 0; i < 3; ++i) (*agent)->autoScan();
    EXPECT_EQ(scans.load(), 1);
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    {
        // While this object lives it marks an interface scan as running, and autoScan must skip.
        NetworkScanMark interfaceScan;
        (*agent)->autoScan();
        EXPECT_EQ(scans.load(), 1) << "the interface's scan is running";
    }
    (*agent)->autoScan();
    EXPECT_EQ(scans.load(), 2) << "no scan running: the automatic one starts";
}

// With a null notice callback, tick does nothing: no rows callback and no requests. With the
// callback back but no service key, the cycle runs while its service steps send nothing.
TEST_F(PollCycle, ACycleNeedsTheInterfaceAndAKey) {
    std::atomic<int> rows{0};
    (*agent)->onRows = [&] { ++rows; };
    DesktopApp& app = **agent;
    NoticeFn saved = app.notice;
    app.notice = nullptr;
    app.tick();
    EXPECT_EQ(rows.load(), 0);
    EXPECT_TRUE(svc.requests().empty());
    app.notice = saved;
    {
        std::lock_guard<std::mutex> l(app.mu);
        app.cfg.key.clear();
    }
    app.tick();
    EXPECT_EQ(rows.load(), 1);  // the cycle runs, its service steps do nothing
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(PollCycle, LoopTimersOnAManualClock) {
    ManualClock clock;
    DesktopApp& app = **agent;
    app.clock = &clock;
    {
        std::lock_guard<std::mutex> l(app.mu);
        // A 2 s interval is raised to the 5 s minimum, as the log line below confirms.
        app.cfg.pollSeconds = 2;  // clamped to 5 s
    }
    std::mutex mu;
    std::condition_variable cv;
    int rows = 0, scans = 0;
    app.onRows = [&] {
        std::lock_guard<std::mutex> l(mu);
        ++rows;
        cv.notify_all();
    };
    app.networkScan = [&] {
        std::lock_guard<std::mutex> l(mu);
        ++scans;
        cv.notify_all();
        return std::vector<DiscoverEntry>{};
    };
    // After n cycles, also waits for the loop to sleep on the manual clock, so the next advance
    // reaches a loop that is actually waiting.
    auto waitRows = [&](int n) {
        std::unique_lock<std::mutex> l(mu);
        EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return rows >= n; })) << "cycle " << n;
        l.unlock();
        EXPECT_TRUE(clock.waitSleepers(1));  // the loop waits for its next timer
    };
    // The 6-hourly origin question moves "server" to an equivalent origin and saves: the visible end
    // of that task.
    svc.on("GET", "/api/agent/whoami", Reply::json({{"ok", true}, {"origin", svc.originAt("localhost")}}));

    // Raising it ends pollLoopUntil, which the final join waits for.
    Wakeup stop;
    std::thread loop([&] { app.pollLoopUntil(stop); });
    waitRows(1);  // one cycle at once
    EXPECT_EQ(pushes(svc).size(), 1u);
    EXPECT_TRUE(svc.waitFor("GET", "/api/agent/commands", 1));  // the command check is a task of its own
    EXPECT_EQ(svc.count("GET", "/api/agent/notifications"), 1u);
    std::string log = agent->runLog();
    EXPECT_TRUE(contains(log, "okuma aralığı 5s")) << log;
    EXPECT_TRUE(contains(log, "izleme döngüsü aktif (1 yazıcı, 0 makine)"));

    // 4 s is short of the 5 s interval: the loop sleeps again without a new push, and the next
    // second makes the cycle due.
    clock.advance(4s);
    EXPECT_TRUE(clock.waitSleepers(1));
    EXPECT_EQ(pushes(svc).size(), 1u);
    clock.advance(1s);
    waitRows(2);
    EXPECT_EQ(pushes(svc).size(), 2u);

    // At 15 min the cycle, the watched folder and the scan (a task of its own) are due together;
    // each is served once, the 178 cycles missed meanwhile are not caught up.
    clock.advance(15min - 5s);
    waitRows(3);
    {
        std::unique_lock<std::mutex> l(mu);
        EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return scans == 1; }));
    }
    EXPECT_EQ(svc.count("GET", "/api/agent/whoami"), 0u);

    // At 6 h the origin question joins them.
    clock.advance(6h - 15min);
    waitRows(4);
    ASSERT_TRUE(svc.waitFor("GET", "/api/agent/whoami", 1));
    // Polls for up to 5 s until the saved config holds the new origin, since the save happens on
    // the origin task's own thread.
    for (int i = 0; i < 500 && !contains(agent->savedConfig(), "localhost"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(contains(agent->savedConfig(), svc.originAt("localhost")));
    {
        std::unique_lock<std::mutex> l(mu);
        EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return scans == 2; }));
        EXPECT_EQ(rows, 4);
    }
    EXPECT_EQ(pushes(svc).size(), 4u);
    // The loop's side tasks may still be finishing after the join; waiting until none runs keeps
    // them from using objects this test is about to destroy.
    stop.raise();
    loop.join();
    while (app.loopTasksRunning.load() > 0) std::this_thread::sleep_for(1ms);
}
