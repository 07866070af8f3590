/*
 * Tests how device readings are fetched, bounded and combined. The printer tests register scripted
 * readers in a DeviceReaders table and call readPrinter, which looks the reader up by the exact
 * agent type, bounds what comes back, merges it over the last good reading kept per printer id in
 * a PrinterStateCache and stores the result. The mergePrinterReading cases fix which older values
 * a newer reading inherits. What decides this is the newer reading's state word, whether that
 * state still runs a job, whether it carries temperatures and its partial flag. The machine tests
 * cover how readMachine picks between the JSON status reader, a native reader and a printer reader
 * reached through asPrinter, and how a failure becomes a bounded Reason.
 */
#include "devices/readers.h"
#include "devices/http.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

using namespace kelvora;

namespace {

// A printer reader that hands out prepared readings in turn and remembers what it was given.
struct ScriptedReader {
    // Replies are served front first, one per call. Once the queue is empty, each further call
    // fails, so a test that reads more often than it scripts sees a failure instead of a repeated
    // value.
    std::deque<Result<PrinterState>> replies;
    // Every setting the reader was called with, in call order, including calls that found no
    // reply.
    std::vector<PrinterSetting> seen;

    // The lambda captures this, so the ScriptedReader must outlive every DeviceReaders table
    // holding the returned function; the tests declare it before the table.
    PrinterReader fn() {
        return [this](const PrinterSetting& s) -> Result<PrinterState> {
            seen.push_back(s);
            if (replies.empty()) return fail("no reply scripted");
            auto r = replies.front();
            replies.pop_front();
            return r;
        };
    }
};

// Sets only the state word, while OK and StateKnown keep their defaults; this matters when the
// result goes straight into mergePrinterReading instead of through readPrinter.
PrinterState reading(std::string state) {
    PrinterState p;
    p.State = std::move(state);
    return p;
}

// The default id "p1" is the key readPrinter uses in the cache, so repeated calls with the same id
// share a merged history; an empty id bypasses the cache, as EmptyPrinterIdUsesNoCache shows.
PrinterSetting printer(std::string type, std::string id = "p1") {
    PrinterSetting s;
    s.agentType = std::move(type);
    s.printerId = std::move(id);
    s.baseUrl = "http://127.0.0.2";
    return s;
}

// The machineId "m1" is what a printer reader sees as printerId when a machine is read through
// asPrinter.
MachineSetting machine(std::string type, std::string baseUrl) {
    MachineSetting m;
    m.name = "M";
    m.machineId = "m1";
    m.agentType = std::move(type);
    m.baseUrl = std::move(baseUrl);
    return m;
}

// The closure copies state, tag and the log pointer, so log must outlive the reader. Each call
// appends tag, which lets Dispatch tell which road handled a read.
MachineReader machineReturning(std::string state, std::vector<std::string>* log, std::string tag) {
    return [=](const MachineSetting&) -> Result<MachineState> {
        log->push_back(tag);
        MachineState m;
        m.OK = true;
        m.State = state;
        return m;
    };
}

}  // namespace

TEST(ReadPrinter, UnknownTypeIsCaseSensitive) {
    ScriptedReader r;
    DeviceReaders t;
    t.printers["octoprint"] = r.fn();
    PrinterStateCache cache;
    // The table key is lowercase and the setting's type is capitalised, so no reader matches; the
    // reason quotes the type as given and the scripted reader is never called.
    PrinterState got = readPrinter(printer("Octoprint"), t, cache);
    EXPECT_FALSE(got.OK);
    EXPECT_EQ(got.Reason, "desteklenmeyen tip: Octoprint");
    EXPECT_TRUE(r.seen.empty());
}

