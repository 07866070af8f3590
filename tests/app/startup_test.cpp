#include <vector>

#include <gtest/gtest.h>

#include "app/startup.h"

namespace kelvora {
namespace {

TEST(StartSwitches, OnlyExactWholeArgumentsCount) {
    struct Case {
        std::vector<const char*> args;
        bool quit;
        bool hidden;
    };
    const std::vector<Case> cases = {
        {{}, false, false},
        {{"--tray"}, false, true},
        {{"--hidden"}, false, true},
        {{"--quit"}, true, false},
        {{"--tray", "--quit"}, true, true},
        {{"--TRAY"}, false, false},
        {{"--tray=1"}, false, false},
        {{"-tray"}, false, false},
        {{"--tray "}, false, false},
        {{"--Quit", "--quit=now", "quit"}, false, false},
        {{"x", "--hidden", "y"}, false, true},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"--quit"};  // the program path itself never counts
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto s = parseSwitches(static_cast<int>(argv.size()), argv.data());
        std::string label;
        for (auto* a : c.args) label += std::string(a) + " ";
        EXPECT_EQ(s.quit, c.quit) << label;
        EXPECT_EQ(s.hidden, c.hidden) << label;
    }
}

}  // namespace
}  // namespace kelvora
