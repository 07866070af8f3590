#include "devices/duet.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <tuple>

#include "base/clock.h"
#include "base/strings.h"
#include "devices/http.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/fake_duet.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace kelvora::devicetest;
using nlohmann::json;

namespace {
// Every test starts with no road learnt, and so does every case below that starts a board of its
// own: a new board may get the port of an earlier one, which the agent would take for that board.
class ForgetRoads : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { rrfForgetRoads(); }
};
const bool roadsForgottenAtEachTest = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetRoads);
    return true;
}();
}  // namespace

TEST(Duet, FlatShapeReadsAsGiven) {
    FakeDuet dev(FakeDuet::Shape::Flat);
    dev.start();
    struct Case {
        std::string status, want;
        std::optional<double> position, size, progress;
    };
    const std::vector<Case> cases = {
        {"processing", "idle", 512, 2048, {}},   {"halted", "error", {}, {}, {}},
        {"pausing", "paused", 512, 2048, {}},    {"paused", "paused", {}, {}, {}},
        {"printing", "printing", 512, 2048, 25}, {"printing", "printing", 512, 0, {}},
        {"printing", "printing", {}, 2048, {}},  {"busy", "idle", {}, {}, {}},
        {"simulating", "idle", 1, 3, {}},        {"Printing", "printing", 1, 3, 33.3},
    };
    for (const auto& c : cases) {
        FakeDuet::Machine m;
        m.status = c.status;
        m.bed = 60.5;
        m.nozzle = 205.25;
        m.fileName = "0:/gcodes/bracket.gcode";
        m.filePosition = c.position;
        m.fileSize = c.size;
        dev.setMachine(m);
        auto st = readRrf(setting("rrf", dev.baseUrl()));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.status;
        EXPECT_EQ(st->Progress, c.progress) << c.status;
        EXPECT_EQ(st->BedTemp, 60.5);
        EXPECT_EQ(st->NozzleTemp, 205.25);
        EXPECT_EQ(st->Message, "0:/gcodes/bracket.gcode");
    }
}

TEST(Duet, ObjectModelOfTheFirmware) {
    FakeDuet dev(FakeDuet::Shape::ObjectModel);
    dev.start();
    struct Case {
        std::string status, want;
        std::optional<double> progress;
    };
    const std::vector<Case> cases = {
        {"processing", "printing", 25}, {"resuming", "printing", 25},     {"pausing", "paused", {}},
        {"paused", "paused", {}},       {"halted", "error", {}},          {"idle", "idle", {}},
        {"busy", "printing", 25},       {"changingTool", "printing", 25}, {"simulating", "idle", {}},
        {"cancelling", "idle", {}},     {"off", "offline", {}},           {"disconnected", "offline", {}},
        {"starting", "idle", {}},       {"updating", "idle", {}},
    };
    for (const auto& c : cases) {
        FakeDuet::Machine m;
        m.status = c.status;
        m.bed = 59.8;
        m.nozzle = 214.6;
        m.fileName = "0:/gcodes/bracket.gcode";
        m.filePosition = 512;
        m.fileSize = 2048;
        dev.setMachine(m);
        auto st = readRrf(setting("rrf", dev.baseUrl() + "/"));
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, c.want) << c.status;
        EXPECT_EQ(st->Progress, c.progress) << c.status;
        EXPECT_EQ(st->BedTemp, 59.8) << c.status;
        EXPECT_EQ(st->NozzleTemp, 214.6) << c.status;
        EXPECT_EQ(st->Message, "0:/gcodes/bracket.gcode");
    }

    // No job: no file, no message, no progress; busy or changing tools outside a job is idle.
    for (const char* word : {"idle", "busy", "changingTool"}) {
        dev.setMachine({.status = word});
        auto idle = readRrf(setting("rrf", dev.baseUrl()));
        ASSERT_TRUE(idle);
        EXPECT_EQ(idle->State, "idle") << word;
        EXPECT_EQ(idle->Message, "");
        EXPECT_FALSE(idle->Progress);
        EXPECT_EQ(idle->BedTemp, 21.5);
    }
}

