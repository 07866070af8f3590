#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "devices/readers.h"
#include "tests/peers/fake_octoprint.h"

using namespace kelvora;
using namespace kelvora::peers;

// One printer read from many tasks at once, as overlapping poll cycles and the diagnostics report do,
// while the device changes its state under them: every read opens its own connection and works on
// its own reading, and the shared cache stays whole.
TEST(ReadStress, OnePrinterFromManyThreads) {
    FakeOctoPrint dev("stress-key");
    FakeOctoPrint::Printer printing;
    printing.stateText = "Printing";
    printing.toolActual = 215;
    printing.bedActual = 60;
    printing.fileName = "stress.gcode";
    printing.completion = 37.5;
    FakeOctoPrint::Printer paused = printing;
    paused.stateText = "Paused";
    dev.setPrinter(printing);
    dev.start();

    PrinterSetting s;
    s.printerId = "stress-printer";
    s.agentType = "octoprint";
    s.baseUrl = dev.baseUrl();
    s.apiKey = "stress-key";

    // The first reading is a printing one, so the cache holds a progress from then on.
    ASSERT_TRUE(readPrinter(s).OK);

    std::atomic<bool> done{false};
    std::thread flipper([&] {
        bool p = false;
        while (!done) {
            dev.setPrinter(p ? printing : paused);
            p = !p;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    constexpr int kThreads = 12;
    constexpr int kReads = 15;
    std::vector<std::vector<PrinterState>> got(kThreads);
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) got[t].push_back(readPrinter(s));
        });
    }
    for (auto& th : readers) th.join();
    done = true;
    flipper.join();

    const std::set<std::string> states = {"printing", "paused"};
    for (const auto& list : got) {
        ASSERT_EQ(list.size(), static_cast<size_t>(kReads));
        for (const PrinterState& st : list) {
            ASSERT_TRUE(st.OK) << st.Reason;
            EXPECT_TRUE(states.count(st.State)) << st.State;
            EXPECT_EQ(st.NozzleTemp, 215);
            EXPECT_EQ(st.BedTemp, 60);
            EXPECT_EQ(st.Message, "stress.gcode");
            // A paused reading has no progress of its own and keeps the cached one.
            EXPECT_EQ(st.Progress, 37.5);
        }
    }
    auto cached = lastPrinterStates().get("stress-printer");
    ASSERT_TRUE(cached);
    EXPECT_TRUE(states.count(cached->State));
    EXPECT_EQ(dev.requests().size(), static_cast<size_t>(3 * (kThreads * kReads + 1)));
}
