#include "devices/grbl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/busy.h"
#include "base/clock.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "devices/readers.h"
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
        // Parentheses first, as GRBL reads a line: a ";" inside them is part of the comment.
        {"G1 X1 (a;b) Y2", "G1 X1  Y2"},
        {"G1 X10 (tool; 6 mm) Y10", "G1 X10  Y10"},
        {"G1 X1 ; a (b) Y2", "G1 X1"},
        {"(a) ; b", ""},
        {"(;)G0 X1", "G0 X1"},
        // Program delimiters: GRBL refuses them (error:1), so a line of only "%" is not sent.
        {"%", ""},
        {" %\r", ""},
        {"% (program start)", ""},
        {"%G0 X1", "%G0 X1"},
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

std::string withoutQueries(std::string realtime) {
    realtime.erase(std::remove(realtime.begin(), realtime.end(), '?'), realtime.end());
    return realtime;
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
        grblTimings().wake = 2s;  // the wake-up ends early, once GRBL has answered its four line ends
        grblTimings().perLine = 400ms;
        grblTimings().keepAlive = 100ms;  // well inside the line's limit, as 5 s is inside 300 s
        grblTimings().dial = 2s;
        // A byte that takes effect ends the wait at once; a loaded machine may take seconds to show
        // it. Tests of a byte that shows nothing shorten the window themselves.
        grblTimings().applied = 10s;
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
    // The dwell after the last line is answered once the planner is empty.
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{"G21", "G28", "G1 X10", "M117  done", "M2", "G4 P0.01"}));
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
    // A controller that never answers line 2 (within a limit shorter than the keep-alive interval,
    // so no status query speaks for it), and a bridge that drops the connection after line 1.
    grblTimings().keepAlive = std::chrono::hours(1);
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
    ASSERT_TRUE(ended("m-ctl"));
    for (int i = 0; i < 100 && !busyWork().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(busyWork(), "") << "the stream's mark ends with it";

    // The pause, resume and cancel bytes in order; the status queries of a late answer beside them.
    EXPECT_EQ(withoutQueries(fake.realtime()), "!~\x18");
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
    // A line's limit far beyond the wait below: a stream that waited for the line's answer fails it.
    grblTimings().perLine = 120s;
    ASSERT_TRUE(grblStartStream("held.nc", numberedLines(400), m));
    ASSERT_TRUE(fake.waitLines(3, 3s));
    ASSERT_TRUE(grblRealtime("pause", m));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(grblRealtime("cancel", m));
    EXPECT_TRUE(ended("m-hold-cancel", 20s));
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
    // A file under 1 KiB is given in bytes, not as "0 KB".
    EXPECT_EQ(*again, "b.nc GRBL akışı başladı (6 B, beta)");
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
    // The cancel's connection may be the bridge's first client again, and the reset that opening the
    // port brings can show before its byte is read: wait for both bytes, not for the pause's "?".
    ASSERT_TRUE(fake.waitCommands(2, 10s));
    // Two connections: their order at the fake is not fixed; the pause's "?" asks for its hold.
    std::string bytes = withoutQueries(fake.realtime());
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

namespace {

// Waits in real time (at most `wait`) until the text is in the run log.
bool logged(const std::function<std::string()>& log, const std::string& text, std::chrono::milliseconds wait = 5s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!contains(log(), text)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

TEST_F(GrblStreaming, AResetTheAgentDidNotSendEndsTheStream) {
    // Moves of an hour fill the planner: the 16th line waits for room, as on a real job.
    enum class Reset { HoldThenButton, Reboot, ButtonWhileMoving };
    struct Case {
        const char* name;
        Reset reset;
        const char* failure;
    } cases[] = {
        // GRBL answers "ok" for the line the reset cut short, then prints its banner: that "ok"
        // must not release the next line.
        {"reset button during a hold", Reset::HoldThenButton,
         "durdu: 15 satır, GRBL denetleyicisi sıfırlandı (satır 16): akış durduruldu"},
        // A reboot answers nothing: the banner alone ends the stream, without waiting out the line.
        {"board reboots", Reset::Reboot, "durdu: 15 satır, GRBL denetleyicisi sıfırlandı (satır 16): akış durduruldu"},
        // A reset while the machine moves reports ALARM:3 first.
        {"reset button while moving", Reset::ButtonWhileMoving,
         "durdu: 15 satır, GRBL ALARM:3 (satır 16: G1 X16 F600)"},
    };
    grblTimings().perLine = 30s;
    for (const auto& c : cases) {
        FakeGrbl fake({.bannerOnConnect = false, .moveTime = std::chrono::hours(1)});
        const std::string id = std::string("m-reset-") + c.name;
        ASSERT_TRUE(grblStartStream("r.nc", numberedLines(40), grbl(id, fake.address())));
        ASSERT_TRUE(fake.waitLines(16, 5s)) << c.name;
        switch (c.reset) {
            case Reset::HoldThenButton:
                fake.press('!');
                std::this_thread::sleep_for(400ms);  // the operator looks, then presses reset
                fake.press('\x18');
                break;
            case Reset::Reboot:
                fake.reboot();
                break;
            case Reset::ButtonWhileMoving:
                fake.press('\x18');
                break;
        }
        ASSERT_TRUE(ended(id)) << c.name;
        EXPECT_TRUE(contains(log(), std::string("GRBL akışı (r.nc) ") + c.failure)) << c.name << "\n" << log();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(fake.lines().size(), 16u) << c.name << ": nothing may follow the reset";
    }
}

TEST_F(GrblStreaming, AFullPlannerIsNoDeadController) {
    ManualClock clock;
    grblTimings().clock = &clock;
    grblTimings().perLine = 300s;
    grblTimings().keepAlive = 5s;
    FakeGrbl fake({.bannerOnConnect = false, .moveTime = std::chrono::hours(1)});
    const MachineSetting m = grbl("m-planner", fake.address());
    ASSERT_TRUE(grblStartStream("long.nc", numberedLines(20), m));
    ASSERT_TRUE(fake.waitLines(16, 5s));  // 15 moves in the planner, the 16th waits for room
    auto queries = [&] {
        const std::string bytes = fake.realtime();
        return std::count(bytes.begin(), bytes.end(), '?');
    };
    auto settle = [] { std::this_thread::sleep_for(300ms); };

    clock.advance(4s);
    settle();
    EXPECT_EQ(queries(), 0) << "no status query before the keep-alive interval";
    clock.advance(1s);
    ASSERT_TRUE(fake.waitRealtime(1, 3s));
    EXPECT_EQ(fake.realtime(), "?");
    // Each report starts the wait again: far past the first line's limit the stream still runs.
    for (int i = 0; i < 4; ++i) {
        clock.advance(200s);
        ASSERT_TRUE(fake.waitRealtime(2 + i, 3s)) << i;
        settle();
        EXPECT_TRUE(grblStreamRunning("m-planner")) << "after " << (i + 1) * 200 << " s more";
    }
    EXPECT_EQ(fake.lines().size(), 16u);

    // A controller that answers neither the line nor "?" ends the stream at the limit.
    fake.powerOff();
    clock.advance(299s);
    settle();
    EXPECT_TRUE(grblStreamRunning("m-planner"));
    clock.advance(2s);
    ASSERT_TRUE(ended("m-planner"));
    EXPECT_TRUE(contains(log(), "GRBL akışı (long.nc) durdu: 15 satır, GRBL yanıtı alınamadı (satır 16): ")) << log();
    EXPECT_EQ(fake.maxInFlight(), 1);
}

TEST_F(GrblStreaming, TheJobEndsWithItsMotion) {
    FakeGrbl fake({.bannerOnConnect = false, .moveTime = 300ms});
    ASSERT_TRUE(grblStartStream("cut.nc", numberedLines(5), grbl("m-end", fake.address())));
    ASSERT_TRUE(logged([&] { return log(); }, "GRBL akışı (cut.nc) tamamlandı: 5 satır")) << log();
    // At the moment the end is told, every move has ended.
    EXPECT_EQ(fake.movesDone(), 5);
    EXPECT_FALSE(fake.moving());
    EXPECT_EQ(fake.lines().back(), "G4 P0.01");
    ASSERT_TRUE(ended("m-end"));

    // A job that the controller cuts off while its last moves run is no finished job.
    FakeGrbl cut({.bannerOnConnect = false, .moveTime = 1s});
    ASSERT_TRUE(grblStartStream("cut2.nc", numberedLines(3), grbl("m-end2", cut.address())));
    ASSERT_TRUE(cut.waitLines(4, 5s));  // the three moves and the dwell
    cut.press('\x18');
    ASSERT_TRUE(ended("m-end2"));
    EXPECT_TRUE(contains(log(), "GRBL akışı (cut2.nc) durdu: 3 satır, GRBL ALARM:3 (satır 4: G4 P0.01)")) << log();
}

TEST_F(GrblStreaming, LinesAreCleanedAsGrblReadsThem) {
    FakeGrbl fake({});
    const std::string file = "%\nG21\nG1 X10 (tool; 6 mm) Y10 F600\n%\n";
    ASSERT_TRUE(grblStartStream("p.nc", file, grbl("m-clean", fake.address())));
    ASSERT_TRUE(ended("m-clean"));
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{"G21", "G1 X10  Y10 F600", "G4 P0.01"}));
    EXPECT_TRUE(contains(log(), "GRBL akışı (p.nc) tamamlandı: 2 satır")) << log();
}

TEST_F(GrblStreaming, AOneClientBridgeIsReadThroughTheStream) {
    FakeGrbl fake({.bannerOnConnect = false, .moveTime = std::chrono::hours(1), .oneClient = true});
    const MachineSetting m = grbl("m-one-client", fake.address());
    ASSERT_TRUE(grblStartStream("j.nc", numberedLines(30), m));
    ASSERT_TRUE(fake.waitLines(16, 5s));
    auto r = readGrblTCP(m);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->State, "printing");
    EXPECT_EQ(r->Message, "GRBL Run");
    MachineState viaDispatch = readMachine(m);
    EXPECT_TRUE(viaDispatch.OK) << viaDispatch.Reason;
    EXPECT_EQ(viaDispatch.State, "printing");
    EXPECT_EQ(fake.refused(), 0);
    EXPECT_EQ(fake.connections(), 1);
    EXPECT_EQ(fake.realtimeInsideLine(), 0);
    EXPECT_EQ(fake.lines().size(), 16u) << "a reading sends no line";

    // Once the stream has ended the reader takes the bridge itself.
    ASSERT_TRUE(grblRealtime("cancel", m));
    ASSERT_TRUE(ended("m-one-client"));
    ASSERT_TRUE(fake.waitNoClients(2s));  // the bridge has seen the stream's client leave
    auto after = readGrblTCP(m);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->State, "error");  // the cancel cut a motion: ALARM:3
    EXPECT_EQ(after->Message, "GRBL Alarm · iş yarıda kaldı (satır 16): akış iptal edildi");
    EXPECT_EQ(fake.refused(), 0);
}