namespace {

std::vector<std::string> paths(const FakeDuet& dev) {
    std::vector<std::string> out;
    for (const auto& r : dev.requests()) out.push_back(r.path);
    return out;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<std::string> kModelParts(4, "/rr_model");

}  // namespace

// A standalone board, with the web interface on its card (GET /machine/status is its index page)
// or without (404): the first reading finds out what the board is through rr_connect, whose
// session it gives back; later ones go straight to the object model, inside a session of their
// own only where the printer has a password set (without one the firmware opens it by itself).
TEST(Duet, StandaloneBoardAnswersTheObjectModel) {
    struct Case {
        const char* name;
        std::string boardPassword, agentKey;
        std::string wantError;  // empty: reads
        std::vector<std::string> wantFirst, wantLater;
    };
    const std::vector<std::string> connected = joined({{"/rr_connect"}, kModelParts, {"/rr_disconnect"}});
    const std::vector<Case> cases = {
        {"no password", "", "", "", joined({{"/machine/status"}, connected}), kModelParts},
        {"password", "s3cret&1", "s3cret&1", "", joined({{"/machine/status"}, connected}), connected},
        {"the default password is none", "reprap", "", "", joined({{"/machine/status"}, connected}), kModelParts},
        {"a password where the board has none", "", "s3cret&1", "", joined({{"/machine/status"}, connected}),
         connected},
        {"wrong password",
         "s3cret&1",
         "guess",
         "Duet parolayı reddetti (rr_connect err=1)",
         {"/machine/status", "/rr_connect"},
         {"/machine/status", "/rr_connect"}},
        {"password unknown to the agent",
         "s3cret&1",
         "",
         "Duet parolayı reddetti (rr_connect err=1)",
         {"/machine/status", "/rr_connect"},
         {"/machine/status", "/rr_connect"}},
    };
    for (const bool webFiles : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (webFiles ? ", web files on the card" : ", no web files"));
            rrfForgetRoads();
            ManualClock clock;
            FakeDuet dev;
            dev.useClock(clock);
            dev.setStandalone(true);
            dev.setWebFiles(webFiles);
            dev.setPassword(c.boardPassword);
            dev.setMachine({.status = "processing",
                            .bed = 60.2,
                            .nozzle = 215.4,
                            .fileName = "0:/gcodes/clip.gcode",
                            .filePosition = 300,
                            .fileSize = 1200});
            dev.start();
            for (const bool first : {true, false}) {
                SCOPED_TRACE(first ? "first reading" : "later reading");
                dev.clearRequests();
                auto st = readRrf(setting("rrf", dev.baseUrl(), c.agentKey));
                if (c.wantError.empty()) {
                    ASSERT_TRUE(st) << st.error().message;
                    EXPECT_EQ(st->State, "printing");
                    EXPECT_EQ(st->Progress, 25);
                    EXPECT_EQ(st->BedTemp, 60.2);
                    EXPECT_EQ(st->NozzleTemp, 215.4);
                    EXPECT_EQ(st->Message, "0:/gcodes/clip.gcode");
                } else {
                    ASSERT_FALSE(st);
                    EXPECT_EQ(st.error().message, c.wantError);
                }
                EXPECT_EQ(paths(dev), first ? c.wantFirst : c.wantLater);
                for (const auto& r : dev.requests()) {
                    // The firmware leaves every member not marked as changing often out of an "f" answer.
                    if (r.path == "/rr_model") {
                        EXPECT_EQ(r.params.find("flags")->second.find('f'), std::string::npos);
                    }
                    if (r.path == "/rr_connect") {
                        EXPECT_EQ(r.params.find("password")->second, c.agentKey);
                        EXPECT_TRUE(r.params.count("time"));
                    }
                    // The password never travels anywhere else.
                    if (r.path != "/rr_connect" && !c.agentKey.empty()) {
                        EXPECT_EQ(r.target.find("s3cret"), std::string::npos) << r.target;
                    }
                }
                // A session the agent opened is given back; the one the board opened by itself for
                // a reading without rr_connect ends 8 s after its last request.
                const bool boardsOwn = !first && c.wantLater == kModelParts;
                EXPECT_EQ(dev.openSessions(), boardsOwn ? 1 : 0);
                clock.advance(std::chrono::milliseconds(8001));
                EXPECT_EQ(dev.openSessions(), 0);
            }
        }
    }
}

