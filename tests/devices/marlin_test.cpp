#include "devices/marlin.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
#include "i18n/i18n.h"
#include "platform/log.h"
#include "tests/peers/fake_marlin.h"
#include "tests/peers/peers.h"

using namespace kelvora;
using namespace std::chrono_literals;
using kelvora::peers::FakeMarlin;
using Lines = std::vector<std::string>;

TEST(MarlinAddress, Grammar) {
    struct Case {
        const char* in;
        const char* port;
        int baud;
        const char* error;
    } cases[] = {
        {"SERIAL://COM7", "COM7", 115200, nullptr},
        {"serial:COM7@1200", "COM7", 1200, nullptr},
        {"serial:COM7@3000000", "COM7", 3000000, nullptr},
        {"  serial:/dev/ttyACM0@250000 ", "dev/ttyACM0", 250000, nullptr},
        {"serial:ttyUSB0", "ttyUSB0", 115200, nullptr},
        {"Serial:name@with@9600", "name@with", 9600, nullptr},
        {"serial:COM7@1199", nullptr, 0, "geçersiz baud hızı"},
        {"serial:COM7@3000001", nullptr, 0, "geçersiz baud hızı"},
        {"serial:COM7@x", nullptr, 0, "geçersiz baud hızı"},
        {"serial:COM7@", nullptr, 0, "geçersiz baud hızı"},
        {"serial:@115200", nullptr, 0, "seri port adı yok"},
        {"serial:CO M7@115200", nullptr, 0, "seri port adı yok"},
        {"serial:COM\t7", nullptr, 0, "seri port adı yok"},
        {"serial://", nullptr, 0, "seri port adı yok"},
        {"COM7", nullptr, 0, "seri adres “serial:COM3@115200” biçiminde olmalı"},
        {"http://127.0.0.1", nullptr, 0, "seri adres “serial:COM3@115200” biçiminde olmalı"},
    };
    for (const auto& c : cases) {
        auto a = parseSerialAddr(c.in);
        if (c.error) {
            ASSERT_FALSE(a) << c.in;
            EXPECT_EQ(a.error().message, c.error) << c.in;
            continue;
        }
        ASSERT_TRUE(a) << c.in << ": " << a.error().message;
        EXPECT_EQ(a->port, c.port) << c.in;
        EXPECT_EQ(a->baud, c.baud) << c.in;
    }
}

TEST(MarlinReplies, TemperaturesAndCardProgress) {
    using O = std::optional<double>;
    struct T {
        const char* line;
        O nozzle, nozzleTarget, bed, bedTarget;
    } temps[] = {
        {"ok T:210.0 /210.0 B:60.1 /60.0 @:0 B@:0", 210, 210, 60.1, 60},
        {"T0:199.5/205 B: 21 / 0", 199.5, 205, 21, 0},
        {"ok T:-15.0 /0.0", -15, 0, {}, {}},
        {"ok B:60.0 /60.0", {}, {}, 60, 60},
        {"echo:busy: processing", {}, {}, {}, {}},
    };
    for (const auto& t : temps) {
        MarlinTemps got = parseM105(t.line);
        EXPECT_EQ(got.nozzle, t.nozzle) << t.line;
        EXPECT_EQ(got.nozzleTarget, t.nozzleTarget) << t.line;
        EXPECT_EQ(got.bed, t.bed) << t.line;
        EXPECT_EQ(got.bedTarget, t.bedTarget) << t.line;
    }
    struct P {
        const char* line;
        bool found;
        O percent;
    } sd[] = {
        {"SD printing byte 500/2000", true, 25},
        {"SD printing byte 1/3", true, 100.0 / 3},
        {"SD printing byte 0/0", true, {}},
        {"Not SD printing", false, {}},
    };
    for (const auto& p : sd) {
        MarlinSdProgress got = parseM27(p.line);
        EXPECT_EQ(got.found, p.found) << p.line;
        EXPECT_EQ(got.percent, p.percent) << p.line;
    }
}

TEST(MarlinReplies, ControlCode) {
    EXPECT_EQ(marlinCommandFor("pause", "").value(), Lines{"M25"});
    EXPECT_EQ(marlinCommandFor("resume", "").value(), Lines{"M24"});
    EXPECT_EQ(marlinCommandFor("cancel", "").value(), Lines{"M524"});
    EXPECT_EQ(marlinCommandFor("start", "Part.GCO").value(), (Lines{"M23 part.gco", "M24"}));
    EXPECT_EQ(marlinCommandFor("start", "").value(), (Lines{"M23 kelvora.gcode", "M24"}));
    EXPECT_EQ(marlinCommandFor("reboot", "").error().message, "Marlin için reboot desteklenmiyor");
}

namespace {

PrinterSetting marlinPrinter(const std::string& address) {
    PrinterSetting p;
    p.name = "Ender USB";
    p.printerId = "p-marlin";
    p.agentType = "marlin";
    p.baseUrl = address;
    return p;
}

class MarlinSerial : public ::testing::Test {
protected:
    void SetUp() override {
        saved = marlinTimings();
        MarlinTimings& t = marlinTimings();
        t.settle = 10ms;
        t.streamStart = 20ms;
        t.pausePoll = 10ms;
        t.readWait = 100ms;
        t.query = 10s;  // bounds that only a failing test reaches: the fakes answer at once
        t.control = 1s;
        t.handshake = 60s;  // the fakes answer M110; a test of a lost one drives the probe clock
        t.coolDown = 500ms;
        t.slice = 20ms;
        t.resendOk = 2s;
        t.errorTail = 1s;
        ASSERT_TRUE(openLog(dir.path()));
    }
    void TearDown() override {
        closeLog();
        marlinTimings() = saved;
    }
    std::string log() const {
        auto text = readFile(dir.file("run.log"));
        return text ? *text : "";
    }
    static bool streaming(const std::string& port) {
        marlinPort& rec = marlinState(port);
        std::lock_guard<std::mutex> lock(rec.mu);
        return rec.streaming;
    }
    static bool streamEnded(const std::string& port, std::chrono::milliseconds wait = 30s) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (streaming(port)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    static PrinterState reading(const PrinterSetting& p) {
        auto st = readMarlinSerial(p);
        EXPECT_TRUE(st) << st.error().message;
        return st ? *st : PrinterState{};
    }
    static std::string fileOf(int n, const std::string& word = "G1 X") {
        std::string file;
        for (int i = 1; i <= n; ++i) file += word + std::to_string(i) + "\n";
        return file;
    }
    static Lines linesOf(int n, const std::string& word = "G1 X") {
        Lines out;
        for (int i = 1; i <= n; ++i) out.push_back(word + std::to_string(i));
        return out;
    }
    // Reads until `ok` holds for a reading; false after `wait`.
    template <class F>
    static bool waitReading(const PrinterSetting& p, F&& ok, std::chrono::milliseconds wait = 10s) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            auto st = readMarlinSerial(p);
            if (st && ok(*st)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    static Lines lastThree(const Lines& got) { return got.size() < 3 ? got : Lines(got.end() - 3, got.end()); }
    peers::TempDir dir;
    MarlinTimings saved;
};

}  // namespace

TEST_F(MarlinSerial, StatusRead) {
    FakeMarlin fake({});
    auto st = readMarlinSerial(marlinPrinter(fake.address()));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "idle");
    EXPECT_EQ(st->NozzleTemp, 210);
    EXPECT_EQ(st->NozzleTarget, 210);
    EXPECT_EQ(st->BedTemp, 60.1);
    EXPECT_EQ(st->BedTarget, 60);
    EXPECT_FALSE(st->Progress);
    EXPECT_EQ(fake.lines(), (Lines{"M105", "M27"}));