TEST_F(GrblStreaming, AnAlarmTheStreamSawIsTheReading) {
    auto fake = std::make_unique<FakeGrbl>(FakeGrbl::Script{.bannerOnConnect = false, .replies = {{3, "ALARM:2"}}});
    const MachineSetting m = grbl("m-alarm", fake->address());
    ASSERT_TRUE(grblStartStream("a.nc", numberedLines(6), m));
    ASSERT_TRUE(ended("m-alarm"));
    EXPECT_TRUE(contains(log(), "GRBL akışı (a.nc) durdu: 2 satır, GRBL ALARM:2 (satır 3: G1 X3 F600)")) << log();

    // After a soft limit GRBL answers no "?" until it is reset.
    auto silent = readGrblTCP(m);
    ASSERT_TRUE(silent) << silent.error().message;
    EXPECT_TRUE(silent->OK);
    EXPECT_EQ(silent->State, "error");
    EXPECT_EQ(silent->Message,
              "GRBL ALARM:2 (Soft limit) · iş yarıda kaldı (satır 3): GRBL ALARM:2 (satır 3: G1 X3 F600)");

    // Reset, it answers again (still locked in its alarm): its report is the reading.
    fake->press('\x18');
    auto answered = readGrblTCP(m);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->State, "error");
    EXPECT_EQ(answered->Message, "GRBL Alarm · iş yarıda kaldı (satır 3): GRBL ALARM:2 (satır 3: G1 X3 F600)");

    // From then on a failed read is a failed read again.
    const std::string address = fake->address();
    fake.reset();
    auto gone = readGrblTCP(m);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(startsWith(gone.error().message, "dial tcp " + address + ": ")) << gone.error().message;
}