// Every session of the board taken by other clients: the board refuses a new one, which is no
// refusal of the password, and takes one again once theirs have ended.
TEST(Duet, StandaloneBoardWithoutAFreeSession) {
    ManualClock clock;
    FakeDuet dev;
    dev.useClock(clock);
    dev.setStandalone(true);
    dev.start();
    dev.addOtherClients(8);
    auto p = printerAt("rrf", dev.baseUrl());
    auto st = readRrf(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Duet oturum açmadı (rr_connect err=2)");
    auto pause = remoteControl("pause", "", p);
    ASSERT_FALSE(pause);
    EXPECT_EQ(pause.error().message, "Duet oturum açmadı (rr_connect err=2)");
    EXPECT_TRUE(dev.gcode().empty());

    clock.advance(std::chrono::milliseconds(8001));
    EXPECT_TRUE(readRrf(p));
    EXPECT_TRUE(remoteControl("pause", "", p));
    EXPECT_EQ(dev.gcode(), std::vector<std::string>{"M25"});
}

// What the standalone fake answers to rr_model, flag by flag, as the firmware's object model
// explorer does.
TEST(Duet, StandaloneModelIsFilteredByItsFlags) {
    FakeDuet dev;
    dev.setStandalone(true);
    dev.setMachine({.status = "processing",
                    .bed = std::nullopt,
                    .nozzle = 215.4,
                    .fileName = "0:/gcodes/clip.gcode",
                    .filePosition = 300,
                    .fileSize = 1200});
    dev.start();
    auto model = [&](const std::string& key, const std::string& flags) {
        JSONReply r = jsonHTTPGetFull(dev.baseUrl() + "/rr_model?key=" + key + "&flags=" + flags, kDeviceReadTimeout);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.object["key"], key);
        return r.object["result"];
    };
    // Live members only: the job's position but not its file, the heaters but not which is the bed,
    // the tools' state but not their heaters; nulls only with "n".
    json live = model("", "d99fn");
    EXPECT_EQ(live["job"]["filePosition"], 300);
    EXPECT_FALSE(live["job"].contains("file"));
    EXPECT_FALSE(live["heat"].contains("bedHeaters"));
    EXPECT_TRUE(live["heat"]["heaters"][0].contains("current"));
    EXPECT_TRUE(live["heat"]["heaters"][0]["current"].is_null());
    EXPECT_EQ(live["heat"]["heaters"][1]["current"], 215.4);
    EXPECT_FALSE(live["heat"]["heaters"][1].contains("sensor"));
    EXPECT_FALSE(live["tools"][0].contains("heaters"));
    EXPECT_EQ(live["tools"][0]["state"], "active");
    EXPECT_FALSE(live.contains("limits"));
    EXPECT_FALSE(model("", "d99f")["heat"]["heaters"][0].contains("current"));

    // Without "f" everything but the verbose members; "v" adds them.
    json job = model("job", "d99vn");
    EXPECT_EQ(job["file"]["fileName"], "0:/gcodes/clip.gcode");
    EXPECT_EQ(job["file"]["size"], 1200);
    EXPECT_EQ(model("heat", "d99n")["bedHeaters"][0], 0);
    EXPECT_EQ(model("tools", "d99n")[0]["heaters"][0], 1);
    EXPECT_TRUE(model("limits", "d99").is_null());
    EXPECT_EQ(model("limits", "d99v")["heaters"], 32);
    EXPECT_FALSE(model("", "d99n").contains("limits"));

    // Depth: objects below it come back empty; the root alone is one level deep.
    EXPECT_EQ(model("", "")["heat"], json::object());
    EXPECT_EQ(model("", "d2")["heat"]["heaters"][1], json::object());
    EXPECT_EQ(model("heat", "d0"), json::object());
    EXPECT_EQ(model("heat", "d1")["heaters"][1], json::object());
    EXPECT_EQ(model("heat", "d2")["heaters"][1]["current"], 215.4);
}

TEST(Duet, Failures) {
    EXPECT_EQ(readRrf(setting("rrf", closedURL())).error().message, "Duet /machine/status alınamadı (HTTP 0)");

    // Neither the computer's API nor a board's object model: a web server that is no Duet.
    FakeJsonStatus other("/somewhere");
    other.start();
    EXPECT_EQ(readRrf(setting("rrf", other.baseUrl())).error().message, "Duet /machine/status alınamadı (HTTP 404)");

    FakeJsonStatus empty("/machine/status");
    empty.setDocument(json::object());
    empty.start();
    EXPECT_EQ(readRrf(setting("rrf", empty.baseUrl())).error().message, "Duet /machine/status alınamadı (HTTP 200)");
    empty.setReply(200, "<html/>", "text/html");
    EXPECT_EQ(readRrf(setting("rrf", empty.baseUrl())).error().message, "Duet /machine/status alınamadı (HTTP 200)");
    EXPECT_FALSE(empty.requests()[0].hasHeader("X-Api-Key"));
}

