// The families of this folder are reached through the process-wide reader tables.
#include <gtest/gtest.h>

#include <string>

#include "devices/readers.h"
#include "tests/devices/printer_fixtures.h"
#include "tests/peers/fake_duet.h"
#include "tests/peers/fake_formlabs.h"
#include "tests/peers/fake_moonraker.h"
#include "tests/peers/fake_octoprint.h"
#include "tests/peers/fake_prusalink.h"
#include "tests/peers/fake_ultimaker.h"
#include "tests/peers/flashforge_peer.h"
#include "tests/peers/grbl_peer.h"
#include "tests/peers/modbus_peer.h"
#include "tests/peers/mtconnect_peer.h"
#include "tests/peers/peers.h"
#include "tests/peers/ruida_peer.h"
#include "tests/peers/snapmaker_peer.h"

using namespace kelvora;
using namespace kelvora::peers;
using namespace kelvora::devicetest;
using nlohmann::json;

namespace {

// Builds a MachineSetting for one agent type, with machineId "m-" + type so each family gets its
// own id, e.g. "m-grbl".
MachineSetting machine(std::string type, std::string baseUrl) {
    MachineSetting m;
    m.name = "M";
    m.machineId = "m-" + type;
    m.secret = "s";
    m.agentType = std::move(type);
    m.baseUrl = std::move(baseUrl);
    return m;
}

}  // namespace

TEST(RegisteredReaders, Machines) {
    // The Grbl case below expects this peer's Run status line to read as state "printing" with
    // message "GRBL Run".
    peers::GrblPeer grbl({"", "<Run|MPos:0,0,0|FS:100,0>\r\n"});
    peers::MTConnectPeer mtc;
    // The Execution value FEED_HOLD and Program O42 in this document are expected to come back as
    // state "paused" with message "O42".
    mtc.setDocument(peers::MTConnectPeer::currentDocument(
        R"(<Execution dataItemId="e">FEED_HOLD</Execution><Program dataItemId="p">O42</Program>)"));
    peers::ModbusServer plc;
    // The modbus case reads this holding value through the ?state=40001 query of its address and
    // expects state "error" with an empty message.
    plc.setHolding(0, 3);

    struct Case {
        MachineSetting setting;
        const char* state;
        const char* message;
    } cases[] = {
        {machine("grbl", grbl.address()), "printing", "GRBL Run"},
        {machine("mtconnect", mtc.base()), "paused", "O42"},
        {machine("modbus", "modbus://" + plc.address() + "?state=40001"), "error", ""},
    };
    // readMachine picks the reader by agentType from the process-wide tables, and the type is
    // streamed with each check so a failure names its family.
    for (const auto& c : cases) {
        MachineState m = readMachine(c.setting);
        EXPECT_TRUE(m.OK) << c.setting.agentType << ": " << m.Reason;
        EXPECT_EQ(m.State, c.state) << c.setting.agentType;
        EXPECT_EQ(m.Message, c.message) << c.setting.agentType;
    }
    // A failure becomes the reading's reason.
    MachineState bad = readMachine(machine("modbus", "modbus://" + plc.address()));
    // The address has no ?state= query, so the modbus reader fails; readMachine returns OK false
    // and carries the reader's text as Reason.
    EXPECT_FALSE(bad.OK);
    EXPECT_EQ(bad.Reason, "Modbus eşlemesi eksik: adreste ?state=<register> gerekli");
}

// The registered Ruida reader reads from UDP 40200, the port its controller answers to. On the
// host any program (another test process, an ephemeral port the kernel hands out) may hold it:
// the read runs in a network namespace of the test's own, where the port is the test's.
TEST(RegisteredReaders, RuidaFromTheControllersReplyPort) {
    std::string failures, why;
    // The lambda runs inside the helper's own namespace and reports through its failed string,
    // which reaches failures; the call gives up after the 60-second limit.
    const int status = peers::runInOwnNetworkNamespaceSaying(
        [](std::string& failed) {
            peers::RuidaPeer laser;
            // A value of 1 at 0x0400 is expected to read as "printing" with no message.
            laser.setMemory(0x0400, 1);
            MachineState m = readMachine(machine("ruida", laser.host()));
            if (!m.OK) failed += "not read: " + m.Reason + "\n";
            if (m.State != "printing") failed += "state: " + m.State + "\n";
            if (!m.Message.empty()) failed += "message: " + m.Message + "\n";
            // A nonzero exit marks a mismatch, and the collected lines explain it through
            // failures.
            return failed.empty() ? 0 : 1;
        },
        std::chrono::seconds(60), &failures, &why);
    // A status of -1 means the helper could not run the read; the test is skipped with the text
    // the helper left in why.
    if (status == -1) GTEST_SKIP() << why;
    EXPECT_EQ(status, 0) << failures;
}

