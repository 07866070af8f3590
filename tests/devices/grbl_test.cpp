#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devices/readers_machine.h"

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
