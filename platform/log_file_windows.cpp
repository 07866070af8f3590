#include <windows.h>

#include "platform/log_file.h"
#include "base/win_text.h"

namespace kelvora {

LogHandle logOpenAppend(const std::string& path, std::string* why) {
    auto w = toWide(path);
    if (!w) {
        if (why) *why = "invalid argument";
        return kNoLogFile;
    }
    // FILE_APPEND_DATA alone: every write lands at the end, also with another process appending.
    HANDLE h = CreateFileW(w->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (why) *why = windowsErrorText(GetLastError());
        return kNoLogFile;
    }
    return reinterpret_cast<LogHandle>(h);
}

int64_t logWrite(LogHandle h, std::string_view line) {
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(h), line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) return 0;
    return n;
}

void logWriteStandardError(std::string_view line) {
    // A program without a console has no standard error; then the line has nowhere to go.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    while (!line.empty()) {
        DWORD n = 0;
        if (!WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n == 0) return;
        line.remove_prefix(n);
    }
}

int64_t logFileSize(LogHandle h, int64_t otherwise) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(reinterpret_cast<HANDLE>(h), &size) ? size.QuadPart : otherwise;
}

void logSync(LogHandle h) { FlushFileBuffers(reinterpret_cast<HANDLE>(h)); }
void logClose(LogHandle h) { CloseHandle(reinterpret_cast<HANDLE>(h)); }

int64_t logPathSize(const std::string& path) {
    auto w = toWide(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!w || !GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void logRemove(const std::string& path) {
    if (auto w = toWide(path)) DeleteFileW(w->c_str());
}

void logRename(const std::string& from, const std::string& to) {
    auto f = toWide(from), t = toWide(to);
    if (f && t) MoveFileExW(f->c_str(), t->c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace kelvora