TEST_F(GrblStreaming, NothingButRealtimeBytesFollowACancelsReset) {
    // Lines with long comments take a while to clean, so a cancel can come while the stream cleans
    // its next line: that line must not reach a controller that the reset has made new (it would
    // run it, in its reset modes, after the service's cancel).
    const std::string comment(1 << 20, 'c');
    std::string file;
    for (int i = 1; i <= 6; ++i) file += "G1 X" + std::to_string(i) + " F600 (" + comment + ")\n";
    // How long one such line takes to clean here: the cancels land at points inside that time.
    const auto cleanStart = std::chrono::steady_clock::now();
    EXPECT_EQ(grblCleanLine("G1 X1 F600 (" + comment + ")"), "G1 X1 F600");
    const auto cleaning = std::chrono::steady_clock::now() - cleanStart;
    for (int round = 0; round < 5; ++round) {
        // Moves that never end: the stream waits for the job's motion after its last line, so the
        // cancel comes into a running stream however long this machine takes to clean a line.
        FakeGrbl fake({.bannerOnConnect = false, .moveTime = std::chrono::hours(1)});
        const std::string id = "m-after-reset-" + std::to_string(round);
        const MachineSetting m = grbl(id, fake.address());
        ASSERT_TRUE(grblStartStream("c.nc", file, m));
        // Line 2 is answered: the stream reads that answer, then cleans line 3.
        ASSERT_TRUE(fake.waitAnswered(2, 20s)) << round;
        std::this_thread::sleep_for(cleaning * (2 + round) / 8);
        auto cancelled = grblRealtime("cancel", m);
        ASSERT_TRUE(cancelled) << cancelled.error().message;
        EXPECT_EQ(*cancelled, "cancel uygulandı (akış)");
        ASSERT_TRUE(ended(id, 20s)) << round;
        EXPECT_EQ(fake.linesAfterReset(), 0) << "round " << round << ": " << fake.lines().back();
    }
    EXPECT_TRUE(contains(log(), " satır, akış iptal edildi\n")) << log();
}