TEST(ReadPrinter, ReaderErrorBecomesReasonCutAt160Bytes) {
    ScriptedReader r;
    std::string longText(158, 'x');
    longText += "çağrı başarısız";  // the 160-byte cut falls inside "ç"
    r.replies.push_back(fail(longText));
    r.replies.push_back(fail(std::string(200, 'e')));
    DeviceReaders t;
    t.printers["octoprint"] = r.fn();
    PrinterStateCache cache;

    PrinterState a = readPrinter(printer("octoprint"), t, cache);
    EXPECT_FALSE(a.OK);
    // A failed read yields the reader's error as Reason, expected to equal its first 160 bytes,
    // with an empty State.
    EXPECT_EQ(a.Reason.size(), 160u);
    EXPECT_EQ(a.Reason, longText.substr(0, 160));
    EXPECT_EQ(a.State, "");

    PrinterState b = readPrinter(printer("octoprint"), t, cache);
    EXPECT_EQ(b.Reason, std::string(160, 'e'));
    // Neither failure stored anything, so the cache is still empty.
    EXPECT_EQ(cache.size(), 0u);
}

TEST(ReadPrinter, MergesOverTheCachedReading) {
    ScriptedReader r;
    DeviceReaders t;
    t.printers["octoprint"] = r.fn();
    PrinterStateCache cache;
    const PrinterSetting s = printer("octoprint");

    // First reading without a state word: failure, nothing cached.
    PrinterState partial;
    partial.Progress = 10;
    r.replies.push_back(partial);
    // A reading with progress but no state word has nothing to merge with yet, so it fails with
    // the partial-data reason, loses its progress and is not cached.
    PrinterState first = readPrinter(s, t, cache);
    EXPECT_FALSE(first.OK);
    EXPECT_EQ(first.Reason, "durum belirlenemedi (kısmi veri)");
    EXPECT_FALSE(first.Progress);
    EXPECT_EQ(cache.size(), 0u);

    // printing with nozzle 210, then no state word but progress 40.
    PrinterState printing = reading("printing");
    printing.NozzleTemp = 210;
    printing.Message = "part.gcode";
    r.replies.push_back(printing);
    PrinterState withProgress;
    withProgress.Progress = 40;
    r.replies.push_back(withProgress);

    // The printing reading is cached under "p1", and the next one, carrying only progress 40, is
    // merged over it. State, nozzle 210 and file come from the cache, progress 40 is its own, and
    // the result is OK and known with an empty reason.
    PrinterState second = readPrinter(s, t, cache);
    EXPECT_TRUE(second.OK);
    EXPECT_TRUE(second.StateKnown);
    PrinterState third = readPrinter(s, t, cache);
    EXPECT_TRUE(third.OK);
    EXPECT_TRUE(third.StateKnown);
    EXPECT_EQ(third.State, "printing");
    EXPECT_EQ(third.NozzleTemp, 210);
    EXPECT_EQ(third.Progress, 40);
    EXPECT_EQ(third.Message, "part.gcode");
    EXPECT_EQ(third.Reason, "");

    // A paused reading without progress keeps the cached progress and file.
    r.replies.push_back(reading("paused"));
    // A paused printer still runs its job, so the absent progress and message are filled from the
    // cached 40 and "part.gcode".
    PrinterState paused = readPrinter(s, t, cache);
    EXPECT_EQ(paused.State, "paused");
    EXPECT_EQ(paused.Progress, 40);
    EXPECT_EQ(paused.Message, "part.gcode");

    // "idle" runs no job: the last job's progress and file do not stay, the temperatures do while
    // the printer reports one of its own; a present 0 is its own.
    PrinterState idle = reading("idle");
    idle.BedTemp = 35;
    r.replies.push_back(idle);
    // BedTemp 35 is the printer's own temperature, so the cached nozzle 210 stays. Idle ends the
    // job, so progress becomes absent and the message empty.
    PrinterState fourth = readPrinter(s, t, cache);
    EXPECT_EQ(fourth.State, "idle");
    EXPECT_FALSE(fourth.Progress);
    EXPECT_EQ(fourth.Message, "");
    EXPECT_EQ(fourth.NozzleTemp, 210);
    EXPECT_EQ(fourth.BedTemp, 35);
    PrinterState zero = idle;
    zero.Progress = 0;
    r.replies.push_back(zero);
    // A Progress holding 0 is present, not absent, so it is reported as 0 rather than dropped or
    // filled from the cache.
    EXPECT_EQ(readPrinter(s, t, cache).Progress, 0);

    // A failed read leaves the cache as it was.
    r.replies.push_back(fail("bağlantı reddedildi"));
    // The failed read returns OK false, while the cache still holds the idle reading with the
    // nozzle 210 merged earlier.
    EXPECT_FALSE(readPrinter(s, t, cache).OK);
    ASSERT_TRUE(cache.get("p1"));
    EXPECT_EQ(cache.get("p1")->State, "idle");
    EXPECT_EQ(cache.get("p1")->NozzleTemp, 210);

    // Another printer id starts on its own.
    PrinterState other;
    other.Progress = 5;
    r.replies.push_back(other);
    // The cache is keyed by printer id, so "p2" finds nothing although "p1" has a reading, and the
    // stateless reading fails.
    EXPECT_FALSE(readPrinter(printer("octoprint", "p2"), t, cache).OK);
}

