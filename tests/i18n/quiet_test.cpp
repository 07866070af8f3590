#include "app/quiet.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

using namespace kelvora;

namespace {

std::tm at(int h, int m, int s = 0) {
    std::tm t{};
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

}  // namespace

TEST(Quiet, ParseHHMM) {
    struct Case {
        const char* in;
        std::optional<int> want;
    } cases[] = {
        {"22:00", 22 * 60},       {"07:00", 7 * 60},
        {"7:5", 7 * 60 + 5},      {"0:0", 0},
        {"23:59", 23 * 60 + 59},  {" 7: 30", 7 * 60 + 30},
        {"+7:05", 7 * 60 + 5},    {"07:05pm", 7 * 60 + 5},
        {"07:05:59", 7 * 60 + 5}, {"-0:10", 10},
        {"24:00", std::nullopt},  {"25:00", std::nullopt},
        {"12:60", std::nullopt},  {"-1:00", std::nullopt},
        {"7", std::nullopt},      {"", std::nullopt},
        {"   ", std::nullopt},    {"7 :05", std::nullopt},
        {"7:", std::nullopt},     {":30", std::nullopt},
        {"ab:cd", std::nullopt},  {"7.30", std::nullopt},
        {"+ 7:00", std::nullopt}, {"99999999999999999999:00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHHMM(c.in), c.want) << '"' << c.in << '"';
}

TEST(Quiet, Windows) {
    struct Case {
        const char* start;
        const char* end;
        int h, m;
        bool want;
    } cases[] = {
        // Across midnight.
        {"22:00", "07:00", 23, 30, true},
        {"22:00", "07:00", 6, 59, true},
        {"22:00", "07:00", 0, 0, true},
        {"22:00", "07:00", 22, 0, true},
        {"22:00", "07:00", 7, 0, false},
        {"22:00", "07:00", 21, 59, false},
        {"22:00", "07:00", 12, 0, false},
        // Within one day.
        {"09:00", "17:30", 9, 0, true},
        {"09:00", "17:30", 17, 29, true},
        {"09:00", "17:30", 17, 30, false},
        {"09:00", "17:30", 8, 59, false},
        {"7:5", "8:0", 7, 5, true},
        {"7:5", "8:0", 7, 4, false},
        // No window at all.
        {"22:00", "22:00", 22, 0, false},
        {"25:00", "07:00", 23, 0, false},
        {"22:00", "25:00", 23, 0, false},
        {"7", "22:00", 12, 0, false},
        {"22:00", "7", 23, 0, false},
        {"", "07:00", 3, 0, false},
        {"22:00", "", 23, 0, false},
        {"", "", 0, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inQuietHours(c.start, c.end, at(c.h, c.m)), c.want)
            << c.start << "-" << c.end << " at " << c.h << ":" << c.m;
    // Seconds do not move the time past the end of the window.
    EXPECT_TRUE(inQuietHours("22:00", "07:00", at(6, 59, 59)));
}
