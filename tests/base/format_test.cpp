#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"

using namespace kelvora;
using namespace std::chrono_literals;

TEST(Format, VerbsAsGoPrintsThem) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {strf("%s:%d", "host", 80), "host:80"},
        {strf("%v %v %v", true, 42, "x"), "true 42 x"},
        {strf("%v", 1.5), "1.5"},
        {strf("%v", 100000.0), "100000"},
        {strf("%v", 1e6), "1e+06"},
        {strf("%v", 0.0001), "0.0001"},
        {strf("%v", 0.00001), "1e-05"},
        {strf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
        {strf("%q", "ğü"), "\"ğü\""},
        {strf("%x", 255), "ff"},
        {strf("%x", uint64_t{0xdeadbeef}), "deadbeef"},
        {strf("%.0f", 12000.0), "12000"},
        {strf("%.1f", 0.25), "0.2"},
        {strf("%.2f", 1.005), "1.00"},
        {strf("%.1f g", 12.34), "12.3 g"},
        {strf("%[2]s on %[1]s", "P1", "a.gcode"), "a.gcode on P1"},
        {strf("%d%%", 50), "50%"},
        {strf("%v", 90s), "1m30s"},
        {strf("%w", Error("boom")), "boom"},
        {strf("%02d:%02d", 7, 5), "07:05"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchesNeverReadPastTheArguments) {
    EXPECT_EQ(strf("%d and %s", 1), "1 and %!s(MISSING)");
    EXPECT_EQ(strf("%d", "x"), "%!d(string=x)");
    EXPECT_EQ(strf("%s", 5), "%!s(int=5)");
    EXPECT_EQ(strf("plain", 5), "plain%!(EXTRA int=5)");
    EXPECT_EQ(strf("%[3]s", "a"), "%!s(BADINDEX)");
    EXPECT_EQ(strf("trailing %"), "trailing %!(NOVERB)");
}

TEST(Format, ErrorfKeepsTheWrappedCause) {
    Error inner("connection refused");
    Error e = errorf("durum register'ı: %w", inner);
    EXPECT_EQ(e.message, "durum register'ı: connection refused");
    ASSERT_TRUE(e.cause);
    EXPECT_EQ(e.cause->message, "connection refused");
    EXPECT_TRUE(e.is("connection refused"));
    EXPECT_FALSE(errorf("%v", inner).cause);
}

TEST(Durations, GoStyleTexts) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* want;
    } cases[] = {
        {0s, "0s"}, {45s, "45s"}, {90s, "1m30s"}, {5min, "5m0s"}, {6h, "6h0m0s"},
        {400ms, "400ms"}, {1500ms, "1.5s"}, {1ns, "1ns"}, {1500us, "1.5ms"}, {-2s, "-2s"},
        {3h + 2min + 1s + 500ms, "3h2m1.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(Times, Rfc3339RoundTrip) {
    auto t = parseRfc3339("2026-12-16T02:42:07Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(rfc3339(*t), "2026-12-16T02:42:07Z");
    auto n = parseRfc3339("2026-12-16T05:42:07.250+03:00");
    ASSERT_TRUE(n);
    EXPECT_EQ(rfc3339Nano(*n), "2026-12-16T02:42:07.25Z");
    EXPECT_FALSE(parseRfc3339("2026-12-16 02:42"));
    EXPECT_FALSE(parseRfc3339("2026-13-16T02:42:07Z"));
}

TEST(Times, Rfc3339OutOfRangeAndImpossibleTimesAreNoTimes) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"2024-02-29T00:00:00Z", true},        {"2023-02-29T00:00:00Z", false}, {"2026-02-31T10:00:00Z", false},
        {"2026-04-31T10:00:00Z", false},       {"2000-02-29T12:00:00Z", true},  {"1900-02-29T12:00:00Z", false},
        {"2026-12-16T02:42:07+99:59", false},  {"2026-12-16T02:42:07+23:59", true},
        {"2026-12-16T02:42:07-24:00", false},  {"2026-12-16T02:42:07+05:60", false},
        {"0001-01-01T00:00:00Z", false},       {"9999-12-31T23:59:59Z", false}, {"1600-01-01T00:00:00Z", false},
        {"2300-01-01T00:00:00Z", false},       {"1700-01-01T00:00:00Z", true},  {"2250-01-01T00:00:00Z", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRfc3339(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(rfc3339(*parseRfc3339("2250-01-01T00:00:00Z")), "2250-01-01T00:00:00Z");
}

TEST(Strings, CutsForTheLogKeepCharactersWhole) {
    EXPECT_EQ(truncateUtf8("aşb", 2), "a");
    EXPECT_EQ(truncateUtf8("aşb", 3), "aş");
    EXPECT_EQ(truncateUtf8("a\xff" "b", 2), "a\xff");
    EXPECT_EQ(truncateUtf8("ab", 5), "ab");
    EXPECT_EQ(cutLogValue("kısa"), "kısa");
    EXPECT_EQ(cutLogValue(std::string(512, 'x')), std::string(512, 'x'));
    // 600 two-byte letters: cut at a letter boundary, marked, and at most 512 bytes.
    std::string turkish;
    for (int i = 0; i < 600; ++i) turkish += "ğ";
    std::string cut = cutLogValue(turkish);
    EXPECT_LE(cut.size(), kLogValueMax);
    EXPECT_TRUE(validUtf8(cut));
    EXPECT_TRUE(endsWith(cut, "…"));
    EXPECT_EQ(cut.size(), 508u + 3u);
}

TEST(Strings, ByteCutsAndUtf8) {
    EXPECT_EQ(kelvora::truncate("abcdef", 3), "abc");
    EXPECT_EQ(kelvora::truncate("ab", 5), "ab");
    std::string cut = kelvora::truncate("aş", 2);  // splits the two-byte ş
    EXPECT_FALSE(validUtf8(cut));
    EXPECT_EQ(sanitizeUtf8(cut), "a\xEF\xBF\xBD");
    // The boundary-keeping cut backs off to the last whole character.
    struct Utf8Cut {
        std::string in;
        size_t n;
        std::string want;
    };
    for (const Utf8Cut& c : std::vector<Utf8Cut>{{"aş", 2, "a"},
                                                 {"aş", 3, "aş"},
                                                 {"a€b", 3, "a"},
                                                 {"a€b", 4, "a€"},
                                                 {"abc", 0, ""},
                                                 {"a\xF0\x9F\x98\x80", 4, "a"},
                                                 {"abcdef", 3, "abc"}}) {
        EXPECT_EQ(kelvora::truncateUtf8(c.in, c.n), c.want) << c.in << " " << c.n;
        EXPECT_TRUE(validUtf8(kelvora::truncateUtf8(c.in, c.n)));
    }
    EXPECT_EQ(utf8Length("ğüş"), 3u);
    // The cut for the screen never splits a character; stray bytes count as one each.
    struct Cut {
        std::string in;
        size_t n;
        std::string want;
    } cuts[] = {
        {"aş", 2, "a"},          {"aş", 3, "aş"},         {"aa\xC3\xA7", 3, "aa"},
        {"€x", 2, ""},           {"€x", 3, "€"},          {"a😀", 4, "a"},
        {"a😀b", 5, "a😀"},       {"a\xFF\xFF" "b", 3, "a\xFF\xFF"}, {"abc", 0, ""},
        {"abc", 9, "abc"},
    };
    for (const auto& c : cuts) {
        EXPECT_EQ(truncateUtf8(c.in, c.n), c.want) << c.in << " at " << c.n;
        EXPECT_LE(truncateUtf8(c.in, c.n).size(), c.n);
    }
    EXPECT_EQ(trimSpace("\t x y \xC2\xA0\n"), "x y");
    EXPECT_EQ(trimSpace("   "), "");
}

TEST(Strings, AsciiCaseIgnoresTurkishRules) {
    EXPECT_EQ(asciiLower("IDLE"), "idle");
    EXPECT_EQ(asciiUpper("printing"), "PRINTING");
    EXPECT_EQ(asciiLower("İ"), "İ");  // non-ASCII bytes stay as they are
    EXPECT_TRUE(equalFold("Content-Type", "content-type"));
    EXPECT_TRUE(hasPrefixFold("HTTPS://x", "https://"));
}

TEST(Strings, NumbersWithoutLocale) {
    EXPECT_EQ(parseInt("42"), 42);
    EXPECT_EQ(parseInt("-7"), -7);
    EXPECT_FALSE(parseInt("4 2"));
    EXPECT_FALSE(parseInt(""));
    EXPECT_DOUBLE_EQ(*parseDouble("3.25"), 3.25);
    EXPECT_FALSE(parseDouble("3,25"));
    EXPECT_TRUE(std::isnan(*parseDouble("NaN")));
    EXPECT_EQ(formatFloatFixed(2.5, 1), "2.5");
}

TEST(Strings, Base64Strict) {
    EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
    EXPECT_EQ(base64Decode("aGVsbG8="), "hello");
    EXPECT_FALSE(base64Decode("aGVsbG8"));
    EXPECT_FALSE(base64Decode("aGVs*G8="));
    EXPECT_EQ(base64Decode(""), "");
}