TEST(ReadPrinter, ReadingsAreBounded) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> progress, want;
    };
    // Progress is clamped to 0..100, so 150 gives 100 and -5 gives 0. A -0.0 becomes 0 without a
    // sign bit and 42.5 passes unchanged, while infinities, NaN and absence all give no progress.
    const std::vector<Case> cases = {
        {150, 100}, {100, 100}, {-5, 0}, {-0.0, 0}, {42.5, 42.5}, {inf, {}}, {-inf, {}}, {nan, {}}, {{}, {}},
    };
    // Each case builds a fresh reader and cache and uses an empty printer id, so no earlier
    // reading can fill a dropped value.
    for (const auto& c : cases) {
        ScriptedReader r;
        DeviceReaders t;
        t.printers["octoprint"] = r.fn();
        PrinterState p = reading("printing");
        p.Progress = c.progress;
        p.ElapsedSec = inf;
        p.RemainingSec = 30;
        p.TotalSec = nan;
        p.NozzleTemp = nan;
        p.BedTarget = -inf;
        // 1e308 * 10 overflows to infinity, so the layer count is non-finite like the other
        // poisoned values.
        p.LayerCurrent = 1e308 * 10;
        r.replies.push_back(p);
        PrinterStateCache cache;
        PrinterState st = readPrinter(printer("octoprint", ""), t, cache);
        ASSERT_TRUE(st.OK);
        EXPECT_EQ(st.Progress, c.want) << (c.progress ? *c.progress : -1);
        if (st.Progress) {
            EXPECT_FALSE(std::signbit(*st.Progress));
        }
        // Non-finite numbers come back absent rather than clamped; only RemainingSec, a finite 30,
        // survives unchanged.
        EXPECT_FALSE(st.ElapsedSec);
        EXPECT_EQ(st.RemainingSec, 30);
        EXPECT_FALSE(st.TotalSec);
        EXPECT_FALSE(st.NozzleTemp);
        EXPECT_FALSE(st.BedTarget);
        EXPECT_FALSE(st.LayerCurrent);
    }

    // A device message is cut to 256 bytes without splitting a character.
    ScriptedReader r;
    DeviceReaders t;
    t.printers["octoprint"] = r.fn();
    PrinterState p = reading("printing");
    // Each "ş" is two bytes in UTF-8, so the message is 600 bytes. Since 256 is even, keeping 256
    // bytes ends on a character boundary and gives the first 128 characters.
    for (int i = 0; i < 300; ++i) p.Message += "ş";
    r.replies.push_back(p);
    PrinterStateCache cache;
    PrinterState st = readPrinter(printer("octoprint", ""), t, cache);
    EXPECT_EQ(st.Message.size(), 256u);
    EXPECT_EQ(st.Message, p.Message.substr(0, 256));

    // A machine: a completion rate of 1e308 times 100 is no progress; the message is cut too.
    DeviceReaders m;
    // Registered as a native road in a table with no JSON reader. The reader returns a non-finite
    // elapsed time and a 300-byte message.
    m.machines["mtconnect"] = {MachineRoad::Native, [](const MachineSetting&) -> Result<MachineState> {
                                   MachineState ms;
                                   ms.OK = true;
                                   ms.State = "printing";
                                   // 1e308 * 100 overflows to infinity before round1 receives it.
                                   ms.Progress = round1(1e308 * 100);
                                   ms.ElapsedSec = -std::numeric_limits<double>::infinity();
                                   ms.Message = std::string(300, 'x');
                                   return ms;
                               }};
    // Bounding applies to machine readings as well: progress and elapsed time come back absent and
    // the message is cut to 256 bytes.
    MachineState ms = readMachine(machine("mtconnect", "http://127.0.0.1:1"), m);
    ASSERT_TRUE(ms.OK);
    EXPECT_FALSE(ms.Progress);
    EXPECT_FALSE(ms.ElapsedSec);
    EXPECT_EQ(ms.Message.size(), 256u);
}

