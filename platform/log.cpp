#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/fileutil.h"
#include "base/timefmt.h"

namespace kelvora {
namespace {

std::mutex logMu;
int logFile = -1;
int64_t logBytes = 0;
std::string logPath;

int openAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

int64_t sizeOf(int fd, int64_t otherwise) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : otherwise;
}

}  // namespace

void rotateLogs(const std::string& path, int count) {
    ::unlink(strf("%s.%d", path, count).c_str());
    for (int i = count - 1; i >= 1; --i) ::rename(strf("%s.%d", path, i).c_str(), strf("%s.%d", path, i + 1).c_str());
    ::rename(path.c_str(), strf("%s.%d", path, 1).c_str());
}

Status openLog(const std::string& dir) {
    closeLog();
    auto made = makeDirs(dir);
    if (!made) return made;
    std::string path = joinPath(dir, "run.log");
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= kLogRotateBytes) rotateLogs(path, 4);
    int fd = openAppend(path);
    if (fd < 0) return fail(Error(strf("run.log açılamadı: %s", std::strerror(errno))));
    std::lock_guard<std::mutex> lock(logMu);
    logFile = fd;
    logBytes = sizeOf(fd, logBytes);
    logPath = path;
    return {};
}

void logLine(std::string_view message) {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile < 0) return;
    std::string msg(message);
    for (char& c : msg)
        if (c == '\r' || c == '\n') c = ' ';
    std::string line = strf("%s %s\n", localDateTime(std::chrono::system_clock::now()), msg);
    // One write, so lines of two processes appending to the same file never interleave.
    ssize_t n = ::write(logFile, line.data(), line.size());
    if (n > 0) logBytes += n;
    if (logBytes < kLogRotateBytes) return;
    ::close(logFile);
    logFile = -1;
    rotateLogs(logPath, 4);
    logFile = openAppend(logPath);
    logBytes = 0;
}

void flushLog() {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile >= 0) ::fsync(logFile);
}

void closeLog() {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile >= 0) ::close(logFile);
    logFile = -1;
}

}  // namespace kelvora
