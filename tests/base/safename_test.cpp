#include <gtest/gtest.h>

#include "base/http.h"
#include "base/redact.h"
#include "base/safename.h"
#include "base/strings.h"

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

// A long name loses the end of its stem, not its type: printers take a file by its ending (a
// PrusaLink stores a name without ".gcode" as a plain file, OctoPrint refuses it), programs open it
// by the same. The cut counts characters and never splits one.
TEST(SafeFileName, TheCutKeepsTheExtension) {
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string name, in, want;
    } cases[] = {
        {"a 256-character G-code name", std::string(250, 'a') + ".gcode", std::string(114, 'a') + ".gcode"},
        {"Turkish letters", times("ş", 200) + ".bgcode", times("ş", 113) + ".bgcode"},
        {"only the last ending counts", std::string(130, 'p') + ".py.stl", std::string(116, 'p') + ".stl"},
        {"a blank where the stem is cut", std::string(113, 'b') + " " + std::string(50, 'c') + ".gcode",
         std::string(113, 'b') + ".gcode"},
        {"exactly 120 characters", std::string(114, 'e') + ".gcode", std::string(114, 'e') + ".gcode"},
        {"an ending too long to be a type", "x." + std::string(200, 'y'), "x." + std::string(118, 'y')},
        {"no ending", std::string(200, 'n'), std::string(120, 'n')},
        {"a long name with a path and odd characters", "C:\\a\\" + std::string(150, 'k') + "*(1).gcode",
         std::string(114, 'k') + ".gcode"},
    };
    for (const auto& c : cases) {
        const std::string got = safeFileName(c.in);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_LE(utf8Length(got), 120u) << c.name;
    }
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

// Every address written to the log, a screen, a report or a failure text goes through these.
TEST(RedactURL, MasksTheUserInformationOfTheAuthorityOnly) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"http://admin:s3cret@10.0.0.5:8080/api", "http://***@10.0.0.5:8080/api"},
        {"http://u:PASSWORD@127.0.0.5:8080/api", "http://***@127.0.0.5:8080/api"},
        {"http://10.0.0.5/api", "http://10.0.0.5/api"},
        {"user@host", "user@host"},
        {"opc.tcp://u:p@ss@plc:4840", "opc.tcp://***@plc:4840"},  // up to the last "@"
        {"http://a:b@c@127.0.0.1", "http://***@127.0.0.1"},
        {"http://user@[::1]/", "http://***@[::1]/"},
        {"http://u:p\\w@127.0.0.5/x", "http://***@127.0.0.5/x"},  // a backslash in the password too
        {"http://host/a@b", "http://host/a@b"},                   // an "@" in the path is no user
        {"http://127.0.0.5/path@x", "http://127.0.0.5/path@x"},
        {"http://host?x=a@b", "http://host"},
        {"rtsp://admin:gizli@127.0.0.9/stream?x=a@b", "rtsp://***@127.0.0.9/stream"},
        // Cheap cameras take their credentials in the query: no query is shown.
        {"http://127.0.0.7/snap.cgi?user=admin&pwd=s3cret", "http://127.0.0.7/snap.cgi"},
        {"http://127.0.0.7:81/videostream.cgi?loginuse=admin&loginpas=s3cret#x", "http://127.0.0.7:81/videostream.cgi"},
        {"http://127.0.0.7/a#token=s3cret", "http://127.0.0.7/a"},
        {"http://127.0.0.7?pwd=s3cret", "http://127.0.0.7"},
        {"@http://a:b@c", "@http://***@c"},
        {"127.0.0.5:8899", "127.0.0.5:8899"},
        {"serial:COM3@115200", "serial:COM3@115200"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

TEST(RedactText, MasksEveryAddressInsideAText) {
    EXPECT_EQ(redactText("okuma hatası adres=\"http://u:PW@h:1/x\" ve rtsp://cam:pw@192.0.2.1/s bitti"),
              "okuma hatası adres=\"http://***@h:1/x\" ve rtsp://***@192.0.2.1/s bitti");
    EXPECT_EQ(redactText("e-posta a@b.example, http://plain/x@y"), "e-posta a@b.example, http://plain/x@y");
    EXPECT_EQ(redactText("adres=http://u:p\\w@h:1 bitti"), "adres=http://***@h:1 bitti");
    // The query goes; the sentence around the address stays.
    EXPECT_EQ(redactText("kamera Ön: kameraya ulaşılamadı (http://127.0.0.7/snap.cgi?user=admin&pwd=s3cret): "
                         "timeout; ayrıca \"rtsp://cam/live?token=t0k&x=1\", http://h/a?b=c."),
              "kamera Ön: kameraya ulaşılamadı (http://127.0.0.7/snap.cgi): timeout; ayrıca \"rtsp://cam/live\", "
              "http://h/a.");
    EXPECT_EQ(redactText("http://h/?next=http://i/?pwd=s3cret bitti"), "http://h/ bitti");
}

TEST(UrlEscaping, PathSegmentAsGoEscapesIt) {
    EXPECT_EQ(pathEscape("0:/gcodes/a b.gcode"), "0:%2Fgcodes%2Fa%20b.gcode");
    EXPECT_EQ(pathEscape("$&+:=@,;?"), "$&+:=@%2C%3B%3F");
    EXPECT_EQ(queryEscape("a b+c/ğ"), "a+b%2Bc%2F%C4%9F");
}