TEST(ReadPrinter, EmptyPrinterIdUsesNoCache) {
    ScriptedReader r;
    DeviceReaders t;
    t.printers["moonraker"] = r.fn();
    PrinterStateCache cache;
    r.replies.push_back(reading("printing"));
    PrinterState noState;
    noState.BedTemp = 60;
    r.replies.push_back(noState);

    // The first read succeeds but, with an empty id, is not stored.
    EXPECT_TRUE(readPrinter(printer("moonraker", ""), t, cache).OK);
    EXPECT_EQ(cache.size(), 0u);
    // The second, stateless reading therefore has no earlier state to merge over and fails with
    // the partial-data reason.
    PrinterState b = readPrinter(printer("moonraker", ""), t, cache);
    EXPECT_FALSE(b.OK);
    EXPECT_EQ(b.Reason, "durum belirlenemedi (kısmi veri)");
}

TEST(ReadPrinter, ReaderGetsTheWholeSetting) {
    ScriptedReader r;
    r.replies.push_back(reading("idle"));
    DeviceReaders t;
    t.printers["prusalink"] = r.fn();
    PrinterStateCache cache;
    PrinterSetting s = printer("prusalink");
    s.apiKey = "k";
    s.name = "Prusa";
    // The returned state is ignored. The test only checks that the reader receives the setting
    // with apiKey and name as set, not just type, id and address.
    readPrinter(s, t, cache);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].apiKey, "k");
    EXPECT_EQ(r.seen[0].name, "Prusa");
}

