// The file helpers on Windows, through the wide-character calls so that every path (a Turkish
// user name in it, say) is taken as it is. Modes are left to the folder's access rules.
#include <windows.h>

#include "base/fileutil.h"
#include "base/win_text.h"

namespace kelvora {
namespace {

std::string sysErr(const std::string& what) { return what + ": " + windowsErrorText(GetLastError()); }

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned) {
    auto target = toWide(path);
    if (!target) return fail("open " + path + ": invalid argument");
    HANDLE h = INVALID_HANDLE_VALUE;
    std::wstring tmp;
    for (int attempt = 0; attempt < 16 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = *target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) +
              L"-" + std::to_wstring(attempt);
        h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return fail(sysErr("open " + path + ".tmp"));
    size_t off = 0;
    while (off < data.size()) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
        if (!WriteFile(h, data.data() + off, want, &n, nullptr)) {
            std::string why = sysErr("write " + path + ".tmp");
            CloseHandle(h);
            DeleteFileW(tmp.c_str());
            return fail(why);
        }
        off += n;
    }
    if (!FlushFileBuffers(h)) {
        std::string why = sysErr("sync " + path + ".tmp");
        CloseHandle(h);
        DeleteFileW(tmp.c_str());
        return fail(why);
    }
    CloseHandle(h);
    if (!MoveFileExW(tmp.c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        std::string why = sysErr("rename " + path);
        DeleteFileW(tmp.c_str());
        return fail(why);
    }
    return {};
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
    auto w = toWide(path);
    if (!w) return fail("open " + path + ": invalid argument");
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(sysErr("open " + path));
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return fail("open " + path + ": not a regular file");
    }
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            std::string why = sysErr("read " + path);
            CloseHandle(h);
            return fail(why);
        }
        if (n == 0) break;
        if (out.size() + n > maxBytes) {
            CloseHandle(h);
            return fail("read " + path + ": file too large");
        }
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

Status makeDirs(const std::string& path, unsigned) {
    if (path.empty()) return {};
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            // Skip the root forms: "", "C:", "\\server".
            bool root = cur.empty() || (cur.size() == 2 && cur[1] == ':') || cur == "\\" || cur == "/";
            if (!root) {
                auto w = toWide(cur);
                if (!w) return fail("mkdir " + cur + ": invalid argument");
                if (!CreateDirectoryW(w->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                    return fail(sysErr("mkdir " + cur));
                DWORD attr = GetFileAttributesW(w->c_str());
                if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
                    return fail("mkdir " + cur + ": not a folder");
            }
        }
        if (i < path.size()) cur += path[i];
    }
    return {};
}

bool fileExists(const std::string& path) {
    auto w = toWide(path);
    return w && GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

std::chrono::system_clock::time_point fromFileTime(FILETIME ft) {
    // 100 ns steps since 1601-01-01; 11,644,473,600 s before the Unix epoch.
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    auto since1601 = std::chrono::duration<int64_t, std::ratio<1, 10000000>>(static_cast<int64_t>(ticks));
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        since1601 - std::chrono::seconds(11644473600LL)));
}

constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

}  // namespace

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = o.handle_;
        o.handle_ = -1;
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<size_t> ReadOnlyFile::readAt(char* buf, size_t n, uint64_t offset) const {
    size_t got = 0;
    while (got < n) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((offset + got) & 0xffffffffu);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
        DWORD r = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf + got, want, &r, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return fail(sysErr("read"));
        }
        if (r == 0) break;
        got += r;
    }
    return got;
}

Result<UntrustedFolder> UntrustedFolder::open(const std::string& path) {
    auto w = toWide(path);
    if (!w) return fail("open " + path + ": invalid argument");
    DWORD attr = GetFileAttributesW(w->c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return fail(sysErr("open " + path));
    if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return fail("open " + path + ": not a folder");
    return UntrustedFolder(path, 0);
}

UntrustedFolder::UntrustedFolder(UntrustedFolder&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) {
    o.handle_ = -1;
}

UntrustedFolder& UntrustedFolder::operator=(UntrustedFolder&& o) noexcept {
    path_ = std::move(o.path_);
    handle_ = o.handle_;
    o.handle_ = -1;
    return *this;
}

UntrustedFolder::~UntrustedFolder() = default;

std::vector<ListedFile> UntrustedFolder::files() const {
    std::vector<ListedFile> out;
    auto pattern = toWide(joinPath(path_, "*"));
    if (!pattern) return out;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern->c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        if (fd.dwFileAttributes & kNotAFile) continue;
        ListedFile f;
        f.name = fromWide(fd.cFileName);
        f.size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        f.modified = fromFileTime(fd.ftLastWriteTime);
        if (!f.name.empty()) out.push_back(std::move(f));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return out;
}

// Windows names no file by numbers in a listing: the file opened must be a plain disk file (no
// link or junction, which the flag keeps from being followed) with the listed size and time.
Result<ReadOnlyFile> UntrustedFolder::openListed(const ListedFile& file) const {
    const std::string shown = joinPath(path_, file.name);
    if (file.name.empty() || file.name.find_first_of("/\\:") != std::string::npos || file.name == "." ||
        file.name == "..")
        return fail("open " + shown + ": not a file of the folder");
    auto w = toWide(shown);
    if (!w) return fail("open " + shown + ": invalid argument");
    HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(sysErr("open " + shown));
    ReadOnlyFile opened(reinterpret_cast<intptr_t>(h));
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & kNotAFile) ||
        ((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) != file.size ||
        fromFileTime(info.ftLastWriteTime) != file.modified)
        return fail("open " + shown + ": not the listed file");
    return opened;
}

}  // namespace kelvora