    // The older form sends the temperatures before the "ok"; a card print gives its progress. The
    // port is opened again for each read, at any baud rate.
    fake.setScript({.m105 = "T:20.0 /0.0 B:21.5 /0.0 @:0 B@:0", .sdDone = 500, .sdSize = 2000});
    st = readMarlinSerial(marlinPrinter(fake.address(250000)));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->State, "printing");
    EXPECT_EQ(st->Progress, 25);
    EXPECT_EQ(st->NozzleTemp, 20);
    EXPECT_EQ(st->BedTemp, 21.5);

    // Through the reader table, for a printer and for a machine of the same type.
    fake.setScript({});
    PrinterState viaTable = readPrinter(marlinPrinter(fake.address()), defaultDeviceReaders(), lastPrinterStates());
    EXPECT_TRUE(viaTable.OK) << viaTable.Reason;
    EXPECT_EQ(viaTable.State, "idle");
    MachineSetting m;
    m.machineId = "m-marlin";
    m.agentType = "marlin";
    m.baseUrl = fake.address();
    MachineState ms = readMachine(m, defaultDeviceReaders());
    EXPECT_TRUE(ms.OK) << ms.Reason;
    EXPECT_EQ(ms.State, "idle");
}

TEST_F(MarlinSerial, StatusReadFailures) {
    {
        marlinTimings().query = 300ms;  // the silence this case waits out
        FakeMarlin fake({.silent = true});
        const auto t0 = std::chrono::steady_clock::now();
        auto st = readMarlinSerial(marlinPrinter(fake.address()));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "Marlin yanıt vermedi (M105)");
        EXPECT_GE(std::chrono::steady_clock::now() - t0, marlinTimings().query);
        EXPECT_EQ(fake.lines(), Lines{"M105"});
        marlinTimings().query = 10s;
    }
    {
        FakeMarlin fake({.halted = "Error:Printer halted. kill() called!"});
        auto st = readMarlinSerial(marlinPrinter(fake.address()));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "Marlin: Error:Printer halted. kill() called!");
    }
    {
        // The port is in use by another program.
        FakeMarlin fake({});
        auto other = openSerialPort(fake.path(), 115200);
        ASSERT_TRUE(other) << other.error().message;
        auto st = readMarlinSerial(marlinPrinter(fake.address()));
        ASSERT_FALSE(st);
        // Refused by the lock, or without CAP_SYS_ADMIN by the other program's exclusive mode.
        const std::string inUse = fake.path() + " açılamadı (başka program kullanıyor olabilir): ";
        EXPECT_TRUE(startsWith(st.error().message, inUse + "lock " + fake.path()) ||
                    st.error().message == inUse + "open " + fake.path() + ": " + std::strerror(EBUSY))
            << st.error().message;
        EXPECT_TRUE(fake.lines().empty());
    }
    // A port that is not there is not said to be in use.
    auto missing = readMarlinSerial(marlinPrinter("serial:/dev/kelvora-no-such-port"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "/dev/kelvora-no-such-port açılamadı: open /dev/kelvora-no-such-port: No such file or directory");
    auto badAddress = readMarlinSerial(marlinPrinter("COM7"));
    ASSERT_FALSE(badAddress);
    EXPECT_EQ(badAddress.error().message, "seri adres “serial:COM3@115200” biçiminde olmalı");
}

TEST_F(MarlinSerial, Control) {
    struct Case {
        const char* name;
        FakeMarlin::Script script;
        const char* verb;
        const char* file;
        Lines sent;
        const char* result;  // the answer, or the error when `failed`
        bool failed;
    } cases[] = {
        {"pause", {}, "pause", "", {"M25"}, "pause uygulandı (Marlin)", false},
        {"resume", {}, "resume", "", {"M24"}, "resume uygulandı (Marlin)", false},
        {"start", {}, "start", "Part.GCO", {"M23 part.gco", "M24"}, "start uygulandı (Marlin)", false},
        // "open failed" comes with an "ok" of its own: the start did not happen.
        {"start of a missing file",
         {},
         "start",
         "Other.gco",
         {"M23 other.gco"},
         "Marlin: open failed, File: other.gco.",
         true},
        {"cancel", {}, "cancel", "", {"M524"}, "cancel uygulandı (Marlin)", false},
        // Firmware without M524 says so and answers "ok": the cancel falls back to pause and rewind.
        {"cancel without M524",
         {.m524 = false},
         "cancel",
         "",
         {"M524", "M25", "M26 S0"},
         "cancel uygulandı (Marlin)",
         false},
        {"cancel with an M524 error",
         {.m524Error = "Error:Unknown command"},
         "cancel",
         "",
         {"M524", "M25", "M26 S0"},
         "cancel uygulandı (Marlin)",
         false},
        {"cancel whose fallback fails",
         {.m524Error = "Error:busy", .unknown = {"M25"}},
         "cancel",
         "",
         {"M524", "M25"},
         "Marlin: Error:busy",
         true},
        {"pause refused", {.unknown = {"M25"}}, "pause", "", {"M25"}, "Marlin: echo:Unknown command: \"M25\"", true},
        {"unsupported verb", {}, "home", "", {}, "Marlin için home desteklenmiyor", true},
    };
    for (const auto& c : cases) {
        FakeMarlin fake(c.script);
        auto r = marlinControl(c.verb, c.file, marlinPrinter(fake.address()));
        if (c.failed) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.result) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, c.result) << c.name;
        }
        EXPECT_EQ(fake.lines(), c.sent) << c.name;
    }
}

