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
