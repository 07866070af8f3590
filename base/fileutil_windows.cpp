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

}  // namespace kelvora
