#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/log.h"
#include "tests/peers/peers.h"

namespace kelvora {
namespace {

int64_t sizeOf(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// A log file of the given size that starts with a marker.
void makeLog(const std::string& path, int64_t size, const std::string& marker) {
    ASSERT_TRUE(writeFileAtomic(path, marker));
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

std::string lineOf(size_t bytes) {
    // time stamp (19) + blank + message + line feed
    return std::string(bytes - 21, 'm');
}

TEST(RunLog, LineFormatAndNoForgedLines) {
    peers::TempDir dir;
    ASSERT_TRUE(openLog(dir.path()));
    logf("sürüm %s pid=%d", "2026-12-11.2", 42);
    logLine("cihaz yanıtı: ok\n2026-01-01 00:00:00 PANIC: sahte\r\nson");
    closeLog();
    logLine("closed: dropped");

    auto text = readFile(dir.file("run.log"));
    ASSERT_TRUE(text);
    auto lines = split(*text, "\n");
    ASSERT_EQ(lines.size(), 3u) << *text;
    EXPECT_EQ(lines[2], "");
    std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp));
    EXPECT_EQ(lines[0].substr(20), "sürüm 2026-12-11.2 pid=42");
    EXPECT_EQ(lines[1].substr(20), "cihaz yanıtı: ok 2026-01-01 00:00:00 PANIC: sahte  son");
    EXPECT_EQ(text->find('\r'), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("run.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RunLog, RotatesAtOpenFromTheThreshold) {
    struct Case {
        int64_t size;
        bool rotated;
    };
    for (Case c : {Case{kLogRotateBytes, true}, Case{kLogRotateBytes - 1, false}, Case{kLogRotateBytes + 900, true}}) {
        peers::TempDir dir;
        makeLog(dir.file("run.log"), c.size, "old");
        ASSERT_TRUE(openLog(dir.path()));
        if (c.rotated) {
            EXPECT_EQ(sizeOf(dir.file("run.log.1")), c.size) << c.size;
            EXPECT_EQ(sizeOf(dir.file("run.log")), 0) << "a fresh log before the first line";
        } else {
            EXPECT_EQ(sizeOf(dir.file("run.log.1")), -1) << c.size;
            EXPECT_EQ(sizeOf(dir.file("run.log")), c.size);
        }
        closeLog();
    }
}

TEST(RunLog, RotatesAfterTheLineThatReachesTheThreshold) {
    struct Case {
        int64_t before;
        size_t line;
        bool rotated;
    };
    const Case cases[] = {
        {kLogRotateBytes - 10, 30, true},
        {kLogRotateBytes - 30, 30, true},
        {kLogRotateBytes - 31, 30, false},
    };
    for (const Case& c : cases) {
        peers::TempDir dir;
        makeLog(dir.file("run.log"), c.before, "old");
        ASSERT_TRUE(openLog(dir.path()));
        logLine(lineOf(c.line));
        if (!c.rotated) {
            EXPECT_EQ(sizeOf(dir.file("run.log")), c.before + int64_t(c.line)) << c.before;
            EXPECT_EQ(sizeOf(dir.file("run.log.1")), -1);
            closeLog();
            continue;
        }
        EXPECT_EQ(sizeOf(dir.file("run.log.1")), c.before + int64_t(c.line)) << "the crossing line stays in .1";
        EXPECT_TRUE(endsWith(readFile(dir.file("run.log.1")).value_or(""), lineOf(c.line) + "\n"));
        EXPECT_EQ(sizeOf(dir.file("run.log")), 0) << "a fresh log starts empty";
        logLine("next");
        closeLog();
        EXPECT_EQ(sizeOf(dir.file("run.log")), 25);
    }
}

TEST(RunLog, RotationKeepsFourOlderFiles) {
    peers::TempDir dir;
    std::string log = dir.file("run.log");
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(writeFileAtomic(strf("%s.%d", log, i), strf("gen%d", i)));
    makeLog(log, kLogRotateBytes, "current");
    ASSERT_TRUE(openLog(dir.path()));
    closeLog();
    EXPECT_TRUE(startsWith(readFile(log + ".1").value_or(""), "current"));
    EXPECT_EQ(readFile(log + ".2").value_or(""), "gen1");
    EXPECT_EQ(readFile(log + ".3").value_or(""), "gen2");
    EXPECT_EQ(readFile(log + ".4").value_or(""), "gen3");
    EXPECT_FALSE(fileExists(log + ".5")) << "the oldest is dropped";

    // Gaps in the chain are no obstacle.
    peers::TempDir gap;
    ASSERT_TRUE(writeFileAtomic(gap.file("run.log.2"), "two"));
    ASSERT_TRUE(writeFileAtomic(gap.file("run.log"), "one"));
    rotateLogs(gap.file("run.log"), 4);
    EXPECT_EQ(readFile(gap.file("run.log.1")).value_or(""), "one");
    EXPECT_EQ(readFile(gap.file("run.log.3")).value_or(""), "two");
    EXPECT_FALSE(fileExists(gap.file("run.log")));
}

TEST(RunLog, FolderThatCannotBeMadeLeavesTheLogClosed) {
    peers::TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir.file("cfg"), "a file"));
    EXPECT_FALSE(openLog(dir.file("cfg")));
    logLine("dropped");
    EXPECT_EQ(readFile(dir.file("cfg")).value_or(""), "a file");
    EXPECT_FALSE(openLog(dir.file("cfg/sub")));
    logLine("dropped");
}

// Standard error of the process into a pipe while it lives (a pipe: no file size limit applies).
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read_ = fds[0];
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
    }
    ~StandardErrorCapture() {
        restore();
        ::close(read_);
    }
    // What was written, once standard error is back where it was.
    std::string text() {
        restore();
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int read_ = -1, saved_ = -1;
};

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");

TEST(RunLog, AFullDiskCutsNoLineInTwoAndSaysWhatTheFileMissed) {
    peers::TempDir dir;
    ASSERT_TRUE(openLog(dir.path()));
    logf("disk dolmadan önce");
    const std::string path = dir.file("run.log");
    const int64_t size = sizeOf(path);
    StandardErrorCapture err;
    {
        // The disk takes 30 bytes of the next line, then nothing.
        peers::FileSizeLimit full(static_cast<uint64_t>(size) + 30);
        logf("kesik %s", std::string(60, 'a'));
        logf("ikinci");
        logf("üçüncü");
    }
    logf("yine yazılıyor");
    closeLog();
    const std::string lost = err.text();

    const std::string text = readFile(path).value_or("");
    auto lines = split(text, "\n");
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[4], "");
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::regex_search(lines[i], kStamp)) << "line " << i << ": " << text;
    EXPECT_EQ(lines[0].substr(20), "disk dolmadan önce");
    EXPECT_EQ(lines[1].size(), 30u) << "the cut line is ended where the disk cut it";
    EXPECT_TRUE(startsWith(lines[1].substr(20), "kesik aaaa"));
    EXPECT_EQ(lines[2].substr(20), "önceki 3 satır run.log'a yazılamadı (disk dolu ya da yazılamıyor)");
    EXPECT_EQ(lines[3].substr(20), "yine yazılıyor");

    // What the file missed went to standard error whole, and only that.
    auto errLines = split(lost, "\n");
    ASSERT_EQ(errLines.size(), 4u) << lost;
    EXPECT_EQ(errLines[0].substr(20), "kesik " + std::string(60, 'a'));
    EXPECT_EQ(errLines[1].substr(20), "ikinci");
    EXPECT_EQ(errLines[2].substr(20), "üçüncü");
}