TEST_F(MarlinSerial, StreamPauseResumeCancel) {
    FakeMarlin fake({.replyDelay = 5ms});
    const PrinterSetting p = marlinPrinter(fake.address());
    std::string file = "; sliced\nG28 ; home\n";
    for (int i = 1; i <= 300; ++i) file += "G1 X" + std::to_string(i) + " E0.1 (extrude)\n";
    auto started = remoteUpload("job.gcode", file, true, p);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(*started, "job.gcode akış başladı (" + fake.path() + ")");

    // A second stream and a card command are refused while the stream runs.
    auto second = remoteUpload("other.gcode", "G28\n", true, p);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, fake.path() + " üzerinde akış zaten sürüyor");
    auto start = marlinControl("start", "x.gco", p);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message, "akış sürerken start yapılamaz");

    ASSERT_TRUE(fake.waitLines(20, 30s));
    auto st = readMarlinSerial(p);  // from the stream's record; the port is not touched
    ASSERT_TRUE(st);
    EXPECT_EQ(st->State, "printing");
    EXPECT_EQ(st->Message, "job.gcode");
    ASSERT_TRUE(st->Progress);
    EXPECT_GT(*st->Progress, 0);
    EXPECT_LT(*st->Progress, 100);

    EXPECT_EQ(marlinControl("pause", "", p).value_or(""), "pause uygulandı (akış)");
    const size_t beforePause = fake.streamed().size();
    EXPECT_EQ(readMarlinSerial(p)->State, "paused");
    std::this_thread::sleep_for(250ms);
    // The stream holds between two lines: at most the line in flight, and one it was sending
    // as the pause came, arrive (lines of 5 ms would be dozens).
    const size_t atPause = fake.streamed().size();
    EXPECT_LE(atPause, beforePause + 2);

    EXPECT_EQ(marlinControl("resume", "", p).value_or(""), "resume uygulandı (akış)");
    ASSERT_TRUE(fake.waitLines(atPause + 10, 30s));
    EXPECT_EQ(marlinControl("cancel", "", p).value_or(""), "cancel uygulandı (akış)");
    ASSERT_TRUE(streamEnded(fake.path()));

    // The heaters-off lines may still be on their way when the stream lets the port go.
    ASSERT_TRUE(fake.waitFor("M107", 30s));
    Lines got = fake.lines();
    // An M105 at most for each of the two readings during the stream.
    EXPECT_LE(std::count(got.begin(), got.end(), "M105"), 2);
    ASSERT_GE(got.size(), 4u);
    EXPECT_LT(got.size(), 300u);
    EXPECT_EQ(got[0], "M110 N0");  // the line numbers start at 1
    EXPECT_EQ(got[1], "G28");
    EXPECT_EQ(got[2], "G1 X1 E0.1");
    // After the cancel M108 ends any wait, and the heaters and the part fan are switched off.
    EXPECT_EQ(Lines(got.end() - 4, got.end()), (Lines{"M108", "M104 S0", "M140 S0", "M107"}));
    EXPECT_TRUE(contains(log(), "Marlin akışı durdu (" + fake.path() + "): akış iptal edildi")) << log();

    // The port is free again: the next status read asks the printer.
    auto after = readMarlinSerial(p);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->State, "idle");
}

TEST_F(MarlinSerial, StreamToTheEnd) {
    FakeMarlin fake({.unknown = {"M73"}, .busyInterval = 50ms});
    const PrinterSetting p = marlinPrinter(fake.address());
    marlinTimings().streamStart = 300ms;
    const std::string file = "M73 P0 ; progress for a display this firmware lacks\nG28\nM109 S200\nG1 X5\n\nM84\n";
    ASSERT_TRUE(marlinStartStream("end.gcode", file, p));
    auto first = readMarlinSerial(p);  // before the first line is acknowledged
    ASSERT_TRUE(first);
    EXPECT_EQ(first->State, "printing");
    EXPECT_EQ(first->Progress, 0);
    ASSERT_TRUE(streamEnded(fake.path()));
    // An unknown command and busy notices do not stop the stream.
    EXPECT_EQ(fake.streamed(), (Lines{"M73 P0", "G28", "M109 S200", "G1 X5", "M84"}));
    EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();

    // A file of comments only streams nothing and ends at once.
    ASSERT_TRUE(marlinStartStream("notes.gcode", "; a\n(b)\n\n", p));
    ASSERT_TRUE(streamEnded(fake.path(), 30s));
    EXPECT_EQ(fake.streamed().size(), 5u);
    EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();
}

// A filament change, a wait for the user or a homing keeps one line from its "ok" far longer than
// the silence after which a line is asked after, while the firmware's keep-alive says every few
// seconds that it is still at it: each notice starts the silence again, no probe goes, and the
// print goes on. The probe clock is the test's: it moves only between two notices.
TEST_F(MarlinSerial, KeepAliveNoticesHoldTheLine) {
    ManualClock clock;
    marlinTimings().probeClock = &clock;
    FakeMarlin fake({.busyInterval = 20ms});
    const PrinterSetting p = marlinPrinter(fake.address());
    const std::string file = "G1 X5\nM600\nM0 Press to go on\nG1 X6\n";
    ASSERT_TRUE(marlinStartStream("swap.gcode", file, p));
    for (int wait = 1; wait <= 2; ++wait) {
        ASSERT_TRUE(fake.waitWaits(wait, 30s));
        // Five silences' worth of the probe clock, each step shorter than one and each after a
        // notice that the stream reads before it can find the printer silent.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(fake.waitNotices(fake.notices() + 1, 30s));
            clock.advance(marlinTimings().probe - 1s);
        }
        ASSERT_TRUE(fake.waitNotices(fake.notices() + 1, 30s));
        fake.release();  // the knob
    }
    ASSERT_TRUE(streamEnded(fake.path(), 60s));
    EXPECT_EQ(fake.streamed(), (Lines{"G1 X5", "M600", "M0 Press to go on", "G1 X6"}));
    EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();
    Lines got = fake.lines();
    EXPECT_EQ(std::count(got.begin(), got.end(), "M105"), 0);
}

