#include "devices/grbl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/busy.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/log.h"
#include "tests/peers/fake_grbl.h"
#include "tests/peers/grbl_peer.h"
#include "tests/peers/peers.h"

using namespace kelvora;

TEST(GrblStatus, Reports) {
    struct Case {
        const char* name;
        const char* text;
        bool found;
        const char* raw;
        const char* state;
        std::optional<double> spindle;
    } cases[] = {
        {"1.1 idle", "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n", true, "Idle", "idle", 0},
        {"1.1 hold", "<Hold:0|MPos:1.000,2.000,0.000|FS:500,12000|Ov:100,100,100>", true, "Hold:0", "paused", 12000},
        {"1.1 run", "<Run|WPos:1,2,3|FS:800,0|WCO:0,0,0>", true, "Run", "printing", 0},
        {"jog", "<Jog|MPos:0,0,0|FS:100,0>", true, "Jog", "printing", 0},
        {"home", "<Home|MPos:0,0,0>", true, "Home", "printing", {}},
        {"door", "<Door:1|MPos:0,0,0|FS:0,0>", true, "Door:1", "paused", 0},
        {"alarm", "<Alarm|MPos:0,0,0|FS:0,0|Pn:XYZ>", true, "Alarm", "error", 0},
        {"check", "<Check|MPos:0,0,0>", true, "Check", "idle", {}},
        {"sleep", "<Sleep|MPos:0,0,0>", true, "Sleep", "idle", {}},
        {"0.9 idle", "<Idle,MPos:0.000,0.000,0.000,WPos:0.000,0.000,0.000>", true, "Idle", "idle", {}},
        {"0.9 run", "<Run,MPos:5.529,0.560,7.000,WPos:1.329,-5.440,-0.000>", true, "Run", "printing", {}},
        {"feed only", "<Run|MPos:0,0,0|F:500>", true, "Run", "printing", {}},
        {"after a banner", "\r\nGrbl 1.1h ['$' for help]\r\nok\r\n<Idle|MPos:0,0,0|FS:0,5000>", true, "Idle", "idle",
         5000},
        {"first report counts", "<Run|FS:1,2><Idle|FS:0,0>", true, "Run", "printing", 2},
        {"garbled speed", "<Run|FS:500,inf>", true, "Run", "printing", {}},
        {"cut report", "<Idle|MPos:0.000,0.0", false, "", "", {}},
        {"banner only", "Grbl 1.1h ['$' for help]\r\n", false, "", "", {}},
        {"empty", "", false, "", "", {}},
    };
    for (const auto& c : cases) {
        GrblStatus st = parseGrblStatus(c.text);
        EXPECT_EQ(st.found, c.found) << c.name;
        EXPECT_EQ(st.raw, c.raw) << c.name;
        EXPECT_EQ(st.state, c.state) << c.name;
        EXPECT_EQ(st.spindle, c.spindle) << c.name;
    }
}

namespace {

using kelvora::peers::GrblPeer;

MachineSetting grblMachine(const std::string& baseUrl) {
    MachineSetting m;
    m.name = "CNC";
    m.machineId = "m-cnc";
    m.agentType = "grbl";
    m.baseUrl = baseUrl;
    return m;
}

}  // namespace

TEST(ReadGrblTCP, Bridges) {
    struct Case {
        const char* name;
        GrblPeer::Script script;
        const char* state;
        const char* message;
        int queries;
    } cases[] = {
        {"1.1 hold after banner",
         {GrblPeer::banner11(), "<Hold:0|MPos:1.000,2.000,0.000|FS:500,12000|Ov:100,100,100>\r\n"},
         "paused",
         "GRBL Hold:0 · iş mili 12000",
         1},
        {"1.1 run without spindle", {GrblPeer::banner11(), "<Run|MPos:0,0,0|FS:800,0>\r\n"}, "printing", "GRBL Run", 1},
        {"0.9 idle",
         {GrblPeer::banner09(), "<Idle,MPos:0.000,0.000,0.000,WPos:0.000,0.000,0.000>\r\n"},
         "idle",
         "GRBL Idle",
         1},
        {"alarm, no banner", {"", "<Alarm|MPos:0,0,0|FS:0,0|Pn:X>\r\n"}, "error", "GRBL Alarm", 1},
        {"report in two pieces",
         {"", "<Run|MPos:12.000,4.000,0.000|FS:1200,9000.5>\r\n", 1, true},
         "printing",
         "GRBL Run · iş mili 9000",
         1},
        // The controller ignores the first "?" (still resetting): the second try reads it.
        {"second try", {GrblPeer::banner11(), "<Idle|MPos:0,0,0|FS:0,0>\r\n", 2}, "idle", "GRBL Idle", 2},
    };
    for (const auto& c : cases) {
        GrblPeer bridge(c.script);
        auto r = readGrblTCP(grblMachine("tcp://" + bridge.address() + "/ignored/path"));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_TRUE(r->OK) << c.name;
        EXPECT_EQ(r->State, c.state) << c.name;
        EXPECT_EQ(r->Message, c.message) << c.name;
        EXPECT_EQ(bridge.queries(), c.queries) << c.name;
        EXPECT_EQ(bridge.otherBytes(), "") << c.name;  // a status read sends nothing but "?"
    }
}

