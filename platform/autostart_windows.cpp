// Autostart through the per-user "Run" value of the registry.
#include <windows.h>

#include <filesystem>

#include "base/format.h"
#include "platform/desktop.h"
#include "base/win_text.h"

namespace kelvora {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"KelvoraAgent";

Result<std::string> programPath() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return fail(Error(windowsErrorText(GetLastError())));
    buf.resize(n);
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(buf), ec);
    if (ec) return fail(Error(ec.message()));
    return fromWide(abs.wstring());
}

}  // namespace

std::string autostartFile() { return "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\KelvoraAgent"; }

// A Run value has no off switch of its own to keep: the previous value is replaced whole.
Result<std::string> autostartEntry(const std::string& programPath, std::string_view) {
    if (programPath.find('\0') != std::string::npos || programPath.find('"') != std::string::npos)
        return fail("yol bir kayıt değerine yazılamaz");
    return "\"" + programPath + "\" --tray";
}

const char* autoStartTextKey() { return "set.autoStart"; }

Status EnsureAutoStart(bool on) {
    HKEY key = nullptr;
    // Opened, never created: the key belongs to Windows.
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) return fail(errorf("kayıt defteri açılamadı: %w", Error(windowsErrorText(rc))));
    Status result;
    if (on) {
        auto exe = programPath();
        if (!exe) {
            result = fail(errorf("exe yolu bulunamadı: %w", exe.error()));
        } else if (auto data = autostartEntry(*exe); !data) {
            result = fail(errorf("otomatik başlatma kaydı yazılamadı: %w", data.error()));
        } else {
            auto wide = toWide(*data).value_or(L"");
            rc = RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
            if (rc != ERROR_SUCCESS)
                result = fail(errorf("otomatik başlatma kaydı yazılamadı: %w", Error(windowsErrorText(rc))));
        }
    } else {
        RegDeleteValueW(key, kValueName);  // a missing value is no error
    }
    RegCloseKey(key);
    return result;
}

}  // namespace kelvora