// Stock Marlin sends no "wait" (NO_TIMEOUTS is off as it ships): a line lost on the wire, or its
// lost "ok", leaves the printer silent. After a silence the stream asks with a numbered M105: the
// printer asks for the lost line again, or answers the M105 after the line it had; each line runs
// once and the stream goes on. The probe clock is the test's.
TEST_F(MarlinSerial, ALineLeftUnansweredIsAskedAfter) {
    struct Case {
        const char* name;
        FakeMarlin::Script script;
        const char* fault;  // the fault the stream waits on when the clock moves
    } cases[] = {
        {"lost line", {.loseLine = {"G1 X3"}}, "line:G1 X3"},
        {"lost ok", {.loseOk = {"G1 X3"}}, "ok:G1 X3"},
        {"lost ok of a heaterless board", {.m105 = "ok", .loseOk = {"G1 X3"}}, "ok:G1 X3"},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        marlinTimings().probeClock = &clock;
        FakeMarlin fake(c.script);
        const PrinterSetting p = marlinPrinter(fake.address());
        ASSERT_TRUE(marlinStartStream("stock.gcode", fileOf(10), p)) << c.name;
        ASSERT_TRUE(fake.waitFault(c.fault, 30s)) << c.name;
        // Nothing comes: the stream holds the line, whatever the time, until its silence is up.
        clock.advance(marlinTimings().probe);
        ASSERT_TRUE(streamEnded(fake.path(), 30s)) << c.name;
        EXPECT_EQ(fake.streamed(), linesOf(10)) << c.name;
        Lines got = fake.lines();
        EXPECT_EQ(std::count(got.begin(), got.end(), "M105"), 1) << c.name;
        EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << c.name << ": " << log();
        marlinTimings().probeClock = nullptr;
    }
}

// A printer that answers nothing any more (a board that hangs) is asked three times; after the
// third probe's silence the stream ends, says so, and tries the heaters-off lines, each of which
// is logged as unanswered.
TEST_F(MarlinSerial, APrinterThatStopsAnsweringEndsTheStream) {
    ManualClock clock;
    marlinTimings().probeClock = &clock;
    marlinTimings().coolDown = 10ms;  // the ending's own silences: nothing answers them either
    FakeMarlin fake({.loseOk = {"G1 X7"}});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("hang.gcode", fileOf(20), p));
    ASSERT_TRUE(fake.waitFault("ok:G1 X7", 30s));
    fake.setScript({.silent = true});
    size_t arrived = fake.wire().size();
    for (int probe = 1; probe <= 3; ++probe) {
        clock.advance(marlinTimings().probe);
        ASSERT_TRUE(fake.waitWire(arrived + 1, 30s)) << probe;
        EXPECT_TRUE(startsWith(fake.wire().back(), "N" + std::to_string(7 + probe) + " M105*")) << fake.wire().back();
        arrived = fake.wire().size();
        EXPECT_TRUE(streaming(fake.path()));
    }
    clock.advance(marlinTimings().probe);
    // The ending's silences run on the same clock.
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            clock.advance(marlinTimings().coolDown);
            std::this_thread::sleep_for(5ms);
        }
    });
    const bool ended = streamEnded(fake.path(), 30s);
    done = true;
    ticker.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(contains(log(), "Marlin akışı durdu (" + fake.path() + "): satır 7: Marlin yanıt vermedi (G1 X7)"))
        << log();
    for (const char* line : {"M108", "M104 S0", "M140 S0", "M107"})
        EXPECT_TRUE(contains(log(), "Marlin (" + fake.path() + ") şu satıra yanıt vermedi: " + std::string(line)))
            << line << ": " << log();
    // The board took the heaters-off lines (it answers nothing, but it may still act on them).
    Lines expected = linesOf(7);
    expected.insert(expected.end(), {"M108", "M104 S0", "M140 S0", "M107"});
    EXPECT_EQ(fake.streamed(), expected);
}

TEST_F(MarlinSerial, StreamLineFails) {
    FakeMarlin fake({.replyDelay = 5ms});
    const PrinterSetting p = marlinPrinter(fake.address());
    std::string file;
    for (int i = 1; i <= 200; ++i) file += "G1 Y" + std::to_string(i) + "\n";
    ASSERT_TRUE(marlinStartStream("halt.gcode", file, p));
    ASSERT_TRUE(fake.waitLines(5, 30s));
    fake.setScript({.halted = "Error:Printer halted. kill() called!"});
    ASSERT_TRUE(streamEnded(fake.path()));
    const std::string text = log();
    const size_t at = text.find("Marlin akışı durdu (" + fake.path() + "): satır ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_TRUE(contains(text.substr(at), ": Marlin: Error:Printer halted. kill() called!\n")) << text;
    ASSERT_TRUE(fake.waitFor("M107", 30s));
    // The printer still answers: its heaters and fan are switched off, as after a cancel.
    Lines got = fake.lines();
    EXPECT_EQ(Lines(got.end() - 3, got.end()), (Lines{"M104 S0", "M140 S0", "M107"}));
    // The reading says where the job was cut, and by what.
    PrinterState st = reading(p);
    EXPECT_EQ(st.State, "error");
    EXPECT_TRUE(startsWith(st.Message, "iş yarıda kaldı (satır ")) << st.Message;
    EXPECT_TRUE(contains(st.Message, "): Marlin: Error:Printer halted. kill() called!")) << st.Message;
}

// Every line goes out numbered with its checksum after "M110 N0", as Marlin's queue checks them.
TEST_F(MarlinSerial, StreamNumbersAndChecksumsItsLines) {
    FakeMarlin fake({});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("n.gcode", "G28\nG1 X5 ; go\nM84\n", p));
    ASSERT_TRUE(streamEnded(fake.path()));
    EXPECT_EQ(fake.wire(), (Lines{"N0 M110 N0*125", "N1 G28*18", "N2 G1 X5*103", "N3 M84*28"}));
    EXPECT_EQ(fake.streamed(), (Lines{"G28", "G1 X5", "M84"}));
    EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();
}