TEST(MergeCC2, FieldByField) {
    PrinterState older = reading("printing");
    older.OK = true;
    older.StateKnown = true;
    older.Reason = "eski";
    older.Message = "a.gcode";
    older.NozzleTemp = 200;
    older.BedTemp = 60;
    older.FilamentDetected = true;
    older.LayerCurrent = 3;

    PrinterState newer;  // no state word, not OK, carries a few values
    newer.Reason = "yeni";
    newer.BedTemp = 0;
    newer.FilamentDetected = false;
    newer.RemainingSec = 90;

    // Newer has no known state, so older's OK, State, StateKnown and Reason stay. Each value newer
    // carries wins, even BedTemp 0 and FilamentDetected false, and each value it lacks (nozzle,
    // message, layer) comes from older.
    PrinterState m = mergePrinterReading(older, newer);
    EXPECT_TRUE(m.OK);
    EXPECT_EQ(m.State, "printing");
    EXPECT_TRUE(m.StateKnown);
    EXPECT_EQ(m.Reason, "eski");
    EXPECT_EQ(m.Message, "a.gcode");
    EXPECT_EQ(m.NozzleTemp, 200);
    EXPECT_EQ(m.BedTemp, 0);
    EXPECT_EQ(m.FilamentDetected, false);
    EXPECT_EQ(m.RemainingSec, 90);
    EXPECT_EQ(m.LayerCurrent, 3);

    PrinterState paused = reading("paused");
    paused.StateKnown = true;
    paused.Message = "b.gcode";
    // With StateKnown set, paused replaces the state and its own message wins, while the nozzle it
    // lacks comes from older.
    PrinterState m2 = mergePrinterReading(older, paused);
    EXPECT_EQ(m2.State, "paused");
    EXPECT_EQ(m2.Message, "b.gcode");
    EXPECT_EQ(m2.NozzleTemp, 200);

    // A state word without StateKnown is not taken over.
    EXPECT_EQ(mergePrinterReading(older, reading("idle")).State, "printing");

    // An idle or error reading takes no job values from the older one; a job that still runs does.
    older.Progress = 99.6;
    older.ElapsedSec = 3500;
    older.RemainingSec = 14;
    older.TotalSec = 3514;
    struct Case {
        std::string state;
        bool keepsJob;
    };
    // Idle, error and offline end the job, while printing and paused continue it. BedTemp 61 is
    // the new reading's own temperature, so in every case older's nozzle 200 and filament flag are
    // kept.
    for (const Case& c : std::vector<Case>{
             {"idle", false}, {"error", false}, {"offline", false}, {"printing", true}, {"paused", true}}) {
        PrinterState now = reading(c.state);
        now.StateKnown = true;
        now.BedTemp = 61;
        PrinterState m3 = mergePrinterReading(older, now);
        EXPECT_EQ(m3.State, c.state);
        EXPECT_EQ(m3.NozzleTemp, 200) << c.state;
        EXPECT_EQ(m3.BedTemp, 61) << c.state;
        EXPECT_EQ(m3.FilamentDetected, true) << c.state;
        EXPECT_EQ(m3.Progress.has_value(), c.keepsJob) << c.state;
        EXPECT_EQ(m3.ElapsedSec.has_value(), c.keepsJob) << c.state;
        EXPECT_EQ(m3.RemainingSec.has_value(), c.keepsJob) << c.state;
        EXPECT_EQ(m3.TotalSec.has_value(), c.keepsJob) << c.state;
        EXPECT_EQ(m3.LayerCurrent.has_value(), c.keepsJob) << c.state;
        EXPECT_EQ(m3.Message, c.keepsJob ? "a.gcode" : "") << c.state;
        // Values the idle reading carries itself stay.
        now.Progress = 100;
        now.Message = "done.gcode";
        // Job values present in the new reading are kept even when its state ends the job.
        EXPECT_EQ(mergePrinterReading(older, now).Progress, 100) << c.state;
        EXPECT_EQ(mergePrinterReading(older, now).Message, "done.gcode") << c.state;
    }
}