TEST(DuetJobs, FrameworkAndStandaloneBoards) {
    FakeDuet fake;
    fake.start();
    auto p = printerAt("rrf", fake.baseUrl());
    const std::string binary("G28\nG1 X10\n\0\xff", 13);
    auto up = remoteUpload("../x/benchy.gcode", binary, true, p);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(fake.requests().at(0).target, "/machine/status");  // what the board is
    EXPECT_EQ(fake.requests().at(1).target, "/machine/file/0:%2Fgcodes%2Fbenchy.gcode");
    EXPECT_EQ(fake.requests().at(1).body, binary);
    EXPECT_EQ(fake.gcode(), std::vector<std::string>{"M32 \"0:/gcodes/benchy.gcode\""});
    EXPECT_EQ(fake.machine().status, "processing");
    fake.clearRequests();
    ASSERT_TRUE(remoteControl("pause", "", p));
    EXPECT_EQ(paths(fake), std::vector<std::string>{"/machine/code"});  // the road is known

    // The computer taken away: the board's own server refuses the computer's routes. That refusal
    // ends the command, and the next one asks again what the board is.
    fake.setStandalone(true);
    fake.clearRequests();
    auto refused = remoteUpload("cube.gcode", binary, true, p);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(startsWithText(refused.error().message, "yazıcı HTTP 500")) << refused.error().message;
    EXPECT_EQ(paths(fake), std::vector<std::string>{"/machine/file/0:/gcodes/cube.gcode"});
    fake.clearRequests();
    auto legacy = remoteUpload("cube.gcode", binary, true, p);
    ASSERT_TRUE(legacy) << legacy.error().message;
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].target, "/machine/status");  // the web interface's page
    EXPECT_EQ(reqs[1].path, "/rr_connect");
    EXPECT_EQ(reqs[2].path, "/rr_upload");
    EXPECT_EQ(reqs[2].body, binary);
    EXPECT_EQ(reqs[2].params.find("name")->second, "0:/gcodes/cube.gcode");
    EXPECT_EQ(reqs[2].params.find("time")->second.size(), 19u);  // 2026-12-16T03:04:05
    EXPECT_EQ(reqs[3].target, "/rr_gcode?gcode=M32+%220%3A%2Fgcodes%2Fcube.gcode%22");
    EXPECT_EQ(reqs[4].path, "/rr_disconnect");

    fake.clearRequests();
    ASSERT_TRUE(remoteControl("cancel", "", p));
    auto cancel = fake.requests();
    ASSERT_EQ(cancel.size(), 4u);
    EXPECT_EQ(cancel[0].path, "/rr_connect");
    EXPECT_EQ(cancel[1].target, "/rr_gcode?gcode=M25");
    EXPECT_EQ(cancel[2].target, "/rr_gcode?gcode=M0");
    EXPECT_EQ(cancel[3].path, "/rr_disconnect");
    EXPECT_EQ(fake.machine().status, "idle");
}

// The framework answers a code it refused with 200 and "Error: …": an upload whose start it
// refused keeps its file and says the print did not start; a start it refused fails with its words.
TEST(DuetJobs, TheFrameworksRefusalsAreTheResult) {
    FakeDuet fake;
    fake.setMachine({.status = "processing", .fileName = "0:/gcodes/other.gcode", .filePosition = 10, .fileSize = 100});
    fake.start();
    auto p = printerAt("rrf", fake.baseUrl());
    auto up = remoteUpload("new.gcode", "G28\n", true, p);
    ASSERT_FALSE(up) << *up;
    EXPECT_EQ(up.error().message,
              "new.gcode yüklendi ama baskı başlamadı (Duet komutu reddetti: Cannot set file to print, because a file "
              "is already being printed)");
    EXPECT_EQ(fake.files(), std::vector<std::string>{"0:/gcodes/new.gcode"});
    EXPECT_EQ(fake.machine().fileName, "0:/gcodes/other.gcode");

    auto missing = remoteControl("start", "missing.gcode", p);
    ASSERT_FALSE(missing) << *missing;
    EXPECT_EQ(missing.error().message, "Duet komutu reddetti: Could not find file 0:/gcodes/missing.gcode");
    ASSERT_TRUE(remoteControl("cancel", "", p));
    EXPECT_EQ(fake.machine().status, "idle");
    auto start = remoteControl("start", "new.gcode", p);
    ASSERT_TRUE(start) << start.error().message;
    EXPECT_EQ(fake.machine().fileName, "0:/gcodes/new.gcode");
}