// The wire loses or damages what it carries: a damaged line is refused and asked for again, a
// lost line or a lost "ok" shows as "wait" on an empty queue (NO_TIMEOUTS builds). Each line runs
// once and in order, and the stream goes on long before a line's time-out.
TEST_F(MarlinSerial, StreamRecoversLostAndDamagedLines) {
    struct Case {
        const char* name;
        FakeMarlin::Script script;
        size_t wire;  // lines on the wire: 31 when nothing is sent twice
    } cases[] = {
        {"damaged line", {.noisy = {"G1 X3"}}, 32},
        {"damaged first line", {.noisy = {"G1 X1"}}, 32},
        {"damaged M110", {.noisy = {"M110 N0"}}, 32},
        {"lost line", {.loseLine = {"G1 X3"}, .noTimeouts = 100ms}, 32},
        {"lost ok", {.loseOk = {"G1 X3"}, .noTimeouts = 100ms}, 31},
        {"lost ok of the last line", {.loseOk = {"G1 X30"}, .noTimeouts = 100ms}, 31},
        {"damaged and lost",
         {.noisy = {"G1 X7"}, .loseLine = {"G1 X3", "G1 X20"}, .loseOk = {"G1 X11"}, .noTimeouts = 100ms},
         34},
    };
    for (const auto& c : cases) {
        FakeMarlin fake(c.script);
        const PrinterSetting p = marlinPrinter(fake.address());
        ASSERT_TRUE(marlinStartStream("wire.gcode", fileOf(30), p)) << c.name;
        ASSERT_TRUE(streamEnded(fake.path(), 30s)) << c.name;
        EXPECT_EQ(fake.streamed(), linesOf(30)) << c.name;
        EXPECT_EQ(fake.wire().size(), c.wire) << c.name;
        EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << c.name << ": " << log();
        EXPECT_EQ(reading(p).Message, "") << c.name;
    }
}

// A resend request for a line that is no longer kept, or for the same line again and again, ends
// the stream: the job is cut there, and the heaters are switched off.
TEST_F(MarlinSerial, AResendThatCannotBeMetEndsTheStream) {
    struct Case {
        const char* name;
        std::string request;
        const char* cause;
    } cases[] = {
        {"a line long gone", "Error:Line Number is not Last Line Number+1, Last Line: 0\nResend: 1\nok\n",
         "yeniden gönderim karşılanamadı (istenen N1, elde N"},
        {"a line never sent", "Resend: 9999\nok\n", "yeniden gönderim karşılanamadı (istenen N9999, elde N"},
    };
    for (const auto& c : cases) {
        FakeMarlin fake({.loseOk = {"G1 X120"}});  // the request comes while line 120 waits
        const PrinterSetting p = marlinPrinter(fake.address());
        ASSERT_TRUE(marlinStartStream("far.gcode", fileOf(400), p));
        ASSERT_TRUE(fake.waitFor("G1 X120", 30s));
        fake.send(c.request);
        ASSERT_TRUE(streamEnded(fake.path(), 30s)) << c.name;
        EXPECT_TRUE(contains(log(), c.cause)) << c.name << ": " << log();
        EXPECT_LT(fake.streamed().size(), 400u) << c.name;
        ASSERT_TRUE(fake.waitFor("M107", 30s)) << c.name;
        EXPECT_EQ(lastThree(fake.lines()), (Lines{"M104 S0", "M140 S0", "M107"})) << c.name;
        const std::string msg = reading(p).Message;
        EXPECT_TRUE(startsWith(msg, "iş yarıda kaldı (satır ")) << msg;
        EXPECT_TRUE(contains(msg, c.cause)) << msg;
    }

    // A line that the link damages every time is asked for over and over.
    FakeMarlin fake({.broken = {"G1 X6"}});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("loop.gcode", fileOf(400), p));
    ASSERT_TRUE(streamEnded(fake.path(), 30s));
    EXPECT_TRUE(contains(log(), "satır 6: yeniden gönderim karşılanamadı (N6, 11 kez istendi)")) << log();
    ASSERT_TRUE(fake.waitFor("M107", 30s));
    Lines expected = linesOf(5);
    expected.insert(expected.end(), {"M108", "M104 S0", "M140 S0", "M107"});
    EXPECT_EQ(fake.streamed(), expected);
}

// A cancel while a line waits for its "ok" ends the wait at once; the heaters and fan go off.
TEST_F(MarlinSerial, CancelEndsAWaitingLine) {
    FakeMarlin fake({.loseOk = {"G1 X20"}});  // the line in flight gets no answer
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("stuck.gcode", fileOf(50), p));
    ASSERT_TRUE(fake.waitFor("G1 X20", 30s));
    EXPECT_EQ(marlinControl("cancel", "", p).value_or(""), "cancel uygulandı (akış)");
    ASSERT_TRUE(streamEnded(fake.path(), 30s));
    EXPECT_TRUE(contains(log(), "Marlin akışı durdu (" + fake.path() + "): akış iptal edildi")) << log();
    ASSERT_TRUE(fake.waitFor("M107", 30s));
    EXPECT_EQ(lastThree(fake.lines()), (Lines{"M104 S0", "M140 S0", "M107"}));
    EXPECT_EQ(reading(p).Message, cutJobMessage(20, "akış iptal edildi"));

    // A board that does not answer the stream's "M110 N0": the cancel ends the wait for it, and
    // no heaters-off line goes, since nothing of the file ran.
    FakeMarlin silent({.silent = true});
    const PrinterSetting q = marlinPrinter(silent.address());
    ASSERT_TRUE(marlinStartStream("mute.gcode", fileOf(5), q));
    ASSERT_TRUE(silent.waitFor("M110 N0", 30s));
    EXPECT_EQ(marlinControl("cancel", "", q).value_or(""), "cancel uygulandı (akış)");
    ASSERT_TRUE(streamEnded(silent.path(), 30s));
    EXPECT_EQ(silent.lines(), Lines{"M110 N0"});
}