TEST(ReadGrblTCP, SilentBridgeFailsAfterThreeTries) {
    GrblPeer bridge({GrblPeer::banner11(), "", 0});
    auto started = std::chrono::steady_clock::now();
    auto r = readGrblTCP(grblMachine(bridge.address()));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "GRBL durum raporu alınamadı (" + bridge.address() + ")");
    EXPECT_EQ(bridge.queries(), 3);
    EXPECT_GE(took, std::chrono::milliseconds(3500));
}

TEST(ReadGrblTCP, AddressAndConnectFailures) {
    auto empty = readGrblTCP(grblMachine("  "));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "cihaz adresi tanımlı değil");
    int dead = kelvora::peers::freePort();
    auto refused = readGrblTCP(grblMachine("127.0.0.1:" + std::to_string(dead)));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("127.0.0.1:" + std::to_string(dead)), std::string::npos);
}

// ---- Streaming ----

using namespace std::chrono_literals;
using kelvora::peers::FakeGrbl;

TEST(GrblCleanLine, CommentsAndBlanks) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"G1 X10 ; move (fast)", "G1 X10"},
        {"(header) G28", "G28"},
        {"; only a comment", ""},
        {"(only a comment)", ""},
        {"M117 (a(b)c) done", "M117  done"},
        {"G1 X1) Y2", "G1 X1) Y2"},  // a ")" outside a comment stays
        {"G1 (never closed", "G1"},
        {"\tG0 X0 Y0\r", "G0 X0 Y0"},
        {"G1 X1 (a;b) Y2", "G1 X1"},  // ";" ends the line before the parentheses are read
        {"M117 \xff ok", "M117 \xEF\xBF\xBD ok"},
        {"M117 (\xff) ok", "M117  ok"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(grblCleanLine(c.in), c.out) << c.in;
}

namespace {

MachineSetting grbl(const std::string& id, const std::string& baseUrl) {
    MachineSetting m;
    m.name = "Router";
    m.machineId = id;
    m.agentType = "grbl";
    m.baseUrl = baseUrl;
    return m;
}

std::string numberedLines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "G1 X" + std::to_string(i) + " F600\n";
    return text;
}

class GrblStreaming : public ::testing::Test {
protected:
    void SetUp() override {
        saved = grblTimings();
        grblTimings().wake = 300ms;
        grblTimings().perLine = 400ms;
        grblTimings().dial = 2s;
        ASSERT_TRUE(openLog(dir.path()));
    }
    void TearDown() override {
        closeLog();
        grblTimings() = saved;
    }
    std::string log() const {
        auto text = readFile(dir.file("run.log"));
        return text ? *text : "";
    }
    // Waits for the stream's task to end (it logs, then leaves the registry).
    bool ended(const std::string& id, std::chrono::milliseconds wait = 5s) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (grblStreamRunning(id)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    peers::TempDir dir;
    GrblTimings saved;
};

}  // namespace

TEST_F(GrblStreaming, FileStreamsLineByLineWithOneLineInFlight) {
    FakeGrbl fake({.replyDelay = 5ms, .reportBeforeOk = true});
    std::string file = "G21 ; mm\n(header) G28\n\n; only a comment\nG1 X10 ; move (fast)\nM117 (a(b)c) done\r\nM2";
    file += "\n; " + std::string(2048, 'p') + "\n";
    auto started = grblStartStream("job.nc", file, grbl("m-flow", fake.address()));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(*started, "job.nc GRBL akışı başladı (2 KB, beta)");
    ASSERT_TRUE(ended("m-flow"));
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{"G21", "G28", "G1 X10", "M117  done", "M2"}));
    EXPECT_EQ(fake.maxInFlight(), 1);
    EXPECT_EQ(fake.emptyLines(), 4);  // the wake-up's four line ends
    EXPECT_TRUE(contains(log(), "GRBL akışı (job.nc) tamamlandı: 5 satır")) << log();
    EXPECT_EQ(fake.connections(), 1);
}

