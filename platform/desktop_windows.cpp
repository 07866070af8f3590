// The desktop services on Windows: detached starts, Notepad, the shell, the message box and the
// display language.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "platform/command_line_windows.h"
#include "platform/desktop.h"
#include "platform/desktop_common.h"
#include "platform/log.h"
#include "base/win_text.h"

namespace kelvora {
namespace {

class CreateProcessStarter : public ProgramStarter {
public:
    Status start(const std::string& program, const std::vector<std::string>& args) override {
        return startIn(program, args, "");
    }

    Status startIn(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workDir) override {
        if (program.empty()) return fail("program adı boş");
        auto dir = toWide(workDir);
        if (!dir) return fail("invalid argument");
        auto prog = toWide(program);
        if (!prog) return fail("invalid argument");
        std::vector<std::wstring> wide;
        for (const auto& a : args) {
            auto w = toWide(a);
            if (!w) return fail("invalid argument");
            wide.push_back(std::move(*w));
        }
        auto line = commandLine(*prog, wide);
        if (!line) return fail("invalid argument");
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS: no console and a process group of its own.
        // A program name without a folder is searched on the path, as the shell does.
        const wchar_t* app = program.find_first_of("\\/") == std::string::npos ? nullptr : prog->c_str();
        if (!CreateProcessW(app, line->data(), nullptr, nullptr, FALSE, 0x208, nullptr,
                            dir->empty() ? nullptr : dir->c_str(), &si, &pi)) {
            const DWORD code = GetLastError();
            return fail(startRefused(strf("%s: %s", program, windowsErrorText(code)), static_cast<int>(code)));
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return {};
    }
};

}  // namespace

ProgramStarter& systemStarter() {
    static CreateProcessStarter starter;
    return starter;
}

std::string findTextEditor() { return "notepad.exe"; }

Status openFile(const std::string& path) {
    if (path.empty()) return fail("dosya yolu boş");
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::u8path(path), ec);
    if (ec) return fail(ec.message());
    return programStarter().start("notepad.exe", {fromWide(abs.wstring())});
}

Status openOwnFile(const std::string& path, std::chrono::milliseconds) {
    if (path.empty()) return fail("dosya yolu boş");
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::u8path(path), ec);
    if (ec) {
        logf("dosya açılamadı (%s): %s", path, ec.message());
        return fail(ec.message());
    }
    if (Status st = programStarter().start("notepad.exe", {fromWide(abs.wstring())}); !st) {
        logf("dosya açılamadı (%s): %v", fromWide(abs.wstring()), st.error());
        return st;
    }
    return {};
}

void openURL(const std::string& link) {
    // Only web links: anything else would go to a file's default handler.
    if (!hasPrefixFold(link, "http://") && !hasPrefixFold(link, "https://")) return;
    auto w = toWide(link);
    if (!w) return;
    ShellExecuteW(nullptr, L"open", w->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool confirmDialog(const std::string& title, const std::string& message, ConfirmWithdrawal* withdrawal) {
    ConfirmWithdrawal never;
    ConfirmWithdrawal& w = withdrawal ? *withdrawal : never;
    if (w.withdrawn()) return false;
    if (ConfirmHandler h = confirmHandlerNow()) return h(title, message, w) && !w.withdrawn();
    std::wstring t = toWide(title).value_or(L""), m = toWide(message).value_or(L"");
    // Yes/No, question icon, No as the default button, brought to the front and kept on top. The
    // system's box cannot be closed from here: a withdrawn question only reads as No.
    return MessageBoxW(nullptr, m.c_str(), t.c_str(), 0x50124) == IDYES && !w.withdrawn();
}

bool displayLanguageTurkish() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_TURKISH; }

}  // namespace kelvora