// The printer unplugged or its link gone mid-stream: the stream ends at once and says the printer
// went away; nothing is sent to a port that is gone.
TEST_F(MarlinSerial, APrinterThatGoesAwayEndsTheStream) {
    // Unplugged (the terminal hangs up), or only the device's link gone (the node vanishes while
    // the terminal stays up); either while line 25 waits for its answer.
    for (const bool linkOnly : {false, true}) {
        FakeMarlin fake({.loseOk = {"G1 X25"}});
        const PrinterSetting p = marlinPrinter(linkOnly ? fake.linkAddress() : fake.address());
        const std::string port = linkOnly ? fake.linkPath() : fake.path();
        ASSERT_TRUE(marlinStartStream("gone.gcode", fileOf(400), p));
        ASSERT_TRUE(fake.waitFor("G1 X25", 30s));
        const size_t before = fake.lines().size();
        if (linkOnly)
            fake.removeLink();
        else
            fake.unplug();
        ASSERT_TRUE(streamEnded(port, 30s)) << linkOnly;
        const std::string cause = "yazıcının bağlantısı koptu (" + port + " çıkarıldı ya da kapandı)";
        EXPECT_TRUE(contains(log(), "Marlin akışı durdu (" + port + "): satır 25: " + cause + ": read " + port))
            << log();
        // No heater line went to the gone port.
        EXPECT_EQ(fake.lines().size(), before) << linkOnly;
        if (!linkOnly) continue;
        EXPECT_TRUE(contains(log(), "read " + port + ": device node gone")) << log();
        // Plugged in again: the reading says where the job was cut.
        (void)fake.linkAddress();
        EXPECT_EQ(reading(p).Message, cutJobMessage(25, cause));
    }
}

// While a file streams, the reading has the printer's temperatures of now: an M105 goes between
// two lines for each reading (numbered like its lines, and no line of the file), so as often as
// the agent reads the printer; the printer's own reports are read where it sends them, and then
// no M105 goes.
TEST_F(MarlinSerial, TheReadingHasTheTemperaturesDuringAStream) {
    {
        FakeMarlin fake({.m105 = "", .replyDelay = 2ms});
        const PrinterSetting p = marlinPrinter(fake.address());
        const std::string file = "M104 S200\nM140 S60\n" + fileOf(2000);
        ASSERT_TRUE(marlinStartStream("hot.gcode", file, p));
        int readings = 0;
        EXPECT_TRUE(waitReading(
            p,
            [&](const PrinterState& st) {
                ++readings;
                return st.State == "printing" && st.NozzleTarget == 200 && st.BedTarget == 60 && st.NozzleTemp &&
                       *st.NozzleTemp > 21.3 && st.BedTemp && *st.BedTemp > 21.3;
            },
            60s));
        EXPECT_EQ(marlinControl("cancel", "", p).value_or(""), "cancel uygulandı (akış)");
        ASSERT_TRUE(streamEnded(fake.path(), 30s));
        Lines got = fake.lines();
        const auto asked = std::count(got.begin(), got.end(), "M105");
        EXPECT_GT(asked, 0);
        EXPECT_LE(asked, readings);
        EXPECT_TRUE(contains(log(), "akış iptal edildi")) << log();
    }
    {
        // The file asks for reports every second (M155 S1): they are the reading, no M105 is asked.
        const size_t logAt = log().size();
        FakeMarlin fake({.m105 = "", .holdOn = "G1 X100"});
        const PrinterSetting p = marlinPrinter(fake.address());
        ASSERT_TRUE(marlinStartStream("auto.gcode", "M155 S1\nM140 S55\n" + fileOf(200), p));
        ASSERT_TRUE(fake.waitFor("G1 X100", 30s));
        EXPECT_TRUE(waitReading(p, [](const PrinterState& st) {
            return st.State == "printing" && st.BedTarget == 55 && st.BedTemp && *st.BedTemp > 21.3;
        }));
        fake.release();
        ASSERT_TRUE(streamEnded(fake.path(), 30s));
        EXPECT_FALSE(contains(log().substr(logAt), "Marlin akışı durdu")) << log();
        Lines got = fake.lines();
        EXPECT_EQ(std::count(got.begin(), got.end(), "M105"), 0);
    }
}

// A board without heaters (a laser or CNC build) answers M105 with a bare "ok": still one M105
// at most for each reading, not one before every line.
TEST_F(MarlinSerial, AHeaterlessBoardIsAskedAsOftenAsItIsRead) {
    FakeMarlin fake({.m105 = "ok", .replyDelay = 1ms, .holdOn = "G1 X300"});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("laser.gcode", fileOf(400), p));
    ASSERT_TRUE(fake.waitFor("G1 X20", 30s));
    int readings = 0;
    for (size_t at = 40; at <= 200; at += 40, ++readings) {
        (void)reading(p);
        ASSERT_TRUE(fake.waitFor("G1 X" + std::to_string(at), 30s));
    }
    ASSERT_TRUE(fake.waitFor("G1 X300", 30s));
    fake.release();
    ASSERT_TRUE(streamEnded(fake.path(), 30s));
    Lines got = fake.lines();
    const auto asked = std::count(got.begin(), got.end(), "M105");
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, readings);
    EXPECT_EQ(fake.streamed(), linesOf(400));
}