TEST_F(GrblStreaming, FailingRepliesEndTheStream) {
    const std::string long7 = "G1 X7 Y7 Z7 F600 S1000 " + std::string(80, '0');
    struct Case {
        const char* reply;
    } cases[] = {{"error:20"}, {"ALARM:1"}};
    for (const auto& c : cases) {
        FakeGrbl fake({.replies = {{7, c.reply}}});
        std::string text;
        for (int i = 1; i <= 9; ++i) text += (i == 7 ? long7 : "G0 X" + std::to_string(i)) + "\n";
        const std::string id = std::string("m-fail-") + c.reply;
        ASSERT_TRUE(grblStartStream("f.nc", text, grbl(id, fake.address())));
        ASSERT_TRUE(ended(id));
        EXPECT_EQ(fake.lines().size(), 7u) << c.reply;  // nothing after the failing line
        EXPECT_TRUE(contains(
            log(), strfv("GRBL akışı (f.nc) durdu: 6 satır, GRBL %s (satır 7: %s)\n", {c.reply, long7.substr(0, 60)})))
            << log();
    }
}

TEST_F(GrblStreaming, LinesThatGetNoAnswer) {
    // A controller that never answers line 2, and a bridge that drops the connection after line 1.
    FakeGrbl silent({.bannerOnConnect = false, .replies = {{2, ""}}});
    auto conn = TcpConn::dial("127.0.0.1", silent.port(), 2s);
    ASSERT_TRUE(conn);
    GrblStreamOutcome out = grblStreamLines(*conn, "G0 X1\nG0 X2\nG0 X3\n", 200ms);
    EXPECT_EQ(out.sent, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message,
              "GRBL yanıtı alınamadı (satır 2): read tcp 127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout");

    FakeGrbl dropping({.bannerOnConnect = false, .closeAfterLine = true});
    auto conn2 = TcpConn::dial("127.0.0.1", dropping.port(), 2s);
    ASSERT_TRUE(conn2);
    out = grblStreamLines(*conn2, "G0 X1\nG0 X2\nG0 X3\n", 2s);
    EXPECT_EQ(out.sent, 1);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(startsWith(out.error->message, "GRBL yanıtı alınamadı (satır 2): ") ||
                startsWith(out.error->message, "write tcp"))
        << out.error->message;

    // A cancel before the first line sends nothing.
    FakeGrbl idle({.bannerOnConnect = false});
    auto conn3 = TcpConn::dial("127.0.0.1", idle.port(), 2s);
    ASSERT_TRUE(conn3);
    out = grblStreamLines(*conn3, "G0 X1\n", 2s, {.cancelled = [] { return true; }});
    EXPECT_EQ(out.sent, 0);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message, "akış iptal edildi");
    EXPECT_TRUE(idle.lines().empty());
}

TEST_F(GrblStreaming, TimeOnHoldDoesNotCountAgainstALine) {
    // The answer comes after three times the per-line time-out, while the controller is held.
    FakeGrbl fake({.bannerOnConnect = false, .replyDelay = 600ms});
    auto conn = TcpConn::dial("127.0.0.1", fake.port(), 2s);
    ASSERT_TRUE(conn);
    GrblStreamOutcome out = grblStreamLines(*conn, "G0 X1\n", 200ms, {.held = [] { return true; }});
    EXPECT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.sent, 1);
}