// A printer that answered but reports no job and no temperature (a halted firmware, a closed
// port, Klipper not ready) carries nothing from the job and the heaters of before; a job that
// still runs keeps filling its gaps.
TEST(MergeCC2, APrinterWithoutJobOrTemperaturesKeepsNothing) {
    PrinterState older = reading("printing");
    // Older is a full printing reading with job values, both temperatures, both targets and the
    // filament flag.
    older.OK = older.StateKnown = true;
    older.Message = "bracket.gcode";
    older.Progress = 11.3;
    older.ElapsedSec = 600;
    older.RemainingSec = 4000;
    older.TotalSec = 4600;
    older.LayerCurrent = 12;
    older.NozzleTemp = 210;
    older.BedTemp = 60;
    older.NozzleTarget = 210;
    older.BedTarget = 60;
    older.FilamentDetected = true;

    struct Case {
        std::string state, message;
    };
    for (const Case& c : std::vector<Case>{{"offline", ""}, {"error", "Thermal Runaway"}, {"idle", ""}}) {
        PrinterState now = reading(c.state);
        now.OK = now.StateKnown = true;
        now.Message = c.message;
        // The new reading names no temperature and is not partial. With a state that ends the job,
        // nothing of older is inherited, heaters and filament included, and only its own message
        // stays.
        PrinterState m = mergePrinterReading(older, now);
        EXPECT_EQ(m.State, c.state);
        EXPECT_EQ(m.Message, c.message) << c.state;
        EXPECT_FALSE(m.Progress) << c.state;
        EXPECT_FALSE(m.ElapsedSec) << c.state;
        EXPECT_FALSE(m.RemainingSec) << c.state;
        EXPECT_FALSE(m.TotalSec) << c.state;
        EXPECT_FALSE(m.LayerCurrent) << c.state;
        EXPECT_FALSE(m.NozzleTemp) << c.state;
        EXPECT_FALSE(m.BedTemp) << c.state;
        EXPECT_FALSE(m.NozzleTarget) << c.state;
        EXPECT_FALSE(m.BedTarget) << c.state;
        EXPECT_FALSE(m.FilamentDetected) << c.state;
    }
    // The same job without temperatures in one reading keeps them, and its own values.
    for (const char* state : {"printing", "paused"}) {
        PrinterState now = reading(state);
        now.OK = now.StateKnown = true;
        // A running job fills every gap from older, temperatures as well as progress and file.
        PrinterState m = mergePrinterReading(older, now);
        EXPECT_EQ(m.NozzleTemp, 210) << state;
        EXPECT_EQ(m.BedTarget, 60) << state;
        EXPECT_EQ(m.Progress, 11.3) << state;
        EXPECT_EQ(m.Message, "bracket.gcode") << state;
    }
    // A report of only what changed (a Bambu P1 delta, a CC2 push) that turns idle leaves the
    // heaters as they were: it ends the job's values, not the temperatures it did not name.
    {
        PrinterState delta = reading("idle");
        delta.OK = delta.StateKnown = delta.Partial = true;
        // Partial marks a reading that names only changed fields. Heaters it leaves out keep
        // older's values, while idle still clears the progress.
        PrinterState m = mergePrinterReading(older, delta);
        EXPECT_EQ(m.NozzleTemp, 210);
        EXPECT_EQ(m.BedTarget, 60);
        EXPECT_FALSE(m.Progress);
    }
    // Through the cache: an offline printer's next readings start from nothing of before.
    ScriptedReader r;
    DeviceReaders t;
    t.printers["octoprint"] = r.fn();
    PrinterStateCache cache;
    r.replies.push_back(older);
    r.replies.push_back(reading("offline"));
    PrinterState noState;
    noState.BedTemp = 24;
    r.replies.push_back(noState);
    // The full printing reading is cached, so its nozzle 210 is returned.
    EXPECT_EQ(readPrinter(printer("octoprint"), t, cache).NozzleTemp, 210);
    // The offline reading replaces the cache entry with one that holds none of the earlier
    // temperatures or job values.
    PrinterState off = readPrinter(printer("octoprint"), t, cache);
    EXPECT_EQ(off.State, "offline");
    EXPECT_FALSE(off.NozzleTemp);
    EXPECT_FALSE(off.Progress);
    EXPECT_EQ(off.Message, "");
    // The stateless reading with bed 24 merges over that offline entry. Its state comes from the
    // cache, bed 24 is its own, and no nozzle value remains to inherit.
    PrinterState after = readPrinter(printer("octoprint"), t, cache);
    EXPECT_EQ(after.State, "offline");
    EXPECT_EQ(after.BedTemp, 24);
    EXPECT_FALSE(after.NozzleTemp);
}