// M109 and M190 wait with no keep-alive but a heating report every second; the reading follows
// the heater through them, in the reports of Marlin 2 and of older builds. M108 after a cancel ends
// the wait at once where the emergency parser is built in.
TEST_F(MarlinSerial, TheReadingFollowsAHeatingWait) {
    struct Case {
        const char* name;
        bool oldReports;
        const char* wait;
    } cases[] = {
        {"Marlin 2, hotend", false, "M109 S200"},
        {"Marlin 2, bed", false, "M190 S90"},
        {"older build, hotend", true, "M109 S200"},
        {"older build, bed", true, "M190 S90"},
    };
    for (const auto& c : cases) {
        FakeMarlin fake({.m105 = "", .heatRate = 1, .oldReports = c.oldReports, .emergencyParser = true});
        const PrinterSetting p = marlinPrinter(fake.address());
        const bool bed = c.wait[2] == '9';
        ASSERT_TRUE(marlinStartStream("heat.gcode", std::string(c.wait) + "\n" + fileOf(5), p)) << c.name;
        ASSERT_TRUE(fake.waitWaits(1, 30s)) << c.name;
        // Each report a little warmer than the last: the reading moves with them.
        double first = 0;
        EXPECT_TRUE(waitReading(
            p,
            [&](const PrinterState& st) {
                const auto& t = bed ? st.BedTemp : st.NozzleTemp;
                if (!t) return false;
                if (first == 0) first = *t;
                return *t > first;
            },
            30s))
            << c.name;
        EXPECT_EQ(marlinControl("cancel", "", p).value_or(""), "cancel uygulandı (akış)") << c.name;
        ASSERT_TRUE(streamEnded(fake.path(), 30s)) << c.name;
        EXPECT_EQ(lastThree(fake.lines()), (Lines{"M104 S0", "M140 S0", "M107"})) << c.name;
        EXPECT_EQ(fake.streamed().front(), c.wait) << c.name;
        EXPECT_EQ(fake.streamed().size(), 5u) << c.name;  // the wait, M108 and the heaters-off lines
        const PrinterState after = reading(p);
        EXPECT_EQ(after.NozzleTarget, 0) << c.name;
        EXPECT_EQ(after.BedTarget, 0) << c.name;
    }
}

// A firmware fault that ended a stream is the printer's reading ("error", with the firmware's own
// text and the line it cut) until the printer answers again: a halted Marlin answers nothing, so
// an answer means it was reset, also where the reset came while no port was open.
TEST_F(MarlinSerial, AFirmwareFaultIsTheReadingUntilThePrinterRestarts) {
    marlinTimings().coolDown = 5s;  // the halted board leaves each heaters-off step unanswered
    FakeMarlin fake({.m105 = "", .runawayOn = "G1 X40"});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("runaway.gcode", "M104 S200\nM140 S60\n" + fileOf(100), p));
    const std::string fault =
        "Marlin: Error:Thermal Runaway, system stopped! Heater_ID: bed - Printer halted. kill() called!";
    // While the halted board is asked to switch its heaters off, nothing reads "printing" any more.
    ASSERT_TRUE(fake.waitFor("G1 X40", 30s));
    ASSERT_TRUE(fake.waitWire(44, 30s));  // M110, 42 lines of the file, M108
    ASSERT_TRUE(streaming(fake.path()));
    PrinterState ending = reading(p);
    EXPECT_EQ(ending.State, "error");
    EXPECT_EQ(ending.Message, cutJobMessage(42, fault));
    ASSERT_TRUE(streamEnded(fake.path(), 60s));
    EXPECT_TRUE(contains(log(), "Marlin akışı durdu (" + fake.path() + "): satır 42: " + fault)) << log();

    // The halted board answers nothing.
    marlinTimings().query = 1s;
    PrinterState st = reading(p);
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.Message, cutJobMessage(42, fault));
    PrinterState viaTable = readPrinter(p, defaultDeviceReaders(), lastPrinterStates());
    EXPECT_TRUE(viaTable.OK) << viaTable.Reason;
    EXPECT_EQ(viaTable.State, "error");

    // Reset while no port is open: its banner is lost with the input the next open clears, but
    // the board answers: the fault is over; the cut job is still said.
    marlinTimings().query = 10s;
    fake.reset();
    st = reading(p);
    EXPECT_EQ(st.State, "idle");
    EXPECT_EQ(st.Message, cutJobMessage(42, fault));
    EXPECT_EQ(st.NozzleTarget, 0);
    EXPECT_TRUE(contains(log(), fault)) << log();  // the fault stays in the run log

    // A new job that runs to its end leaves nothing of the old one.
    ASSERT_TRUE(marlinStartStream("next.gcode", "G28\n", p));
    ASSERT_TRUE(streamEnded(fake.path()));
    st = reading(p);
    EXPECT_EQ(st.State, "idle");
    EXPECT_EQ(st.Message, "");
}

// A printer that restarts under the stream (its start banner) has lost the job: nothing more of
// the file goes to it, not even from its first line again.
TEST_F(MarlinSerial, APrinterThatRestartsEndsTheStream) {
    FakeMarlin fake({.replyDelay = 3ms});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("reset.gcode", fileOf(40), p));
    ASSERT_TRUE(fake.waitFor("G1 X10", 30s));
    fake.reset();
    ASSERT_TRUE(streamEnded(fake.path(), 30s));
    EXPECT_TRUE(contains(log(), "yazıcı yeniden başladı (start)")) << log();
    ASSERT_TRUE(fake.waitFor("M107", 30s));
    Lines streamed = fake.streamed();
    ASSERT_GE(streamed.size(), 4u);
    EXPECT_EQ(Lines(streamed.end() - 4, streamed.end()), (Lines{"M108", "M104 S0", "M140 S0", "M107"}));
    streamed.resize(streamed.size() - 4);
    EXPECT_EQ(streamed, linesOf(static_cast<int>(streamed.size())));  // each line once, in order
    EXPECT_LT(streamed.size(), 40u);
    EXPECT_TRUE(contains(reading(p).Message, "): yazıcı yeniden başladı (start)"));
}

