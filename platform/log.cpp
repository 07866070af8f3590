#include "platform/log.h"

#include <mutex>

#include "base/fileutil.h"
#include "base/timefmt.h"
#include "platform/log_file.h"

namespace kelvora {
namespace {

std::mutex logMu;
LogHandle logFile = kNoLogFile;
int64_t logBytes = 0;
std::string logPath;

}  // namespace

void rotateLogs(const std::string& path, int count) {
    logRemove(strf("%s.%d", path, count));
    for (int i = count - 1; i >= 1; --i) logRename(strf("%s.%d", path, i), strf("%s.%d", path, i + 1));
    logRename(path, strf("%s.%d", path, 1));
}

Status openLog(const std::string& dir) {
    closeLog();
    auto made = makeDirs(dir);
    if (!made) return made;
    std::string path = joinPath(dir, "run.log");
    if (logPathSize(path) >= kLogRotateBytes) rotateLogs(path, 4);
    std::string why;
    LogHandle fd = logOpenAppend(path, &why);
    if (fd == kNoLogFile) return fail(Error(strf("run.log açılamadı: %s", why)));
    std::lock_guard<std::mutex> lock(logMu);
    logFile = fd;
    logBytes = logFileSize(fd, logBytes);
    logPath = path;
    return {};
}

void logLine(std::string_view message) {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile == kNoLogFile) return;
    std::string msg(message);
    for (char& c : msg)
        if (c == '\r' || c == '\n') c = ' ';
    std::string line = strf("%s %s\n", localDateTime(std::chrono::system_clock::now()), msg);
    // One write, so lines of two processes appending to the same file never interleave.
    logBytes += logWrite(logFile, line);
    if (logBytes < kLogRotateBytes) return;
    logClose(logFile);
    logFile = kNoLogFile;
    rotateLogs(logPath, 4);
    logFile = logOpenAppend(logPath, nullptr);
    logBytes = 0;
}

void flushLog() {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile != kNoLogFile) logSync(logFile);
}

void closeLog() {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile != kNoLogFile) logClose(logFile);
    logFile = kNoLogFile;
}

}  // namespace kelvora