TEST_F(GrblStreaming, AnotherMachinesHangingDialHoldsNothing) {
    // Machine A streams and reports before every "ok"; machine B's start hangs in its dial, for
    // longer than a loaded machine takes for A's part: B's dial ends when the test lets it go.
    grblTimings().dial = 300s;
    FakeGrbl fakeA({.bannerOnConnect = false, .replyDelay = 2ms, .reportBeforeOk = true});
    const MachineSetting a = grbl("m-dial-a", fakeA.address());
    ASSERT_TRUE(grblStartStream("a.nc", numberedLines(100000), a));
    ASSERT_TRUE(fakeA.waitLines(3, 5s));
    peers::HangingDial hanging;
    const MachineSetting b = grbl("m-dial-b", hanging.address());
    auto startB = std::async(std::launch::async, [&] { return grblStartStream("b.nc", "G0 X1\n", b); });

    const size_t before = fakeA.lines().size();
    EXPECT_TRUE(fakeA.waitLines(before + 5, 10s)) << "A's stream waits for B's dial";
    EXPECT_TRUE(fakeA.waitLines(before + 25, 10s)) << "A's stream waits for B's dial";
    auto reading = readGrblTCP(a);  // through A's stream
    EXPECT_TRUE(reading) << reading.error().message;
    auto twice = grblStartStream("b2.nc", "G0 X1\n", b);  // B's place is taken while it dials
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "bu makinede zaten bir akış sürüyor");
    auto cancelled = grblRealtime("cancel", a);
    EXPECT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_TRUE(ended("m-dial-a", 10s));
    EXPECT_EQ(startB.wait_for(0s), std::future_status::timeout) << "B's dial had ended before A was done";

    hanging.close();  // the dial's next try is refused (SYN retries back off: one may be a minute away)
    ASSERT_EQ(startB.wait_for(240s), std::future_status::ready);
    auto resultB = startB.get();
    ASSERT_FALSE(resultB);
    EXPECT_TRUE(startsWith(resultB.error().message, "dial tcp " + hanging.address() + ": ")) << resultB.error().message;
    EXPECT_FALSE(grblStreamRunning("m-dial-b"));
    auto again = grblStartStream("b.nc", "G0 X1\n", b);  // the failed dial gave the place back
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message, "bu makinede zaten bir akış sürüyor");
}

namespace {

// A bridge that takes the connection and never answers, as one whose board is still starting: a
// loopback listener that never accepts (the kernel completes the handshake into its queue).
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace

// A start that dials a bridge which does not answer, or wakes a controller that says nothing, is
// a stream on its way: a cancel ends it unstarted and says so, and nothing of the job goes out.
TEST_F(GrblStreaming, ACancelEndsAStartThatDialsOrWakes) {
    grblTimings().dial = 120s;
    grblTimings().wake = 120s;
    peers::HangingDial hanging;
    SilentListener silent;
    // Ended by a cancel of the machine, or by the agent's quit, which ends every stream.
    struct Case {
        std::string address;
        bool quit;
    } cases[] = {{hanging.address(), false}, {silent.address(), false}, {hanging.address(), true}, {silent.address(), true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + (c.quit ? " quit" : " cancel"));
        const std::string id = "m-on-its-way-" + std::to_string(++round);
        const MachineSetting m = grbl(id, c.address);
        auto start = std::async(std::launch::async, [&] { return grblStartStream("a.nc", numberedLines(3), m); });
        bool reserved = false;
        for (int i = 0; i < 18000 && !(reserved = grblStreamRunning(id)); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(reserved) << "the start is not a stream on its way while it dials";
        Result<std::string> cancelled = fail("");
        if (c.quit) {
            auto ended = grblEndStreams();
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].first, id);
            cancelled = std::move(ended[0].second);
        } else {
            cancelled = grblRealtime("cancel", m);
        }
        ASSERT_TRUE(cancelled) << cancelled.error().message;
        EXPECT_EQ(*cancelled, "cancel uygulandı (akış başlamadan durduruldu)");
        ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
        auto result = start.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, kStartTakenBack);
        EXPECT_FALSE(grblStreamRunning(id));
    }
    hanging.close();
}

TEST_F(GrblStreaming, ACutJobSaysSoUntilTheNextJobStarts) {
    enum class Cut { None, ErrorLine, ResetButton, Cancel };
    struct Case {
        const char* name;
        FakeGrbl::Script script;
        Cut cut;
        const char* message;  // the reading's message after the stream, up to a line number that varies
    } cases[] = {
        {"finished", {.bannerOnConnect = false}, Cut::None, "GRBL Idle"},
        {"error line",
         {.bannerOnConnect = false, .replies = {{3, "error:20"}}},
         Cut::ErrorLine,
         "GRBL Idle · iş yarıda kaldı (satır 3): GRBL error:20 (satır 3: G1 X3 F600)"},
        {"reset button while moving",
         {.bannerOnConnect = false, .moveTime = std::chrono::hours(1)},
         Cut::ResetButton,
         "GRBL Alarm · iş yarıda kaldı (satır 16): GRBL ALARM:3 (satır 16: G1 X16 F600)"},
        {"cancel", {.bannerOnConnect = false, .replyDelay = 10ms}, Cut::Cancel, "GRBL Idle · iş yarıda kaldı (satır "},
    };
    for (const auto& c : cases) {
        FakeGrbl fake(c.script);
        const std::string id = std::string("m-cut-") + c.name;
        const MachineSetting m = grbl(id, fake.address());
        ASSERT_TRUE(grblStartStream("j.nc", numberedLines(c.cut == Cut::None ? 5 : 400), m)) << c.name;
        if (c.cut == Cut::ResetButton) {
            ASSERT_TRUE(fake.waitLines(16, 5s)) << c.name;
            fake.press('\x18');
        } else if (c.cut == Cut::Cancel) {
            ASSERT_TRUE(fake.waitLines(5, 5s)) << c.name;
            ASSERT_TRUE(grblRealtime("cancel", m)) << c.name;
        }
        ASSERT_TRUE(ended(id)) << c.name;
        for (int i = 0; i < 2; ++i) {  // it stays, reading after reading
            auto r = readGrblTCP(m);
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_TRUE(startsWith(r->Message, c.message)) << c.name << ": " << r->Message;
            if (c.cut == Cut::Cancel) {
                EXPECT_TRUE(endsWith(r->Message, "): akış iptal edildi")) << r->Message;
            }
        }
        // The next job starts: the last one's end is no longer the machine's news.
        if (c.cut == Cut::ResetButton) {
            ASSERT_TRUE(grblRealtime("cancel", m)) << c.name;  // a reset, and "$X" below, end its alarm
        }
        ASSERT_TRUE(grblStartStream("next.nc", "$X\nG21\n", m)) << c.name;
        ASSERT_TRUE(ended(id)) << c.name;
        auto next = readGrblTCP(m);
        ASSERT_TRUE(next) << c.name << ": " << next.error().message;
        EXPECT_EQ(next->Message, "GRBL Idle") << c.name;
    }
}