// Before line 1 the stream drains what the board sent and numbers its lines with "M110 N0",
// answered by its own ok: idle "wait"s that waited on the port (NO_TIMEOUTS) are no oks, and the
// banner of a board that the open reset is no restart. Each line then runs once, in order.
TEST_F(MarlinSerial, AStreamBeginsWithItsOwnHandshake) {
    struct Case {
        const char* name;
        FakeMarlin::Script script;
        size_t wire;  // lines on the wire: 31 when nothing is sent twice
    } cases[] = {
        // "wait" every second while the port sits idle; a damaged line on top, whose resend a
        // stream that ran ahead on the waits would meet with lines the firmware threw away.
        {"idle waits", {.replyDelay = 5ms, .noisy = {"G1 X3"}, .noTimeouts = 1s}, 32},
        // The first open resets the board: its boot loader loses what comes in, then the banner.
        {"a board that the open resets", {.resetOnOpen = true, .bootDelay = 100ms}, 31},
    };
    for (const auto& c : cases) {
        FakeMarlin fake(c.script);
        // The port sits open a while before the stream reads it: the waits pile up. A second
        // between two waits: none crosses a line on the wire, however slowly the host goes on.
        marlinTimings().streamStart = 2500ms;
        const PrinterSetting p = marlinPrinter(fake.address());
        ASSERT_TRUE(marlinStartStream("first.gcode", fileOf(30), p)) << c.name;
        ASSERT_TRUE(streamEnded(fake.path(), 30s)) << c.name;
        EXPECT_EQ(fake.streamed(), linesOf(30)) << c.name;
        Lines wire = fake.wire();
        // The first line the firmware took is the numbering's, however often it went.
        while (!wire.empty() && wire.front() == "N0 M110 N0*125") wire.erase(wire.begin());
        EXPECT_EQ(wire.size() + 1, c.wire) << c.name;
        EXPECT_EQ(fake.mostWaiting(), 1) << c.name;  // no line went before the one before it was answered
        EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << c.name << ": " << log();
        EXPECT_EQ(reading(p).Message, "") << c.name;
    }
}

// An "Error:" line after which Marlin goes on (a rejected command, its "ok" follows) is that
// line's result in the run log: the stream goes on and the reading is the printer's.
TEST_F(MarlinSerial, AnErrorThatDoesNotHaltIsThatLinesResult) {
    FakeMarlin fake({.errors = {{"G1 X4", "G2/G3 bad parameters"}}});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("arc.gcode", fileOf(10), p));
    ASSERT_TRUE(streamEnded(fake.path()));
    EXPECT_EQ(fake.streamed(), linesOf(10));
    EXPECT_TRUE(contains(log(), "Marlin (" + fake.path() + ") satırı reddetti (G1 X4): Error:G2/G3 bad parameters"))
        << log();
    EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();
    const PrinterState st = reading(p);
    EXPECT_EQ(st.State, "idle");
    EXPECT_EQ(st.Message, "");
}

// The heaters-off lines after a cancel are numbered lines like the file's: one lost on the wire
// goes again, and the next reading's targets show that they took. M108 goes first: it ends a
// wait for the user (M0) or a heat-up the printer is held in, so the lines behind it run now.
TEST_F(MarlinSerial, HeatersOffHold) {
    struct Case {
        const char* name;
        FakeMarlin::Script script;
        const char* heldOn;  // a line the cancel comes during
    } cases[] = {
        {"a lost M104 S0", {.m105 = "", .loseLine = {"M104 S0"}, .holdOn = "G1 X20"}, "G1 X20"},
        {"a lost M140 S0 ok", {.m105 = "", .loseOk = {"M140 S0"}, .holdOn = "G1 X20"}, "G1 X20"},
        {"a wait for the user", {.m105 = "", .emergencyParser = true}, "M0"},
        {"a bed heating", {.m105 = "", .heatRate = 0.5, .emergencyParser = true}, "M190 S100"},
    };
    for (const auto& c : cases) {
        FakeMarlin fake(c.script);
        const PrinterSetting p = marlinPrinter(fake.address());
        const std::string file = "M104 S200\nM140 S60\n" + fileOf(19) + c.heldOn + "\n" + fileOf(50);
        ASSERT_TRUE(marlinStartStream("hold.gcode", file, p)) << c.name;
        ASSERT_TRUE(fake.waitFor(c.heldOn, 30s)) << c.name;
        if (c.script.holdOn.empty()) {
            ASSERT_TRUE(fake.waitWaits(1, 30s)) << c.name;
        }
        EXPECT_EQ(marlinControl("cancel", "", p).value_or(""), "cancel uygulandı (akış)") << c.name;
        if (!c.script.holdOn.empty()) {
            ASSERT_TRUE(fake.waitArrived("M108", 30s)) << c.name;
            fake.release();  // the move ends
        }
        ASSERT_TRUE(streamEnded(fake.path(), 30s)) << c.name;
        Lines got = fake.lines();
        got.erase(std::remove(got.begin(), got.end(), "M105"), got.end());  // an M105 that asked after a line
        EXPECT_EQ(Lines(got.end() - 4, got.end()), (Lines{"M108", "M104 S0", "M140 S0", "M107"})) << c.name;
        const PrinterState st = reading(p);
        EXPECT_EQ(st.NozzleTarget, 0) << c.name;
        EXPECT_EQ(st.BedTarget, 0) << c.name;
        EXPECT_EQ(st.Message, cutJobMessage(22, "akış iptal edildi")) << c.name;
    }
}

// A resend request for the line after the newest one sent says the printer has every line; the
// next line waits for the request's ok, or, on firmware that sends none, for a moment: it is not
// sent into the ok of the request, whose absence would then swallow the line's own.
TEST_F(MarlinSerial, AResendOfTheNextLineWaitsForItsOk) {
    FakeMarlin fake({.loseOk = {"G1 X10"}});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("next.gcode", fileOf(20), p));
    ASSERT_TRUE(fake.waitFault("ok:G1 X10", 30s));
    fake.send("Resend: 11\n");  // no "ok" after it
    ASSERT_TRUE(streamEnded(fake.path(), 30s));
    EXPECT_EQ(fake.streamed(), linesOf(20));
    EXPECT_EQ(fake.wire().size(), 21u);
    EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();
}

// A port that this user may not open says which group the user must be in, not that another
// program may hold it. Root opens any device: the open is tried as an unprivileged user, in a
// child process of its own.
TEST_F(MarlinSerial, APortThatMayNotBeOpenedNamesThePermission) {
    FakeMarlin fake({});
    ASSERT_EQ(::chmod(fake.path().c_str(), 0660), 0);
    const std::string text = peers::runAsNobody([&] {
        auto opened = marlinOpen(fake.path(), 115200);
        return opened ? std::string("opened") : opened.error().message;
    });
    const std::string group = serialPortGroup(fake.path());
    EXPECT_EQ(text, fake.path() + " açılamadı (izin yok: kullanıcı " + group + " grubunda olmalı): open " +
                        fake.path() + ": " + std::strerror(EACCES));
    EXPECT_EQ(trToEN(text), fake.path() + " could not be opened (no permission: the user must be in the " + group +
                                " group): open " + fake.path() + ": " + std::strerror(EACCES));
}