TEST(RunLog, ALogThatCannotBeWrittenAtAllGoesToStandardError) {
    struct Case {
        const char* name;
        bool opens;  // the file opens, but takes no byte (the disk is full)
    };
    for (Case c : {Case{"the log cannot be opened", false}, Case{"every write fails", true}}) {
        SCOPED_TRACE(c.name);
        peers::TempDir dir;
        if (c.opens) {
            ASSERT_EQ(::symlink("/dev/full", dir.file("run.log").c_str()), 0);
        } else {
            ASSERT_TRUE(writeFileAtomic(dir.file("cfg"), "a file"));
        }
        StandardErrorCapture err;
        EXPECT_EQ(bool(openLog(c.opens ? dir.path() : dir.file("cfg"))), c.opens);
        logf("satır %d", 1);
        logf("satır %d", 2);
        closeLog();
        logf("kapalı: düşer");
        auto lines = split(err.text(), "\n");
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(std::regex_search(lines[0], kStamp)) << lines[0];
        EXPECT_EQ(lines[0].substr(20), "satır 1");
        EXPECT_EQ(lines[1].substr(20), "satır 2");
    }
    // Never opened: nothing asked for a log, nothing is written anywhere.
    StandardErrorCapture err;
    logf("yok");
    EXPECT_EQ(err.text(), "");
}

TEST(RunLog, ConcurrentLinesAcrossARotationAreAllKeptWhole) {
    peers::TempDir dir;
    makeLog(dir.file("run.log"), kLogRotateBytes - 200000, "old");
    ASSERT_TRUE(openLog(dir.path()));
    const int threads = 8, perThread = 400;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) logf("t%d-%d %s", t, i, std::string(100, 'x'));
        });
    for (auto& t : ts) t.join();
    closeLog();

    std::string rotated = readFile(dir.file("run.log.1")).value_or("");
    std::string current = readFile(dir.file("run.log")).value_or("");
    ASSERT_GE(rotated.size(), size_t(kLogRotateBytes));
    ASSERT_FALSE(current.empty());
    std::set<std::string> seen;
    size_t lines = 0;
    std::regex whole(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (t\d+-\d+) x{100}$)");
    std::string body = rotated.substr(size_t(kLogRotateBytes - 200000));  // after the old content
    for (const std::string* part : {&body, &current}) {
        for (const auto& l : split(*part, "\n")) {
            if (l.empty()) continue;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
            seen.insert(m[1]);
            ++lines;
        }
    }
    EXPECT_EQ(lines, size_t(threads * perThread));
    EXPECT_EQ(seen.size(), size_t(threads * perThread));
}

// Whatever a caller writes, an address in the log keeps neither its user information nor its
// query (cheap cameras take their password there).
TEST(RunLog, NoAddressCarriesItsCredentials) {
    peers::TempDir dir;
    ASSERT_TRUE(openLog(dir.path()));
    logf("kamera Ön: %v", Error("Get \"http://admin:Gizli1@127.0.0.7/snap.cgi?user=admin&pwd=Gizli2\": EOF"));
    closeLog();
    auto text = readFile(dir.file("run.log"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(contains(*text, "kamera Ön: Get \"http://***@127.0.0.7/snap.cgi\": EOF\n")) << *text;
    EXPECT_FALSE(contains(*text, "Gizli")) << *text;
}

}  // namespace
}  // namespace kelvora