TEST_F(GrblStreaming, ABusyBridgeStartsNothingAndAppliesNothing) {
    const std::string closed = "GRBL köprüsü bağlantıyı kapattı (başka bir istemci bağlı olabilir)";
    // Neither a start nor a real-time byte of the machine counts as done.
    auto nothingApplies = [&](const MachineSetting& m, const std::function<std::string(const std::string&)>& refusal) {
        auto started = grblStartStream("busy.nc", numberedLines(10), m);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, closed);
        EXPECT_FALSE(grblStreamRunning(m.machineId));
        for (const char* verb : {"pause", "resume", "cancel"}) {
            auto r = grblRealtime(verb, m);
            ASSERT_FALSE(r) << verb << ": " << *r;
            EXPECT_EQ(r.error().message, refusal(verb));
        }
    };
    {
        // An operator's sender holds a one-client bridge: the agent is accepted and closed at once.
        FakeGrbl fake({.oneClient = true});
        auto sender = TcpConn::dial("127.0.0.1", fake.port(), 2s);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(sender->writeAll("?", deadlineIn(2s)));
        auto report = sender->readLine(deadlineIn(2s));
        while (report && !startsWith(*report, "<")) report = sender->readLine(deadlineIn(2s));
        ASSERT_TRUE(report);  // the bridge is the sender's
        const MachineSetting m = grbl("m-busy", fake.address());
        nothingApplies(m, [&](const std::string&) { return closed; });
        EXPECT_EQ(fake.refused(), 4);
        EXPECT_EQ(fake.realtime(), "?");  // the sender's own
        EXPECT_TRUE(fake.lines().empty());

        // Once the sender has gone, the bridge is the agent's.
        sender->close();
        ASSERT_TRUE(fake.waitNoClients(2s));
        auto again = grblStartStream("busy.nc", numberedLines(10), m);
        ASSERT_TRUE(again) << again.error().message;
        ASSERT_TRUE(ended("m-busy"));
        EXPECT_TRUE(contains(log(), "GRBL akışı (busy.nc) tamamlandı: 10 satır")) << log();
    }
    {
        // A shared bridge whose board is off accepts and says nothing.
        grblTimings().wake = 300ms;
        grblTimings().applied = 300ms;
        FakeGrbl fake({.bannerOnConnect = false});
        fake.powerOff();
        nothingApplies(grbl("m-off", fake.address()),
                       [](const std::string& verb) { return verb + " uygulanmadı (GRBL: yanıt yok)"; });
    }
    {
        // A controller in an alarm holds nothing and starts nothing; a reset is a reset.
        grblTimings().applied = 2s;
        FakeGrbl fake({.bannerOnConnect = false, .replies = {{1, "ALARM:4"}}});
        auto probe = TcpConn::dial("127.0.0.1", fake.port(), 2s);
        ASSERT_TRUE(probe);
        ASSERT_TRUE(probe->writeAll("G38.2 Z-10 F100\n", deadlineIn(2s)));
        auto line = probe->readLine(deadlineIn(2s));
        ASSERT_TRUE(line);
        EXPECT_EQ(trimSpace(*line), "ALARM:4");
        const MachineSetting m = grbl("m-alarmed", fake.address());
        for (const char* verb : {"pause", "resume"}) {
            auto r = grblRealtime(verb, m);
            ASSERT_FALSE(r) << verb << ": " << *r;
            EXPECT_EQ(r.error().message, std::string(verb) + " uygulanmadı (GRBL: Alarm)");
        }
        grblTimings().applied = 10s;
        EXPECT_EQ(grblRealtime("cancel", m).value_or(""), "cancel uygulandı");
    }
}