TEST(RegisteredReaders, Printers) {
    // The serial "SN1" and check code "CC" given here must match the "SN1:CC" apiKey below.
    peers::FlashforgeHttpPeer ff("SN1", "CC");
    ff.setDetail({{"status", "printing"}, {"printProgress", 0.1}, {"printFileName", "a.gx"}});
    peers::SnapmakerPeer sm;
    sm.acceptToken("tok");
    // The status word "PAUSED" is upper case and the progress a fraction; the checks below expect
    // "paused" and 25.
    sm.setStatus({{"status", "PAUSED"}, {"progress", 0.25}, {"fileName", "b.gcode"}});

    PrinterSetting f;
    f.printerId = "p-ff-registered";
    f.agentType = "flashforge";
    f.baseUrl = ff.base();
    f.apiKey = "SN1:CC";
    PrinterState a = readPrinter(f);
    EXPECT_TRUE(a.OK) << a.Reason;
    EXPECT_TRUE(a.StateKnown);
    EXPECT_EQ(a.State, "printing");
    // printProgress 0.1 is scaled to a whole percent: 0.1 × 100 = 10.
    EXPECT_EQ(a.Progress, 10);
    EXPECT_EQ(a.Message, "a.gx");

    PrinterSetting s;
    s.printerId = "p-sm-registered";
    s.agentType = "snapmaker";
    s.baseUrl = sm.address();
    s.apiKey = "tok";
    PrinterState b = readPrinter(s);
    EXPECT_TRUE(b.OK) << b.Reason;
    EXPECT_EQ(b.State, "paused");
    EXPECT_EQ(b.Progress, 25);

    // A reading without a state word keeps the cached one (merged by readPrinter).
    sm.setStatus({{"progress", 0.5}});
    // The same printerId as reading b, so readPrinter merges this reply with what it cached from
    // b: state "paused" and message "b.gcode" survive, while progress 0.5 becomes 50.
    PrinterState c = readPrinter(s);
    EXPECT_TRUE(c.OK) << c.Reason;
    EXPECT_EQ(c.State, "paused");
    EXPECT_EQ(c.Progress, 50);
    EXPECT_EQ(c.Message, "b.gcode");
}

TEST(HttpPrinters, EveryFamilyOnIPv6) {
    FakeOctoPrint octo("k");
    FakeOctoPrint::Printer printing;
    printing.stateText = "Printing";
    printing.completion = 10;
    octo.setPrinter(printing);
    FakeMoonraker moon("k");
    moon.setAttribute("print_stats", "state", "printing");
    FakePrusaLink prusa;
    // The digest user and password here match the "u:p" key given to the prusalink family below.
    prusa.requireDigest("u", "p", true);
    prusa.setStatus({{"printer", {{"state", "PRINTING"}}}});
    FakeDuet duet;
    duet.setMachine({.status = "processing"});
    FakeUltiMaker um;
    um.setPrinterStatus("printing");
    FakeFormlabs form;
    form.setDevices(json::array({FakeFormlabs::device("F", "PRINTING")}));

    struct Family {
        FakeHttpDevice* dev;
        std::string type, key;
    };
    const std::vector<Family> families = {
        {&octo, "octoprint", "k"}, {&moon, "moonraker", "k"}, {&moon, "creality", "k"}, {&prusa, "prusalink", "u:p"},
        {&duet, "rrf", ""},        {&um, "ultimaker", ""},    {&form, "formlabs", ""},
    };
    // moon serves both "moonraker" and "creality", so a device is started only while its port is
    // still 0, and each is started once on IPv6 loopback.
    for (const auto& f : families)
        if (f.dev->port() == 0) f.dev->start(Loopback::V6);
    // An explicit cache is passed in; each family has its own printerId "v6-" + type, so the cache
    // ends with one entry per family, seven in all.
    PrinterStateCache cache;
    for (const auto& f : families) {
        PrinterSetting s = setting(f.type, f.dev->baseUrl(), f.key);
        s.printerId = "v6-" + f.type;
        PrinterState st = readPrinter(s, deviceReaders(), cache);
        EXPECT_TRUE(st.OK) << f.type << ": " << st.Reason;
        EXPECT_EQ(st.State, "printing") << f.type;
    }
    EXPECT_EQ(cache.size(), families.size());
}
