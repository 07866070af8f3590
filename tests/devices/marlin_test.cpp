#include "devices/marlin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fileutil.h"
#include "base/strings.h"
#include "devices/readers.h"
#include "devices/remote_print.h"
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
        t.query = 500ms;
        t.control = 1s;
        t.line = 2s;
        t.coolDown = 500ms;
        t.slice = 20ms;
        t.tempPoll = 1h;
        t.resendOk = 200ms;
        t.errorTail = 100ms;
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
    static bool streamEnded(const std::string& port, std::chrono::milliseconds wait = 5s) {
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
        FakeMarlin fake({.silent = true});
        const auto t0 = std::chrono::steady_clock::now();
        auto st = readMarlinSerial(marlinPrinter(fake.address()));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "Marlin yanıt vermedi (M105)");
        EXPECT_GE(std::chrono::steady_clock::now() - t0, marlinTimings().query);
        EXPECT_EQ(fake.lines(), Lines{"M105"});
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

    ASSERT_TRUE(fake.waitLines(20, 5s));
    auto st = readMarlinSerial(p);  // from the stream's record; the port is not touched
    ASSERT_TRUE(st);
    EXPECT_EQ(st->State, "printing");
    EXPECT_EQ(st->Message, "job.gcode");
    ASSERT_TRUE(st->Progress);
    EXPECT_GT(*st->Progress, 0);
    EXPECT_LT(*st->Progress, 100);

    EXPECT_EQ(marlinControl("pause", "", p).value_or(""), "pause uygulandı (akış)");
    EXPECT_EQ(readMarlinSerial(p)->State, "paused");
    std::this_thread::sleep_for(50ms);
    const size_t atPause = fake.lines().size();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(fake.lines().size(), atPause);  // the stream holds between two lines

    EXPECT_EQ(marlinControl("resume", "", p).value_or(""), "resume uygulandı (akış)");
    ASSERT_TRUE(fake.waitLines(atPause + 10, 5s));
    EXPECT_EQ(marlinControl("cancel", "", p).value_or(""), "cancel uygulandı (akış)");
    ASSERT_TRUE(streamEnded(fake.path()));

    // The heaters-off lines may still be on their way when the stream lets the port go.
    ASSERT_TRUE(fake.waitFor("M107", 5s));
    Lines got = fake.lines();
    EXPECT_EQ(std::count(got.begin(), got.end(), "M105"), 0);
    ASSERT_GE(got.size(), 4u);
    EXPECT_LT(got.size(), 300u);
    EXPECT_EQ(got[0], "M110 N0");  // the line numbers start at 1
    EXPECT_EQ(got[1], "G28");
    EXPECT_EQ(got[2], "G1 X1 E0.1");
    // After the cancel the heaters and the part fan are switched off.
    EXPECT_EQ(Lines(got.end() - 3, got.end()), (Lines{"M104 S0", "M140 S0", "M107"}));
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
    ASSERT_TRUE(streamEnded(fake.path(), 2s));
    EXPECT_EQ(fake.streamed().size(), 5u);
    EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();
}

