#include <gtest/gtest.h>

#include "base/http.h"
#include "base/safename.h"

using namespace kelvora;

TEST(SafeFileName, KeepsOnlyASafeBaseName) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"C:\\Users\\a\\part 2.gcode", "part 2.gcode"},
        {"../../x/part.gcode", "part.gcode"},
        {"...hidden", "hidden"},
        {"a//", "a"},
        {"Çıktı (1).gcode", "Çıktı _1_.gcode"},
        {"a__*b", "a_b"},
        {"", "kelvora.gcode"},
        {"***", "kelvora.gcode"},
        {"/", "kelvora.gcode"},
        {"..", "kelvora.gcode"},
        {"  ..x.gcode  ", "x.gcode"},
        {"ğüşöçıİĞÜŞÖÇ.3mf", "ğüşöçıİĞÜŞÖÇ.3mf"},
        {"é€.gcode", "_.gcode"},
        {"bad\xff\xfe.gcode", "bad_.gcode"},
        {"a\tb\nc.gcode", "a_b_c.gcode"},
        {"dir/", "dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.want) << c.in;
}

TEST(SafeFileName, CutsAt120CharactersNotBytes) {
    std::string longName(200, 'a');
    EXPECT_EQ(safeFileName(longName), std::string(120, 'a'));
    std::string turkish;
    for (int i = 0; i < 130; ++i) turkish += "ş";
    std::string want;
    for (int i = 0; i < 120; ++i) want += "ş";
    EXPECT_EQ(safeFileName(turkish), want);
    // A cut that leaves a trailing blank drops it.
    EXPECT_EQ(safeFileName(std::string(119, 'b') + "  tail"), std::string(119, 'b'));
}

TEST(SafeFileName, NeverADotNameEvenAfterTheCut) {
    const std::string pad(200, ' ');
    struct Case {
        std::string in, want;
    } cases[] = {
        {".", "kelvora.gcode"},
        {"..", "kelvora.gcode"},
        {". .", "kelvora.gcode"},
        {". ..", "kelvora.gcode"},
        {". .hidden", "hidden"},
        {". ." + pad + "x", "x"},
        {". .." + pad + "x", "x"},
        // The cut to 120 characters must not bring a dot back to the front.
        {". .cfg" + pad + "x", "cfg"},
    };
    for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.want) << "[" << c.in.substr(0, 12) << "]";
}

TEST(Addresses, UserInformationIsMasked) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"http://u:PASSWORD@127.0.0.5:8080/api", "http://***@127.0.0.5:8080/api"},
        {"rtsp://admin:gizli@127.0.0.9/stream?x=a@b", "rtsp://***@127.0.0.9/stream?x=a@b"},
        {"http://user@[::1]/", "http://***@[::1]/"},
        {"http://a:b@c@127.0.0.1", "http://***@127.0.0.1"},
        {"http://127.0.0.5/path@x", "http://127.0.0.5/path@x"},
        {"127.0.0.5:8899", "127.0.0.5:8899"},
        {"serial:COM3@115200", "serial:COM3@115200"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(maskUserInfo(c.in), c.want) << c.in;
}

TEST(UrlEscaping, PathSegmentAsGoEscapesIt) {
    EXPECT_EQ(pathEscape("0:/gcodes/a b.gcode"), "0:%2Fgcodes%2Fa%20b.gcode");
    EXPECT_EQ(pathEscape("$&+:=@,;?"), "$&+:=@%2C%3B%3F");
    EXPECT_EQ(queryEscape("a b+c/ğ"), "a+b%2Bc%2F%C4%9F");
}