TEST_F(GrblStreaming, ARealtimeByteIntoAStreamCountsOnceGrblShowsIt) {
    FakeGrbl fake({.bannerOnConnect = false, .moveTime = std::chrono::hours(1)});
    const MachineSetting m = grbl("m-shown", fake.address());
    ASSERT_TRUE(grblStartStream("s.nc", numberedLines(40), m));
    ASSERT_TRUE(fake.waitLines(16, 5s));                                           // a full planner: the machine moves
    EXPECT_EQ(grblRealtime("pause", m).value_or(""), "pause uygulandı (akış)");    // "Hold:0"
    EXPECT_EQ(grblRealtime("resume", m).value_or(""), "resume uygulandı (akış)");  // "Run"

    // The board loses power behind its bridge: nothing it was sent shows.
    grblTimings().applied = 500ms;
    fake.powerOff();
    for (const char* verb : {"pause", "cancel"}) {
        auto r = grblRealtime(verb, m);
        ASSERT_FALSE(r) << verb << ": " << *r;
        EXPECT_EQ(r.error().message, std::string(verb) + " uygulanmadı (GRBL: yanıt yok)");
    }
    ASSERT_TRUE(ended("m-shown"));
}

namespace {

// An operator's sender on a connection of its own fills the planner with long moves (the agent
// then has no stream of its own to the machine).
void fillPlanner(TcpConn& sender) {
    for (int i = 1; i <= 15; ++i) {
        ASSERT_TRUE(sender.writeAll("G1 X" + std::to_string(i) + "\n", deadlineIn(2s)));
        auto ok = sender.readLine(deadlineIn(5s));
        ASSERT_TRUE(ok) << i;
        ASSERT_EQ(trimSpace(*ok), "ok") << i;
    }
}

// Puts the fake's controller into ALARM (a failed probe: its line 1 answers "ALARM:4"), which
// shows no hold and resumes nothing.
void alarmByProbe(FakeGrbl& fake, std::optional<TcpConn>& sender) {
    sender = TcpConn::dial("127.0.0.1", fake.port(), 2s).value();
    ASSERT_TRUE(sender->writeAll("G38.2 Z-10 F100\n", deadlineIn(2s)));
    auto line = sender->readLine(deadlineIn(5s));
    ASSERT_TRUE(line);
    ASSERT_EQ(trimSpace(*line), "ALARM:4");
}

}  // namespace

TEST_F(GrblStreaming, StatusQueriesWhileAByteWaitsComeAtMostFiveASecond) {
    // GRBL shows no hold in its check mode or in an alarm: the pause waits out its window, asking
    // "?" as it waits, in a stream and on a connection of its own.
    grblTimings().keepAlive = std::chrono::hours(1);  // no status query of the stream's own
    grblTimings().applied = 1200ms;
    const auto window = grblTimings().applied;
    for (bool inStream : {true, false}) {
        SCOPED_TRACE(inStream ? "in a stream" : "on a connection of its own");
        FakeGrbl fake(
            {.bannerOnConnect = false,
             .replyDelay = inStream ? 20ms : 0ms,
             .replies = inStream ? std::map<int, std::string>{} : std::map<int, std::string>{{1, "ALARM:4"}}});
        const std::string id = inStream ? "m-rate-stream" : "m-rate-own";
        const MachineSetting m = grbl(id, fake.address());
        std::optional<TcpConn> sender;
        if (inStream) {
            // A dry run: "$C" first, then lines enough to outlast the wait.
            ASSERT_TRUE(grblStartStream("dry.nc", "$C\n" + numberedLines(5000), m));
            ASSERT_TRUE(fake.waitLines(3, 5s));
        } else {
            alarmByProbe(fake, sender);
        }
        const int before = fake.queries();
        auto paused = grblRealtime("pause", m);
        const int asked = fake.queries() - before;
        ASSERT_FALSE(paused) << *paused;
        EXPECT_EQ(paused.error().message,
                  inStream ? "pause uygulanmadı (GRBL: Check)" : "pause uygulanmadı (GRBL: Alarm)");
        // interface.md: a status report "at no more than 5Hz"; the first "?" goes out at once.
        EXPECT_GE(asked, 1);
        EXPECT_LE(asked, window / 200ms + 1) << "status queries in a wait of " << window.count() << " ms";
        if (inStream) {
            ASSERT_TRUE(grblRealtime("cancel", m));
            ASSERT_TRUE(ended(id));
        }
    }
}