// A board without a computer: its web server refuses with 500 every POST but rr_upload and every
// PUT, a POST outside a session too, and with a machine password every rr_ request outside a
// session with 401. Control and upload go through rr_ requests only, inside a session opened with
// rr_connect and the printer's password (an empty one where it has none), whether or not the card
// holds the web interface.
TEST(DuetJobs, StandaloneBoardWithAndWithoutPassword) {
    const std::string content = "G28\nG1 X10 Y10\n";
    for (const bool webFiles : {true, false}) {
        for (const std::string password : {"", "s3cret&1"}) {
            SCOPED_TRACE(std::string(password.empty() ? "no password" : "password") +
                         (webFiles ? ", web files" : ", no web files"));
            rrfForgetRoads();
            FakeDuet fake;
            fake.setStandalone(true);
            fake.setWebFiles(webFiles);
            fake.setPassword(password);
            fake.start();
            auto p = printerAt("rrf", fake.baseUrl() + "/", password.empty() ? "" : "  " + password + " ");

            auto up = remoteUpload("part.gcode", content, false, p);
            ASSERT_TRUE(up) << up.error().message;
            EXPECT_EQ(*up, "part.gcode yüklendi (15 B, başlatılmadı)");
            EXPECT_EQ(fake.files(), std::vector<std::string>{"0:/gcodes/part.gcode"});
            for (const auto& [verb, state] : std::vector<std::pair<std::string, std::string>>{
                     {"start", "processing"}, {"pause", "paused"}, {"resume", "processing"}, {"cancel", "idle"}}) {
                auto r = remoteControl(verb, "part.gcode", p);
                ASSERT_TRUE(r) << verb << ": " << r.error().message;
                EXPECT_EQ(*r, verb + " uygulandı");
                EXPECT_EQ(fake.machine().status, state) << verb;
            }
            auto again = remoteUpload("two.gcode", content, true, p);
            ASSERT_TRUE(again) << again.error().message;
            EXPECT_EQ(fake.machine().fileName, "0:/gcodes/two.gcode");
            EXPECT_EQ(fake.gcode(), (std::vector<std::string>{"M32 \"0:/gcodes/part.gcode\"", "M25", "M24", "M25", "M0",
                                                              "M32 \"0:/gcodes/two.gcode\""}));
            EXPECT_EQ(actions(fake),
                      (std::vector<std::string>{"upload:0:/gcodes/part.gcode", "start:0:/gcodes/part.gcode", "pause",
                                                "resume", "pause", "cancel", "upload:0:/gcodes/two.gcode",
                                                "start:0:/gcodes/two.gcode"}));
            EXPECT_EQ(fake.openSessions(), 0);  // every session given back
            int connects = 0, disconnects = 0;
            for (const auto& r : fake.requests()) {
                EXPECT_TRUE(r.method == "GET" || r.path == "/rr_upload") << r.method << " " << r.target;
                if (r.path == "/rr_connect") {
                    ++connects;
                    EXPECT_EQ(r.params.find("password")->second, password);
                } else if (!password.empty()) {
                    EXPECT_EQ(r.target.find("s3cret"), std::string::npos) << r.target;
                }
                if (r.path == "/rr_disconnect") ++disconnects;
            }
            EXPECT_EQ(connects, 6);  // two uploads, four controls
            EXPECT_EQ(disconnects, 6);
            EXPECT_EQ(fake.requestsTo("/machine/status").size(), 1u);  // asked once
        }
    }

    // A password the board does not take: nothing is sent beyond the refused rr_connect.
    rrfForgetRoads();
    FakeDuet fake;
    fake.setStandalone(true);
    fake.setPassword("s3cret&1");
    fake.start();
    for (const std::string key : {"guess", ""}) {
        SCOPED_TRACE(key);
        fake.clearRequests();
        auto p = printerAt("rrf", fake.baseUrl(), key);
        auto pause = remoteControl("pause", "", p);
        ASSERT_FALSE(pause);
        auto up = remoteUpload("part.gcode", content, true, p);
        ASSERT_FALSE(up);
        EXPECT_EQ(pause.error().message, "Duet parolayı reddetti (rr_connect err=1)");
        EXPECT_EQ(up.error().message, "Duet parolayı reddetti (rr_connect err=1)");
        for (const auto& r : fake.requests())
            EXPECT_TRUE(r.path == "/machine/status" || r.path == "/rr_connect") << r.target;
    }
    EXPECT_TRUE(fake.gcode().empty());
    EXPECT_TRUE(fake.files().empty());
}