// A filament change, a wait for the user or a long heat-up keeps one line from its "ok" far longer
// than the limit of a line, while the firmware's keep-alive says every few seconds that it is still
// at it: each notice restarts the wait, and the print goes on. A printer that stays silent past the
// limit still ends the stream.
TEST_F(MarlinSerial, KeepAliveNoticesHoldTheLine) {
    // Notices 100 ms apart leave a loaded machine most of the line's limit to pass each one on.
    marlinTimings().line = 2s;
    FakeMarlin fake({.busyInterval = 100ms, .busyCount = 25});  // 2.5 s of notices per long line
    const PrinterSetting p = marlinPrinter(fake.address());
    const std::string file = "G28\nM190 S60\nG1 X5\nM600\nM0 Press to go on\nG1 X6\n";
    ASSERT_TRUE(marlinStartStream("swap.gcode", file, p));
    ASSERT_TRUE(streamEnded(fake.path(), 60s));
    EXPECT_EQ(fake.streamed(), (Lines{"G28", "M190 S60", "G1 X5", "M600", "M0 Press to go on", "G1 X6"}));
    EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();

    fake.setScript({.replyDelay = 5s, .slow = {"G1 X7"}});
    ASSERT_TRUE(marlinStartStream("slow.gcode", "G1 X7\n", p));
    ASSERT_TRUE(streamEnded(fake.path(), 60s));
    EXPECT_TRUE(contains(log(), "Marlin akışı durdu (" + fake.path() + "): satır 1: Marlin yanıt vermedi (G1 X7)"))
        << log();
    ASSERT_TRUE(fake.waitFor("M107", 15s));
    // A printer that stopped answering may still take lines: its heaters and fan are switched off.
    Lines got = fake.lines();
    EXPECT_EQ(Lines(got.end() - 3, got.end()), (Lines{"M104 S0", "M140 S0", "M107"}));
    EXPECT_EQ(reading(p).Message, cutJobMessage(1, "Marlin yanıt vermedi (G1 X7)"));
}

TEST_F(MarlinSerial, StreamLineFails) {
    FakeMarlin fake({.replyDelay = 5ms});
    const PrinterSetting p = marlinPrinter(fake.address());
    std::string file;
    for (int i = 1; i <= 200; ++i) file += "G1 Y" + std::to_string(i) + "\n";
    ASSERT_TRUE(marlinStartStream("halt.gcode", file, p));
    ASSERT_TRUE(fake.waitLines(5, 5s));
    fake.setScript({.halted = "Error:Printer halted. kill() called!"});
    ASSERT_TRUE(streamEnded(fake.path()));
    const std::string text = log();
    const size_t at = text.find("Marlin akışı durdu (" + fake.path() + "): satır ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_TRUE(contains(text.substr(at), ": Marlin: Error:Printer halted. kill() called!\n")) << text;
    ASSERT_TRUE(fake.waitFor("M107", 5s));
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
    marlinTimings().line = 20s;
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
        ASSERT_TRUE(streamEnded(fake.path(), 15s)) << c.name;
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
        ASSERT_TRUE(fake.waitFor("G1 X120", 10s));
        fake.send(c.request);
        ASSERT_TRUE(streamEnded(fake.path(), 10s)) << c.name;
        EXPECT_TRUE(contains(log(), c.cause)) << c.name << ": " << log();
        EXPECT_LT(fake.streamed().size(), 400u) << c.name;
        ASSERT_TRUE(fake.waitFor("M107", 5s)) << c.name;
        EXPECT_EQ(lastThree(fake.lines()), (Lines{"M104 S0", "M140 S0", "M107"})) << c.name;
        const std::string msg = reading(p).Message;
        EXPECT_TRUE(startsWith(msg, "iş yarıda kaldı (satır ")) << msg;
        EXPECT_TRUE(contains(msg, c.cause)) << msg;
    }

    // A line that the link damages every time is asked for over and over.
    FakeMarlin fake({.broken = {"G1 X6"}});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("loop.gcode", fileOf(400), p));
    ASSERT_TRUE(streamEnded(fake.path(), 10s));
    EXPECT_TRUE(contains(log(), "satır 6: yeniden gönderim karşılanamadı (N6, 11 kez istendi)")) << log();
    ASSERT_TRUE(fake.waitFor("M107", 5s));
    Lines expected = linesOf(5);
    expected.insert(expected.end(), {"M104 S0", "M140 S0", "M107"});
    EXPECT_EQ(fake.streamed(), expected);
}