TEST_F(GrblStreaming, PauseResumeAndCancelFromCommands) {
    FakeGrbl fake({.replyDelay = 10ms});
    const MachineSetting m = grbl("m-ctl", fake.address());
    ASSERT_TRUE(grblStartStream("long.nc", numberedLines(400), m));
    ASSERT_TRUE(fake.waitLines(3, 3s));

    auto paused = grblRealtime("pause", m);
    ASSERT_TRUE(paused) << paused.error().message;
    EXPECT_EQ(*paused, "pause uygulandı (akış)");
    const size_t atPause = fake.lines().size();
    std::this_thread::sleep_for(grblTimings().perLine * 2);  // a hold longer than a line may take
    EXPECT_TRUE(grblStreamRunning("m-ctl"));
    EXPECT_EQ(busyWork(), "u.busyStream") << "an update must wait for a running stream, also on hold";
    EXPECT_LE(fake.lines().size(), atPause + 1);  // at most the line in flight went out

    EXPECT_EQ(grblRealtime("resume", m).value_or(""), "resume uygulandı (akış)");
    ASSERT_TRUE(fake.waitLines(atPause + 5, 3s));
    EXPECT_EQ(grblRealtime("cancel", m).value_or(""), "cancel uygulandı (akış)");
    ASSERT_TRUE(ended("m-ctl", 2s));
    for (int i = 0; i < 100 && !busyWork().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(busyWork(), "") << "the stream's mark ends with it";

    EXPECT_EQ(fake.realtime(), "!~\x18");
    EXPECT_EQ(fake.realtimeInsideLine(), 0);
    EXPECT_EQ(fake.connections(), 1);  // every byte went into the stream's connection
    EXPECT_EQ(fake.maxInFlight(), 1);
    EXPECT_LT(fake.lines().size(), 400u);
    const std::string text = log();
    EXPECT_TRUE(contains(text, "GRBL akışı (long.nc) durdu: ")) << text;
    EXPECT_TRUE(contains(text, " satır, akış iptal edildi\n")) << text;
}

TEST_F(GrblStreaming, CancelDuringAHoldEndsTheStreamAtOnce) {
    // A soft reset during a finished hold cuts no motion: the controller prints its banner and
    // never answers the line in flight.
    FakeGrbl fake({.replyDelay = 10ms});
    const MachineSetting m = grbl("m-hold-cancel", fake.address());
    grblTimings().perLine = 5s;
    ASSERT_TRUE(grblStartStream("held.nc", numberedLines(400), m));
    ASSERT_TRUE(fake.waitLines(3, 3s));
    ASSERT_TRUE(grblRealtime("pause", m));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(grblRealtime("cancel", m));
    EXPECT_TRUE(ended("m-hold-cancel", 1500ms));
    EXPECT_TRUE(contains(log(), " satır, akış iptal edildi\n")) << log();
}

TEST_F(GrblStreaming, OneStreamPerMachine) {
    FakeGrbl fake({.replyDelay = 20ms});
    const MachineSetting m = grbl("m-one", fake.address());
    ASSERT_TRUE(grblStartStream("a.nc", numberedLines(400), m));
    auto second = grblStartStream("b.nc", "G0 X0\n", m);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "bu makinede zaten bir akış sürüyor");
    ASSERT_TRUE(grblRealtime("cancel", m));
    ASSERT_TRUE(ended("m-one"));
    auto again = grblStartStream("b.nc", "G0 X0\n", m);
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(ended("m-one"));
    EXPECT_TRUE(contains(log(), "GRBL akışı (b.nc) tamamlandı: 1 satır")) << log();

    // An empty file and one of comments only stream nothing and end at once.
    ASSERT_TRUE(grblStartStream("empty.nc", "", m));
    ASSERT_TRUE(ended("m-one"));
    ASSERT_TRUE(grblStartStream("notes.nc", "; a\n(b)\n\n", m));
    ASSERT_TRUE(ended("m-one"));
    EXPECT_TRUE(contains(log(), "GRBL akışı (empty.nc) tamamlandı: 0 satır")) << log();
    EXPECT_TRUE(contains(log(), "GRBL akışı (notes.nc) tamamlandı: 0 satır")) << log();
}

TEST_F(GrblStreaming, TheWakeUpsRepliesAreAllDrained) {
    // The controller takes a moment per line: the banner is there at once, the four "ok" of the
    // wake-up come later. Not one of them may acknowledge a line of the file.
    FakeGrbl fake({.replyDelay = 100ms, .replies = {{2, "error:20"}}});
    ASSERT_TRUE(grblStartStream("w.nc", "G0 X0\nG0 X1\nG0 X2\n", grbl("m-wake", fake.address())));
    ASSERT_TRUE(ended("m-wake"));
    EXPECT_TRUE(contains(log(), "GRBL akışı (w.nc) durdu: 1 satır, GRBL error:20 (satır 2: G0 X1)")) << log();
}

TEST_F(GrblStreaming, RealtimeWithoutAStream) {
    FakeGrbl fake({});
    EXPECT_EQ(grblRealtime("pause", grbl("m-rt", fake.address())).value_or(""), "pause uygulandı");
    // An http address cannot stream, but a real-time byte goes to the host and port inside it.
    const std::string http = "http://" + fake.address() + "/api";
    EXPECT_EQ(grblRealtime("cancel", grbl("m-rt", http)).value_or(""), "cancel uygulandı");
    ASSERT_TRUE(fake.waitRealtime(2, 2s));
    std::string bytes = fake.realtime();  // two connections: their order at the fake is not fixed
    std::sort(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes, "\x18!");
    EXPECT_EQ(fake.connections(), 2);

    auto refused = grblStartStream("a.nc", "G0\n", grbl("m-rt", http));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "GRBL akışı yalnız TCP/telnet adresiyle çalışır (http köprüsü desteklenmez)");
    auto unknown = grblRealtime("start", grbl("m-rt", fake.address()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "GRBL için start desteklenmiyor");
    EXPECT_EQ(fake.connections(), 2);  // refused before any connection

    auto noHost = grblRealtime("pause", grbl("m-rt", ""));
    ASSERT_FALSE(noHost);
    EXPECT_EQ(noHost.error().message, "cihaz adresi tanımlı değil");
    const int closed = peers::freePort();
    auto down = grblRealtime("pause", grbl("m-rt", "127.0.0.1:" + std::to_string(closed)));
    ASSERT_FALSE(down);
    EXPECT_TRUE(startsWith(down.error().message, "dial tcp 127.0.0.1:" + std::to_string(closed) + ": "))
        << down.error().message;
    EXPECT_FALSE(grblStreamRunning("m-rt"));
}