TEST(ReadMachine, Dispatch) {
    std::vector<std::string> log;
    ScriptedReader bambu;
    PrinterState bambuReading = reading("printing");
    bambuReading.NozzleTemp = 220;
    bambuReading.BedTemp = 55;
    bambuReading.Progress = 12;
    bambuReading.Message = "plate_1";
    bambuReading.LayerCurrent = 7;
    ScriptedReader marlin;

    // Starts from the default table, so types without an override, such as the OPC UA entry, use
    // their real readers. The overridden entries log which road handled each call.
    DeviceReaders t = defaultDeviceReaders();
    t.jsonStatus = machineReturning("idle", &log, "json");
    t.machines["grbl"].read = machineReturning("printing", &log, "grbl");
    t.machines["mtconnect"].read = machineReturning("idle", &log, "mtconnect");
    t.machines["ruida"].read = nullptr;  // stands for a family whose reader this build lacks
    t.printers["bambu"] = bambu.fn();
    t.printers["marlin"] = marlin.fn();

    struct Case {
        std::string type, baseUrl, wantRoad, wantReason;
    };
    // The road follows type and address. For grbl, an address isHTTPURL accepts goes to the JSON
    // status reader and any other to its native reader. In these cases modbus, http, cncjs,
    // linuxcnc and lightburn go to the JSON reader, even with an empty or scheme-less address,
    // while mtconnect stays native for an http address.
    const std::vector<Case> cases = {
        {"grbl", " HTTP://127.0.0.2/status", "json", ""},
        {"grbl", "https://127.0.0.2/", "json", ""},
        {"grbl", "127.0.0.2:23", "grbl", ""},
        {"grbl", "httpx://127.0.0.2", "grbl", ""},
        {"modbus", "http://127.0.0.2/s", "json", ""},
        {"http", "127.0.0.2/status", "json", ""},
        {"cncjs", "", "json", ""},
        {"linuxcnc", "http://127.0.0.2", "json", ""},
        {"lightburn", "http://127.0.0.2", "json", ""},
        {"mtconnect", "http://127.0.0.2:5000", "mtconnect", ""},
        // The OPC UA reader itself: an address without a state node fails before any connection.
        {"opcua", "opc.tcp://127.0.0.2:4840", "",
         "OPC UA eşlemesi eksik: opc.tcp://host:4840?state=<NodeId> biçiminde gir"},
        {"opcua", "http://127.0.0.2/status", "json", ""},
        // Native readers not in the table read as unsupported; their HTTP road still works.
        {"ruida", "127.0.0.2", "", "desteklenmeyen makine tipi: ruida"},
        {"plc", "http://127.0.0.2", "", "desteklenmeyen makine tipi: plc"},
        {"GRBL", "127.0.0.2", "", "desteklenmeyen makine tipi: GRBL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.baseUrl);
        log.clear();
        MachineState got = readMachine(machine(c.type, c.baseUrl), t);
        // An empty expected road means no logged reader may run and the result must carry the
        // expected reason.
        if (c.wantRoad.empty()) {
            EXPECT_TRUE(log.empty());
            EXPECT_FALSE(got.OK);
            EXPECT_EQ(got.Reason, c.wantReason);
        } else {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0], c.wantRoad);
            EXPECT_TRUE(got.OK);
        }
    }

    // A printer family as a machine: read through asPrinter, temperatures and layer dropped.
    bambu.replies.push_back(bambuReading);
    // The printer reader receives asPrinter of the machine, so machineId "m1" arrives as
    // printerId. The machine state keeps state, progress and message, while temperatures and layer
    // have no field in it.
    MachineState b = readMachine(machine("bambu", "127.0.0.2"), t);
    EXPECT_TRUE(b.OK);
    EXPECT_EQ(b.State, "printing");
    EXPECT_EQ(b.Progress, 12);
    EXPECT_EQ(b.Message, "plate_1");
    EXPECT_EQ(b.Reason, "");
    ASSERT_EQ(bambu.seen.size(), 1u);
    EXPECT_EQ(bambu.seen[0].printerId, "m1");
    EXPECT_EQ(bambu.seen[0].baseUrl, "127.0.0.2");

    // ... without a state word it fails; its error is cut to 160 bytes.
    bambu.replies.push_back(PrinterState{});
    // An empty reading has no state word, so this printer road fails with the same partial-data
    // reason readPrinter gives.
    EXPECT_EQ(readMachine(machine("bambu", "127.0.0.2"), t).Reason, "durum belirlenemedi (kısmi veri)");
    bambu.replies.push_back(fail(std::string(170, 'z')));
    MachineState be = readMachine(machine("bambu", "127.0.0.2"), t);
    EXPECT_FALSE(be.OK);
    // A 170-byte error comes back as 160 bytes.
    EXPECT_EQ(be.Reason, std::string(160, 'z'));

    // Marlin: OK true on success, also without a state word; its error is the Reason.
    marlin.replies.push_back(reading("printing"));
    marlin.replies.push_back(PrinterState{});
    marlin.replies.push_back(fail("seri port açılamadı"));
    // Unlike the road above, this type reports OK for an empty reading without a state word. The
    // third call returns the reader's error text as Reason.
    EXPECT_TRUE(readMachine(machine("marlin", "serial:/dev/ttyUSB0@115200"), t).OK);
    EXPECT_TRUE(readMachine(machine("marlin", "serial:/dev/ttyUSB0@115200"), t).OK);
    MachineState mf = readMachine(machine("marlin", "serial:/dev/ttyUSB0@115200"), t);
    EXPECT_FALSE(mf.OK);
    EXPECT_EQ(mf.Reason, "seri port açılamadı");
}