// A board as it ships, with and without a machine password: read, paused, resumed and cancelled,
// then, long after the board ended every session (8 s after the last request), given a file to
// print. Only the firmware's own requests reach it.
TEST(DuetJobs, BoardAsItShipsThroughAJob) {
    const std::string content = "G28\nG1 X10 Y10\n";
    for (const std::string password : {"", "s3cret&1"}) {
        SCOPED_TRACE(password.empty() ? "no password" : "password");
        rrfForgetRoads();
        ManualClock clock;
        FakeDuet fake;
        fake.useClock(clock);
        fake.setStandalone(true);
        fake.setPassword(password);
        fake.setMachine({.status = "processing",
                         .bed = 59.9,
                         .nozzle = 209.7,
                         .fileName = "0:/gcodes/hook.gcode",
                         .filePosition = 768,
                         .fileSize = 1024});
        fake.start();
        auto p = printerAt("rrf", fake.baseUrl(), password);
        auto read = [&](const std::string& wantState) {
            auto st = readRrf(p);
            if (!st) return ::testing::AssertionFailure() << st.error().message;
            if (st->State != wantState) return ::testing::AssertionFailure() << "state " << st->State;
            return ::testing::AssertionSuccess();
        };

        auto st = readRrf(p);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(st->State, "printing");
        EXPECT_EQ(st->Progress, 75);
        EXPECT_EQ(st->NozzleTemp, 209.7);
        EXPECT_EQ(st->BedTemp, 59.9);
        EXPECT_EQ(st->Message, "0:/gcodes/hook.gcode");

        for (const auto& [verb, word, state] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"pause", "paused", "paused"}, {"resume", "processing", "printing"}, {"cancel", "idle", "idle"}}) {
            auto r = remoteControl(verb, "", p);
            ASSERT_TRUE(r) << verb << ": " << r.error().message;
            EXPECT_EQ(fake.machine().status, word) << verb;
            EXPECT_TRUE(read(state)) << verb;
        }

        clock.advance(std::chrono::milliseconds(9000));
        ASSERT_EQ(fake.openSessions(), 0);
        auto up = remoteUpload("bracket.gcode", content, true, p);
        ASSERT_TRUE(up) << up.error().message;
        EXPECT_EQ(*up, "bracket.gcode yüklendi (15 B) ve baskı başlatıldı");
        EXPECT_EQ(fake.files(), std::vector<std::string>{"0:/gcodes/bracket.gcode"});
        EXPECT_EQ(fake.machine().fileName, "0:/gcodes/bracket.gcode");
        EXPECT_EQ(fake.openSessions(), 0);
        EXPECT_TRUE(read("printing"));

        for (const auto& r : fake.requests())
            EXPECT_TRUE(r.path == "/machine/status" || (r.path.rfind("/rr_", 0) == 0 && r.method == "GET") ||
                        (r.path == "/rr_upload" && r.method == "POST"))
                << r.method << " " << r.target;
        EXPECT_EQ(fake.requestsTo("/machine/status").size(), 1u);
    }
}

