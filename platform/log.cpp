#include "platform/log.h"

#include <mutex>

#include "base/fileutil.h"
#include "base/redact.h"
#include "base/timefmt.h"
#include "platform/log_file.h"

namespace kelvora {
namespace {

std::mutex logMu;
LogHandle logFile = kNoLogFile;
int64_t logBytes = 0;
std::string logPath;
// A log was asked for (openLog) and not closed: a line the file cannot take goes to standard
// error rather than nowhere.
bool logWanted = false;
// The file ends inside a line that the disk cut short.
bool lineCut = false;
// Lines the file has not taken since it last took one.
int64_t linesLost = 0;

// As much of data as the disk takes: a short write goes on with the rest.
int64_t writeAll(LogHandle h, std::string_view data) {
    int64_t total = 0;
    while (!data.empty()) {
        int64_t n = logWrite(h, data);
        if (n <= 0) break;
        total += n;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return total;
}

}  // namespace

void rotateLogs(const std::string& path, int count) {
    logRemove(strf("%s.%d", path, count));
    for (int i = count - 1; i >= 1; --i) logRename(strf("%s.%d", path, i), strf("%s.%d", path, i + 1));
    logRename(path, strf("%s.%d", path, 1));
}

Status openLog(const std::string& dir) {
    closeLog();
    {
        std::lock_guard<std::mutex> lock(logMu);
        logWanted = true;
    }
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
    lineCut = false;
    linesLost = 0;  // a fresh log: what another one missed is not this one's to tell
    return {};
}

void logLine(std::string_view message) {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile == kNoLogFile && !logWanted) return;
    // Whatever a caller passed, no address in the log carries user information or a query.
    std::string msg = redactText(message);
    for (char& c : msg)
        if (c == '\r' || c == '\n') c = ' ';
    const std::string stamp = localDateTime(std::chrono::system_clock::now());
    const std::string line = strf("%s %s\n", stamp, msg);
    if (logFile == kNoLogFile) {
        logWriteStandardError(line);
        return;
    }
    // After a full disk: the line it cut is ended, so this one starts on its own, and one line
    // says how many never reached the file.
    std::string data;
    if (lineCut) data += '\n';
    if (linesLost > 0)
        data += strf("%s önceki %d satır run.log'a yazılamadı (disk dolu ya da yazılamıyor)\n", stamp, linesLost);
    const size_t before = data.size();
    data += line;
    // One write, so lines of two processes appending to the same file never interleave.
    const int64_t n = writeAll(logFile, data);
    logBytes += n;
    if (n == static_cast<int64_t>(data.size())) {
        lineCut = false;
        linesLost = 0;
    } else {
        if (n > 0) lineCut = data[static_cast<size_t>(n) - 1] != '\n';
        if (n >= static_cast<int64_t>(before)) linesLost = 0;  // the count reached the file
        ++linesLost;
        logWriteStandardError(line);
    }
    if (logBytes < kLogRotateBytes) return;
    logClose(logFile);
    logFile = kNoLogFile;
    rotateLogs(logPath, 4);
    logFile = logOpenAppend(logPath, nullptr);
    logBytes = 0;
    lineCut = false;
}

void flushLog() {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile != kNoLogFile) logSync(logFile);
}

void closeLog() {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile != kNoLogFile) logClose(logFile);
    logFile = kNoLogFile;
    logWanted = false;
}

}  // namespace kelvora