TEST_F(GrblStreaming, AResumeDuringTheHoldsDecelerationWaitsForItsEnd) {
    // A hold in a cycle decelerates for a second ("Hold:1"); GRBL drops a cycle start meanwhile.
    grblTimings().wake = 10s;
    for (bool inStream : {true, false}) {
        SCOPED_TRACE(inStream ? "in a stream" : "on a connection of its own");
        FakeGrbl fake({.bannerOnConnect = false, .moveTime = std::chrono::hours(1), .holdDecel = 1s});
        const std::string id = inStream ? "m-decel-stream" : "m-decel-own";
        const MachineSetting m = grbl(id, fake.address());
        std::optional<TcpConn> sender;
        const std::string suffix = inStream ? " (akış)" : "";
        if (inStream) {
            ASSERT_TRUE(grblStartStream("d.nc", numberedLines(40), m));
            ASSERT_TRUE(fake.waitLines(16, 5s));  // the planner is full: the machine moves
        } else {
            sender = TcpConn::dial("127.0.0.1", fake.port(), 2s).value();
            fillPlanner(*sender);
        }
        EXPECT_EQ(grblRealtime("pause", m).value_or(""), "pause uygulandı" + suffix);  // "Hold:1" is a hold
        auto resumed = grblRealtime("resume", m);
        ASSERT_TRUE(resumed) << resumed.error().message;
        EXPECT_EQ(*resumed, "resume uygulandı" + suffix);
        EXPECT_EQ(withoutQueries(fake.realtime()), "!~") << "one cycle start, once the hold was complete";
        EXPECT_TRUE(fake.moving());
        if (inStream) {
            ASSERT_TRUE(grblRealtime("cancel", m));
            ASSERT_TRUE(ended(id));
        }
    }
}

TEST_F(GrblStreaming, AResumeWithoutAHoldSaysWhatGrblShows) {
    enum class Before { ResetDuringHold, ResetInMotion, Running, NeverHeld, Alarm };
    const struct {
        const char* name;
        Before before;
        const char* answer;
    } cases[] = {
        // The operator's reset ends the hold and the job; GRBL rests in Idle.
        {"reset during a hold", Before::ResetDuringHold, "resume uygulanmadı (GRBL: Idle)"},
        {"reset in motion", Before::ResetInMotion, "resume uygulanmadı (GRBL: Alarm)"},
        {"running stream", Before::Running, "resume uygulanmadı (GRBL: Run)"},
        {"idle, never held", Before::NeverHeld, "resume uygulanmadı (GRBL: Idle)"},
        {"alarm", Before::Alarm, "resume uygulanmadı (GRBL: Alarm)"},
    };
    grblTimings().applied = 3s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, std::string> replies;
        if (c.before == Before::Alarm) replies[1] = "ALARM:4";
        FakeGrbl fake({.bannerOnConnect = false, .replies = replies, .moveTime = std::chrono::hours(1)});
        const std::string id = std::string("m-noresume-") + c.name;
        const MachineSetting m = grbl(id, fake.address());
        std::optional<TcpConn> sender;
        if (c.before == Before::Alarm) {
            alarmByProbe(fake, sender);
        } else if (c.before != Before::NeverHeld) {
            ASSERT_TRUE(grblStartStream("n.nc", numberedLines(40), m));
            ASSERT_TRUE(fake.waitLines(16, 5s));
            if (c.before == Before::ResetDuringHold) {
                EXPECT_EQ(grblRealtime("pause", m).value_or(""), "pause uygulandı (akış)");
                fake.press('\x18');
                ASSERT_TRUE(ended(id));
            } else if (c.before == Before::ResetInMotion) {
                fake.press('\x18');
                ASSERT_TRUE(ended(id));
            }
        }
        const std::string bytesBefore = withoutQueries(fake.realtime());
        auto resumed = grblRealtime("resume", m);
        ASSERT_FALSE(resumed) << *resumed;
        EXPECT_EQ(resumed.error().message, c.answer);
        EXPECT_EQ(withoutQueries(fake.realtime()), bytesBefore) << "no cycle start where there is no hold to leave";
        if (c.before == Before::Running) {
            ASSERT_TRUE(grblRealtime("cancel", m));
            ASSERT_TRUE(ended(id));
        }
    }
}

