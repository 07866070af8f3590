#include "platform/log.h"

#include <cstdio>
#include <mutex>

#include "base/fileutil.h"
#include "base/timefmt.h"

namespace kelvora {
namespace {
std::mutex logMu;
FILE* logFile = nullptr;
}  // namespace

Status openLog(const std::string& dir) {
    auto made = makeDirs(dir);
    if (!made) return made;
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile) return {};
    logFile = std::fopen(joinPath(dir, "run.log").c_str(), "ae");
    if (!logFile) return fail("run.log açılamadı");
    return {};
}

void logLine(std::string_view message) {
    std::lock_guard<std::mutex> lock(logMu);
    if (!logFile) return;
    std::string line = localDateTime(std::chrono::system_clock::now()) + " " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), logFile);
    std::fflush(logFile);
}

void flushLog() {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile) std::fflush(logFile);
}

void closeLog() {
    std::lock_guard<std::mutex> lock(logMu);
    if (logFile) std::fclose(logFile);
    logFile = nullptr;
}

}  // namespace kelvora
