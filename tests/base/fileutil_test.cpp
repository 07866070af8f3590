#include "base/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/strings.h"
#include "tests/peers/peers.h"

using namespace kelvora;

TEST(Files, OnlyRegularFilesAreReadAndNothingWaits) {
    peers::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(makeDirs(dir.file("folder")));
    for (const char* name : {"fifo", "folder"}) {
        auto r = readFile(dir.file(name));
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(endsWith(r.error().message, ": not a regular file")) << r.error().message;
    }
    ASSERT_TRUE(writeFileAtomic(dir.file("plain"), "text"));
    EXPECT_EQ(readFile(dir.file("plain")).value_or(""), "text");
}

TEST(Files, TemporaryNamesAreFullStrengthRandom) {
    std::set<std::string> names;
    std::set<char> digits;
    for (int i = 0; i < 2000; ++i) {
        std::string n = atomicTempName("/x/agent.json");
        ASSERT_TRUE(startsWith(n, "/x/agent.json.tmp-")) << n;
        std::string suffix = n.substr(std::string("/x/agent.json.tmp-").size());
        ASSERT_EQ(suffix.size(), 32u) << n;
        digits.insert(suffix.begin(), suffix.end());
        names.insert(n);
    }
    EXPECT_EQ(names.size(), 2000u);
    EXPECT_EQ(digits.size(), 16u) << "every hex digit turns up";
}

TEST(Files, TextsThatLeaveTheMachineNameNoLocalPath) {
    peers::TempDir dir;  // a folder of this machine, under a top folder that exists here
    const std::string d = dir.path();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"mkdir " + d + "/cfg: not a folder", "mkdir cfg: not a folder"},
        {"open " + d + "/dosyalar/Çıktı 1.gcode.tmp-ab: No space left on device",
         "open Çıktı 1.gcode.tmp-ab: No space left on device"},  // a blank ends the path's first part
        {d + "/x.json okunamadı (geçersiz JSON)", "x.json okunamadı (geçersiz JSON)"},
        {"dosya “" + d + "/a.stl” açılamadı", "dosya “a.stl” açılamadı"},
        {"(" + d + "/sub/)", "(sub)"},
        {"iki yol: " + d + "/a, " + d + "/b", "iki yol: a, b"},
        // Not this machine's: a device's own paths, addresses, the root alone.
        {"yazıcı HTTP 404: /api/files/local bulunamadı", "yazıcı HTTP 404: /api/files/local bulunamadı"},
        {"GET http://127.0.0.1:8080/tmp/x: timeout", "GET http://127.0.0.1:8080/tmp/x: timeout"},
        {"mkdir /: not a folder", "mkdir /: not a folder"},
        // Device nodes name the port a result is about.
        {"akış başladı (/dev/pts/12)", "akış başladı (/dev/pts/12)"},
        {"/dev/ttyUSB0 açılamadı: Permission denied", "/dev/ttyUSB0 açılamadı: Permission denied"},
        {"/dev/pts/0 üzerinde akış zaten sürüyor", "/dev/pts/0 üzerinde akış zaten sürüyor"},
        {"port “/dev/serial/by-id/usb-1a86_USB2.0-Ser_-if00-port0” meşgul",
         "port “/dev/serial/by-id/usb-1a86_USB2.0-Ser_-if00-port0” meşgul"},
        {"port COM3 açılamadı", "port COM3 açılamadı"},
        {"oran 3/4 ve a//b", "oran 3/4 ve a//b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutLocalPaths(c.in), c.out) << c.in;
}