// A cancel while a line waits for its "ok" ends the wait at once; the heaters and fan go off.
TEST_F(MarlinSerial, CancelEndsAWaitingLine) {
    marlinTimings().line = 60s;
    FakeMarlin fake({.loseOk = {"G1 X20"}});  // the line in flight gets no answer
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("stuck.gcode", fileOf(50), p));
    ASSERT_TRUE(fake.waitFor("G1 X20", 5s));
    EXPECT_EQ(marlinControl("cancel", "", p).value_or(""), "cancel uygulandı (akış)");
    ASSERT_TRUE(streamEnded(fake.path(), 20s));
    EXPECT_TRUE(contains(log(), "Marlin akışı durdu (" + fake.path() + "): akış iptal edildi")) << log();
    ASSERT_TRUE(fake.waitFor("M107", 5s));
    EXPECT_EQ(lastThree(fake.lines()), (Lines{"M104 S0", "M140 S0", "M107"}));
    EXPECT_EQ(reading(p).Message, cutJobMessage(20, "akış iptal edildi"));
}

// The printer unplugged or its link gone mid-stream: the stream ends at once and says the printer
// went away; nothing is sent to a port that is gone.
TEST_F(MarlinSerial, APrinterThatGoesAwayEndsTheStream) {
    marlinTimings().line = 60s;
    // Unplugged (the terminal hangs up), or only the device's link gone (the node vanishes while
    // the terminal stays up); either while line 25 waits for its answer.
    for (const bool linkOnly : {false, true}) {
        FakeMarlin fake({.loseOk = {"G1 X25"}});
        const PrinterSetting p = marlinPrinter(linkOnly ? fake.linkAddress() : fake.address());
        const std::string port = linkOnly ? fake.linkPath() : fake.path();
        ASSERT_TRUE(marlinStartStream("gone.gcode", fileOf(400), p));
        ASSERT_TRUE(fake.waitFor("G1 X25", 5s));
        const size_t before = fake.lines().size();
        if (linkOnly)
            fake.removeLink();
        else
            fake.unplug();
        ASSERT_TRUE(streamEnded(port, 20s)) << linkOnly;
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

// While a file streams, the reading has the printer's temperatures of now: M105 goes out within
// the stream (numbered like its lines, and no line of the file), or the printer's own reports
// are read where it sends them.
TEST_F(MarlinSerial, TheReadingHasTheTemperaturesDuringAStream) {
    {
        marlinTimings().tempPoll = 30ms;
        // Lines of 3 ms: M105 goes out several times before line 150, whose long move the
        // reading is looked at during.
        FakeMarlin fake({.m105 = "", .replyDelay = 3ms, .holdOn = "G1 X150"});
        const PrinterSetting p = marlinPrinter(fake.address());
        const std::string file = "M104 S200\nM140 S60\n" + fileOf(300);
        ASSERT_TRUE(marlinStartStream("hot.gcode", file, p));
        ASSERT_TRUE(fake.waitFor("G1 X150", 10s));
        EXPECT_TRUE(waitReading(p, [](const PrinterState& st) {
            return st.State == "printing" && st.NozzleTarget == 200 && st.BedTarget == 60 && st.NozzleTemp &&
                   *st.NozzleTemp > 21.3 && st.BedTemp && *st.BedTemp > 21.3;
        }));
        fake.release();
        ASSERT_TRUE(streamEnded(fake.path(), 20s));
        Lines expected = {"M104 S200", "M140 S60"};
        for (const auto& l : linesOf(300)) expected.push_back(l);
        EXPECT_EQ(fake.streamed(), expected);
        Lines got = fake.lines();
        EXPECT_GT(std::count(got.begin(), got.end(), "M105"), 0);
        EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();
    }
    {
        // The file asks for reports every second (M155 S1): they are the reading, no M105 is asked.
        marlinTimings().tempPoll = 1h;
        FakeMarlin fake({.m105 = "", .holdOn = "G1 X100"});
        const PrinterSetting p = marlinPrinter(fake.address());
        ASSERT_TRUE(marlinStartStream("auto.gcode", "M155 S1\nM140 S55\n" + fileOf(200), p));
        ASSERT_TRUE(fake.waitFor("G1 X100", 10s));
        EXPECT_TRUE(waitReading(p, [](const PrinterState& st) {
            return st.State == "printing" && st.BedTarget == 55 && st.BedTemp && *st.BedTemp > 21.3;
        }));
        fake.release();
        ASSERT_TRUE(streamEnded(fake.path(), 20s));
        EXPECT_FALSE(contains(log(), "Marlin akışı durdu")) << log();
        Lines got = fake.lines();
        EXPECT_EQ(std::count(got.begin(), got.end(), "M105"), 0);
    }
}

// A firmware fault that ended a stream is the printer's reading ("error", with the firmware's own
// text and the line it cut) until the printer is heard starting again or a new job starts.
TEST_F(MarlinSerial, AFirmwareFaultIsTheReadingUntilThePrinterRestarts) {
    marlinTimings().coolDown = 3s;
    FakeMarlin fake({.m105 = "", .runawayOn = "G1 X40"});
    const PrinterSetting p = marlinPrinter(fake.address());
    ASSERT_TRUE(marlinStartStream("runaway.gcode", "M104 S200\nM140 S60\n" + fileOf(100), p));
    const std::string fault =
        "Marlin: Error:Thermal Runaway, system stopped! Heater_ID: bed - Printer halted. kill() called!";
    // While the halted board is asked to switch its heaters off, nothing reads "printing" any more.
    ASSERT_TRUE(fake.waitFor("G1 X40", 10s));
    ASSERT_TRUE(fake.waitWire(44, 10s));  // M110, 42 lines of the file, M104 S0
    ASSERT_TRUE(streaming(fake.path()));
    PrinterState ending = reading(p);
    EXPECT_EQ(ending.State, "error");
    EXPECT_EQ(ending.Message, cutJobMessage(42, fault));
    ASSERT_TRUE(streamEnded(fake.path(), 30s));
    EXPECT_TRUE(contains(log(), "Marlin akışı durdu (" + fake.path() + "): satır 42: " + fault)) << log();

    // The halted board answers nothing.
    PrinterState st = reading(p);
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.Message, cutJobMessage(42, fault));
    PrinterState viaTable = readPrinter(p, defaultDeviceReaders(), lastPrinterStates());
    EXPECT_TRUE(viaTable.OK) << viaTable.Reason;
    EXPECT_EQ(viaTable.State, "error");

    // Reset while the agent asks: its banner is heard, the fault is over; the cut job is still said.
    const size_t arrived = fake.wire().size();
    std::thread resetter([&] {
        if (fake.waitWire(arrived + 1, 10s)) fake.reset();
    });
    (void)readMarlinSerial(p);  // the board lost the query while it restarted
    resetter.join();
    st = reading(p);
    EXPECT_EQ(st.State, "idle");
    EXPECT_EQ(st.Message, cutJobMessage(42, fault));
    EXPECT_EQ(st.NozzleTarget, 0);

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
    ASSERT_TRUE(fake.waitFor("G1 X10", 10s));
    fake.reset();
    ASSERT_TRUE(streamEnded(fake.path(), 10s));
    EXPECT_TRUE(contains(log(), "yazıcı yeniden başladı (start)")) << log();
    ASSERT_TRUE(fake.waitFor("M107", 5s));
    Lines streamed = fake.streamed();
    ASSERT_GE(streamed.size(), 3u);
    EXPECT_EQ(lastThree(streamed), (Lines{"M104 S0", "M140 S0", "M107"}));
    streamed.resize(streamed.size() - 3);
    EXPECT_EQ(streamed, linesOf(static_cast<int>(streamed.size())));  // each line once, in order
    EXPECT_LT(streamed.size(), 40u);
    EXPECT_TRUE(contains(reading(p).Message, "): yazıcı yeniden başladı (start)"));
}
