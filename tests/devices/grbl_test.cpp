#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "devices/readers_machine.h"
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