// The road is the board's answer: the computer's object model, or a standalone board told apart
// from other web servers by its rr_connect, whatever /machine/status gave (its index page, 404, a
// refusal). What answers as neither is an error and nothing is sent on.
TEST(DuetJobs, RoadByWhatAnswers) {
    struct Case {
        const char* name;
        int status;  // of GET /machine/status
        std::string body, contentType;
        std::string rrConnect;  // the reply to rr_connect; empty: no such route
        std::string wantError;  // empty: the standalone road
    };
    const std::string board = R"({"err":0,"sessionTimeout":8000,"boardType":"duet2","apiLevel":1})";
    const std::vector<Case> cases = {
        {"index page", 200, "<!DOCTYPE html><html></html>", "text/html", board, ""},
        {"no web files", 404, "<html>page not found</html>", "text/html", board, ""},
        {"refused", 503, "", "text/plain", board, ""},
        {"not JSON and no Duet", 200, "<html>router</html>", "text/html", "",
         "Duet /machine/status alınamadı (HTTP 200)"},
        {"404 and no Duet", 404, "", "text/plain", "", "Duet /machine/status alınamadı (HTTP 404)"},
        // A session of the firmware comes with its time-out and the board's type.
        {"an rr_connect that no firmware sends", 200, "<html>router</html>", "text/html", R"({"err":0})",
         "Duet /machine/status alınamadı (HTTP 200)"},
    };
    // Every case on the address of the first: a board that another one replaced at the same
    // address, as when a test's server gets the port an earlier one had.
    int port = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer raw;
        std::vector<std::string> seen;
        std::mutex mu;
        raw.srv.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(mu);
            seen.push_back(req.method + " " + req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        raw.srv.Get("/machine/status", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, c.contentType);
        });
        if (!c.rrConnect.empty()) {
            raw.srv.Get("/rr_connect", [&c](const httplib::Request&, httplib::Response& res) {
                res.set_content(c.rrConnect, "application/json");
            });
            raw.srv.Get("/rr_disconnect", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"err":0})", "application/json");
            });
            raw.srv.Get("/rr_gcode", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"buff":255})", "application/json");
            });
        }
        rrfForgetRoads();  // each case is a board seen for the first time
        EXPECT_TRUE(raw.start(port)) << "port " << port << " was taken meanwhile";
        port = raw.port;
        auto r = remoteControl("pause", "", printerAt("rrf", raw.base()));
        std::lock_guard<std::mutex> lock(mu);
        if (c.wantError.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(seen, (std::vector<std::string>{"GET /machine/status", "GET /rr_connect", "GET /rr_gcode",
                                                      "GET /rr_disconnect"}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.wantError);
            EXPECT_EQ(seen, (std::vector<std::string>{"GET /machine/status", "GET /rr_connect"}));
        }
    }

    // No reply at all: the transport's own text, naming host and port.
    const std::string closed = closedURL();
    auto r = remoteControl("pause", "", printerAt("rrf", closed));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(closed.substr(std::string("http://").size())), std::string::npos)
        << r.error().message;
}

TEST(DuetJobs, LegacyUploadReplies) {
    // A standalone board, and a computer without the file route of Duet Software Framework that
    // has the firmware's upload.
    for (const bool computer : {false, true}) {
        SCOPED_TRACE(computer ? "computer" : "standalone");
        rrfForgetRoads();
        RawServer raw;
        std::string reply;
        raw.srv.Get("/machine/status", [&](const httplib::Request&, httplib::Response& res) {
            if (computer) return res.set_content(R"({"state":{"status":"idle"}})", "application/json");
            res.status = 404;
        });
        raw.srv.Put(R"(/machine/file/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        if (!computer) {
            // As RepRapFirmware 2 answers (HttpResponder, GetJsonResponse).
            raw.srv.Get("/rr_connect", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"err":0,"sessionTimeout":8000,"boardType":"duetwifi102"})", "application/json");
            });
            raw.srv.Get("/rr_disconnect", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(R"({"err":0})", "application/json");
            });
        }
        raw.srv.Post("/rr_upload", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(reply, "application/json");
        });
        raw.start();
        auto p = printerAt("rrf", raw.base());
        struct Case {
            std::string reply;
            std::string error;  // empty: success
        } cases[] = {{R"({"err":0})", ""}, {"not json", ""}, {R"({"err":2})", "Duet yüklemeyi reddetti (err=2)"}};
        for (const auto& c : cases) {
            reply = c.reply;
            auto r = remoteUpload("a.gcode", "G28", false, p);
            if (c.error.empty()) {
                EXPECT_TRUE(r) << c.reply << ": " << r.error().message;
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message, c.error);
            }
        }
    }
}

TEST(DuetJobs, ControlGcode) {
    EXPECT_EQ(*rrfControlGcode("pause", ""), "M25");
    EXPECT_EQ(*rrfControlGcode("resume", ""), "M24");
    EXPECT_EQ(*rrfControlGcode("cancel", ""), "M25\nM0");
    EXPECT_EQ(*rrfControlGcode("start", "C:\\jobs\\Çark.gcode"), "M32 \"0:/gcodes/Çark.gcode\"");
    EXPECT_EQ(rrfControlGcode("home", "").error().message, "rrf için home desteklenmiyor");
}
