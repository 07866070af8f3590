#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devices/readers_extra.h"
#include "tests/peers/flashforge_peer.h"

using namespace kelvora;
using kelvora::peers::FlashforgeLinePeer;

TEST(FlashforgeStates, StatusWords) {
    struct Case {
        const char* in;
        const char* http;
        const char* snap;
    } cases[] = {
        {"", "", ""},
        {"  ", "", ""},
        {"busy", "printing", "idle"},
        {"HEATING", "printing", "idle"},
        {"printing", "printing", "idle"},
        {"calibrate_doing", "printing", "idle"},
        {"paused", "paused", "paused"},
        {"pausing", "paused", "paused"},
        {"error", "error", "idle"},
        {"ready", "idle", "idle"},
        {"completed", "idle", "idle"},
        {"RUNNING", "idle", "printing"},
        {"starting", "idle", "printing"},
        {"IDLE", "idle", "idle"},
        {"FINISHED", "idle", "idle"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flashforgeHTTPState(c.in), c.http) << c.in;
        EXPECT_EQ(snapmakerState(c.in), c.snap) << c.in;
    }
}

TEST(FlashforgeLegacy, ParsesReplies) {
    struct Case {
        const char* name;
        std::string m119, m27, m105;
        const char* state;
        std::optional<double> progress, nozzle, nozzleTarget, bed, bedTarget;
        const char* file;
    } cases[] = {
        {"idle printer", FlashforgeLinePeer::m119("READY", "READY", ""), FlashforgeLinePeer::m27(0, 0),
         FlashforgeLinePeer::m105("T0:24 /0 B:23 /0"), "idle", {}, 24, 0, 23, 0, ""},
        {"building", FlashforgeLinePeer::m119("BUILDING_FROM_SD", "MOVING", "benchy.gx"),
         FlashforgeLinePeer::m27(1024, 4096), FlashforgeLinePeer::m105("T0:210 /215 B:60/60"), "printing", 25, 210,
         215, 60, 60, "benchy.gx"},
        {"paused", FlashforgeLinePeer::m119("BUILDING_FROM_SD", "PAUSED", " part 2.gx "),
         FlashforgeLinePeer::m27(1, 3), "", "paused", 33.3, {}, {}, {}, {}, "part 2.gx"},
        {"upper-case progress line", "", "SD PRINTING BYTE 50 / 200", "", "", 25, {}, {}, {}, {}, ""},
        {"later match wins", "", "", "T0:200 /210 B:50 /55\r\nT0:201.5 /210 B:-1.5 /55", "", {}, 201.5, 210, -1.5,
         55, ""},
        {"unreadable numbers skipped", "", "", "T0:. /210 B:60 /60", "", {}, {}, {}, 60, 60, ""},
        {"no size", FlashforgeLinePeer::m119("READY", "READY", ""), "SD printing byte 10/0", "", "idle", {}, {}, {},
         {}, {}, ""},
        {"nothing", "", "", "", "", {}, {}, {}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        FlashforgeLegacyStatus st = parseFlashforgeLegacy(c.m119, c.m27, c.m105);
        EXPECT_EQ(st.state, c.state) << c.name;
        EXPECT_EQ(st.progress, c.progress) << c.name;
        EXPECT_EQ(st.nozzle, c.nozzle) << c.name;
        EXPECT_EQ(st.nozzleTarget, c.nozzleTarget) << c.name;
        EXPECT_EQ(st.bed, c.bed) << c.name;
        EXPECT_EQ(st.bedTarget, c.bedTarget) << c.name;
        EXPECT_EQ(st.file, c.file) << c.name;
    }
}