TEST(ReadMachine, MachineReadsAreNotCached) {
    ScriptedReader bambu;
    bambu.replies.push_back(reading("printing"));
    DeviceReaders t;
    t.printers["bambu"] = bambu.fn();
    // lastPrinterStates may already hold entries from other tests, so the test compares sizes
    // before and after instead of expecting zero, then checks that "m1" was not added.
    size_t before = lastPrinterStates().size();
    EXPECT_TRUE(readMachine(machine("bambu", "127.0.0.2"), t).OK);
    EXPECT_EQ(lastPrinterStates().size(), before);
    EXPECT_FALSE(lastPrinterStates().get("m1"));
}

TEST(ReadMachine, WrapMachine) {
    MachineState ok;
    ok.OK = true;
    ok.State = "printing";
    ok.Progress = 3;
    // A successful result passes through unchanged.
    MachineState same = wrapMachine(ok);
    EXPECT_TRUE(same.OK);
    EXPECT_EQ(same.Progress, 3);
    // A failure becomes a state with OK false and an empty State, and 161 bytes of error are cut
    // to 160.
    MachineState failed = wrapMachine(Result<MachineState>(fail(std::string(161, 'q'))));
    EXPECT_FALSE(failed.OK);
    EXPECT_EQ(failed.State, "");
    EXPECT_EQ(failed.Reason, std::string(160, 'q'));
}

TEST(Readings, IsHTTPURL) {
    // Leading whitespace is skipped, and the http or https scheme matches in any letter case but
    // must be followed by "://" at the start of the text. Nothing is needed after it, and a
    // bracketed IPv6 host is accepted.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://a", true},   {" HTTPS://a", true}, {"\thttp://", true},  {"http:/a", false},     {"ftp://a", false},
        {"a/http://", false}, {"", false},          {"httpx://a", false}, {"Http://[::1]", true},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(isHTTPURL(text), want) << text;
}

TEST(Readings, Conversions) {
    MachineSetting m{.name = "Lazer",
                     .machineId = "m9",
                     .secret = "s",
                     .agentType = "ruida",
                     .baseUrl = "127.0.0.3",
                     .apiKey = "k",
                     .cameraUrl = "http://127.0.0.3/cam",
                     .cameraIntervalMin = 5};
    // asPrinter copies the fields both settings share and maps machineId to printerId. The energy
    // fields have no machine counterpart and stay empty.
    PrinterSetting p = asPrinter(m);
    EXPECT_EQ(p.name, "Lazer");
    EXPECT_EQ(p.printerId, "m9");
    EXPECT_EQ(p.secret, "s");
    EXPECT_EQ(p.agentType, "ruida");
    EXPECT_EQ(p.baseUrl, "127.0.0.3");
    EXPECT_EQ(p.apiKey, "k");
    EXPECT_EQ(p.cameraUrl, "http://127.0.0.3/cam");
    EXPECT_EQ(p.cameraIntervalMin, 5);
    EXPECT_EQ(p.energyType, "");
    EXPECT_EQ(p.energyUrl, "");

    PrinterState ps = reading("paused");
    ps.Progress = 50;
    ps.Message = "m";
    ps.Reason = "r";
    ps.ElapsedSec = 1;
    ps.RemainingSec = 2;
    ps.TotalSec = 3;
    // reading leaves OK unset, yet machineFromPrinter reports OK true. The Reason is dropped,
    // while state, progress, message and the three timings are copied.
    MachineState ms = machineFromPrinter(ps);
    EXPECT_TRUE(ms.OK);
    EXPECT_EQ(ms.State, "paused");
    EXPECT_EQ(ms.Progress, 50);
    EXPECT_EQ(ms.Message, "m");
    EXPECT_EQ(ms.Reason, "");
    EXPECT_EQ(ms.ElapsedSec, 1);
    EXPECT_EQ(ms.RemainingSec, 2);
    EXPECT_EQ(ms.TotalSec, 3);
}