// The fake against the firmware's own answers, byte by byte.
TEST(GrblFake, AnswersAsGrbl11Does) {
    auto dial = [](const FakeGrbl& f) {
        auto c = TcpConn::dial("127.0.0.1", f.port(), 2s);
        EXPECT_TRUE(c);
        return std::move(*c);
    };
    auto next = [](TcpConn& c, std::chrono::milliseconds wait = 2s) {
        auto l = c.readLine(deadlineIn(wait));
        return l ? trimSpace(*l) : std::string("<nothing>");
    };
    {
        // "%" is no word letter (error:1); the reset banner after a hold has the cut line's "ok" before it.
        FakeGrbl f({.bannerOnConnect = false, .moveTime = std::chrono::hours(1)});
        TcpConn c = dial(f);
        ASSERT_TRUE(c.writeAll("%\n", deadlineIn(1s)));
        EXPECT_EQ(next(c), "error:1");
        for (int i = 0; i < 15; ++i) {
            ASSERT_TRUE(c.writeAll("G1 X" + std::to_string(i) + "\n", deadlineIn(1s)));
            EXPECT_EQ(next(c), "ok") << i;
        }
        ASSERT_TRUE(c.writeAll("G1 X99\n", deadlineIn(1s)));
        EXPECT_EQ(next(c, 200ms), "<nothing>") << "a full planner holds the ok";
        ASSERT_TRUE(c.writeAll("!?", deadlineIn(1s)));
        EXPECT_EQ(next(c), "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0>");
        ASSERT_TRUE(c.writeAll("\x18", deadlineIn(1s)));
        EXPECT_EQ(next(c), "ok");
        EXPECT_EQ(next(c), "");
        EXPECT_EQ(next(c), "Grbl 1.1h ['$' for help]");
        ASSERT_TRUE(c.writeAll("?", deadlineIn(1s)));
        EXPECT_EQ(next(c), "<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    }
    {
        // A soft limit is critical: "?" goes unanswered until a reset, which leaves the alarm lock.
        FakeGrbl f({.bannerOnConnect = false, .replies = {{1, "ALARM:2"}}});
        TcpConn c = dial(f);
        ASSERT_TRUE(c.writeAll("G1 X500\n", deadlineIn(1s)));
        EXPECT_EQ(next(c), "ALARM:2");
        EXPECT_EQ(next(c), "[MSG:Reset to continue]");
        ASSERT_TRUE(c.writeAll("?", deadlineIn(1s)));
        EXPECT_EQ(next(c, 300ms), "<nothing>");
        ASSERT_TRUE(c.writeAll("\x18", deadlineIn(1s)));
        EXPECT_EQ(next(c), "ok");
        EXPECT_EQ(next(c), "");
        EXPECT_EQ(next(c), "Grbl 1.1h ['$' for help]");
        EXPECT_EQ(next(c), "[MSG:'$H'|'$X' to unlock]");
        ASSERT_TRUE(c.writeAll("?G0 X1\n", deadlineIn(1s)));
        EXPECT_EQ(next(c), "<Alarm|MPos:0.000,0.000,0.000|FS:0,0>");
        EXPECT_EQ(next(c), "error:9");
    }
    {
        // A hold in a cycle decelerates ("Hold:1") before it is complete ("Hold:0"); a cycle start
        // meanwhile is dropped, one after it runs the cycle again, and a reset during the
        // deceleration cuts a motion (ALARM:3).
        FakeGrbl f({.bannerOnConnect = false, .moveTime = std::chrono::hours(1), .holdDecel = 300ms});
        TcpConn c = dial(f);
        ASSERT_TRUE(c.writeAll("G1 X1\n", deadlineIn(1s)));
        EXPECT_EQ(next(c), "ok");
        ASSERT_TRUE(c.writeAll("?!~?", deadlineIn(1s)));
        EXPECT_EQ(next(c), "<Run|MPos:0.000,0.000,0.000|FS:0,0>");
        EXPECT_EQ(next(c), "<Hold:1|MPos:0.000,0.000,0.000|FS:0,0>");
        std::string report;
        for (int i = 0; i < 500 && report != "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0>"; ++i) {
            std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(c.writeAll("?", deadlineIn(1s)));
            report = next(c);
        }
        EXPECT_EQ(report, "<Hold:0|MPos:0.000,0.000,0.000|FS:0,0>");
        ASSERT_TRUE(c.writeAll("~?", deadlineIn(1s)));
        EXPECT_EQ(next(c), "<Run|MPos:0.000,0.000,0.000|FS:0,0>");
        ASSERT_TRUE(c.writeAll("!\x18", deadlineIn(1s)));
        EXPECT_EQ(next(c), "ALARM:3");
        EXPECT_EQ(next(c), "");
        EXPECT_EQ(next(c), "Grbl 1.1h ['$' for help]");
    }
    {
        // The check mode parses and answers lines and moves nothing; a feed hold is ignored in it,
        // and "$C" again leaves it with a soft reset.
        FakeGrbl f({.bannerOnConnect = false, .moveTime = std::chrono::hours(1)});
        TcpConn c = dial(f);
        ASSERT_TRUE(c.writeAll("$C\n", deadlineIn(1s)));
        EXPECT_EQ(next(c), "[MSG:Enabled]");
        EXPECT_EQ(next(c), "ok");
        ASSERT_TRUE(c.writeAll("G1 X5\nG4 P0.01\n", deadlineIn(1s)));
        EXPECT_EQ(next(c), "ok");
        EXPECT_EQ(next(c), "ok");
        EXPECT_FALSE(f.moving());
        ASSERT_TRUE(c.writeAll("!?", deadlineIn(1s)));
        EXPECT_EQ(next(c), "<Check|MPos:0.000,0.000,0.000|FS:0,0>");
        ASSERT_TRUE(c.writeAll("$C\n", deadlineIn(1s)));
        EXPECT_EQ(next(c), "[MSG:Disabled]");
        EXPECT_EQ(next(c), "ok");
        EXPECT_EQ(next(c), "");
        EXPECT_EQ(next(c), "Grbl 1.1h ['$' for help]");
        ASSERT_TRUE(c.writeAll("?", deadlineIn(1s)));
        EXPECT_EQ(next(c), "<Idle|MPos:0.000,0.000,0.000|FS:0,0>");
    }
    {
        // A one-client bridge turns the second client away.
        FakeGrbl f({.oneClient = true});
        TcpConn first = dial(f);
        EXPECT_EQ(next(first), "");
        EXPECT_EQ(next(first), "Grbl 1.1h ['$' for help]");
        TcpConn second = dial(f);
        EXPECT_EQ(next(second), "Port already in use");
        EXPECT_EQ(next(second), "<nothing>");
        EXPECT_EQ(f.refused(), 1);
    }
}
