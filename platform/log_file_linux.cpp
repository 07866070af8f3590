#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log_file.h"

namespace kelvora {

LogHandle logOpenAppend(const std::string& path, std::string* why) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && why) *why = std::strerror(errno);
    return fd < 0 ? kNoLogFile : fd;
}

int64_t logWrite(LogHandle h, std::string_view line) {
    ssize_t n;
    do {
        n = ::write(static_cast<int>(h), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    return n > 0 ? n : 0;
}

void logWriteStandardError(std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.remove_prefix(static_cast<size_t>(n));
    }
}

int64_t logFileSize(LogHandle h, int64_t otherwise) {
    struct stat st{};
    return ::fstat(static_cast<int>(h), &st) == 0 ? static_cast<int64_t>(st.st_size) : otherwise;
}

void logSync(LogHandle h) { ::fsync(static_cast<int>(h)); }
void logClose(LogHandle h) { ::close(static_cast<int>(h)); }

int64_t logPathSize(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void logRemove(const std::string& path) { ::unlink(path.c_str()); }
void logRename(const std::string& from, const std::string& to) { ::rename(from.c_str(), to.c_str()); }

}  // namespace kelvora
