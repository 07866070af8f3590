#include <gtest/gtest.h>

#include "base/busy.h"

#include <algorithm>
#include <thread>

#include "base/fileutil.h"
#include "base/strings.h"
#include "devices/grbl_stream.h"
#include "platform/log.h"
#include "tests/peers/fake_grbl.h"
#include "tests/peers/peers.h"

using namespace kelvora;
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
        EXPECT_TRUE(contains(log(), strfv("GRBL akışı (f.nc) durdu: 6 satır, GRBL %s (satır 7: %s)\n",
                                          {c.reply, long7.substr(0, 60)})))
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
