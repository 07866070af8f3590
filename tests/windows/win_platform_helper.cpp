// A second process for the Windows platform tests.
//   hold DIR     takes the instance, watches the quit event, writes DIR\ready, and on the quit
//                request writes DIR\quit and exits 0 (exit 4 after 60 s without one)
//   acquire      exits 0 when it got the instance, 3 when another process holds it
//   args FILE .. writes its arguments to FILE, one a line
//   argv ..      writes each argument as "[arg]" on a line of its own to its standard output,
//                then "stdin-eof" when its standard input is at its end at once
//   streams      writes "a" to standard output, "b" to standard error, "c" to standard output
//   exit N       exits with N (decimal or 0x...)
//   long         writes the numbers 1 to 300000 and "last-line", one a line
//   sleep        sleeps 300 s
//   spawn FILE stay|leave
//                starts "sleep" as a child of its own that shares its output, writes the child's
//                process id to FILE and "started"; then sleeps 300 s (stay) or exits 0 (leave)
//   event H      sets the event of handle value H, when it has such a handle
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <fstream>
#include <string>

#include "base/fileutil.h"
#include "base/win_text.h"
#include "platform/instance.h"

using namespace kelvora;

namespace {

// Raw bytes on a standard handle: no text-mode line ends.
void put(DWORD which, const std::string& s) {
    DWORD n = 0;
    WriteFile(GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

int spawnSleeper(const std::wstring& self, const std::string& pidFile, bool stay) {
    std::wstring line = L"\"" + self + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 6;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (!writeFileAtomic(pidFile, std::to_string(pi.dwProcessId))) return 5;
    put(STD_OUTPUT_HANDLE, "started\n");
    if (stay)
        Sleep(300000);
    else
        put(STD_OUTPUT_HANDLE, "done\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::string mode = fromWide(argv[1]);
    if (mode == "acquire") return acquireSingleInstance() ? 0 : 3;
    if (mode == "hold" && argc == 3) {
        std::string dir = fromWide(argv[2]);
        if (!acquireSingleInstance()) return 3;
        std::atomic<bool> quit{false};
        watchQuitEvent([&](const std::string&) {
            (void)writeFileAtomic(dir + "\\quit", "quit");
            quit = true;
        });
        (void)writeFileAtomic(dir + "\\ready", "ready");
        for (int i = 0; i < 600 && !quit; ++i) Sleep(100);
        return quit ? 0 : 4;
    }
    if (mode == "args" && argc >= 3) {
        std::string out;
        for (int i = 3; i < argc; ++i) out += fromWide(argv[i]) + "\n";
        return writeFileAtomic(fromWide(argv[2]), out) ? 0 : 5;
    }
    if (mode == "argv") {
        std::string out;
        for (int i = 2; i < argc; ++i) out += "[" + fromWide(argv[i]) + "]\n";
        char c;
        DWORD n = 1;
        if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 0) out += "stdin-eof\n";
        put(STD_OUTPUT_HANDLE, out);
        return 0;
    }
    if (mode == "streams") {
        put(STD_OUTPUT_HANDLE, "a\n");
        put(STD_ERROR_HANDLE, "b\n");
        put(STD_OUTPUT_HANDLE, "c\n");
        return 0;
    }
    if (mode == "exit" && argc == 3) return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
    if (mode == "long") {
        std::string out;
        for (int i = 1; i <= 300000; ++i) out += std::to_string(i) + "\n";
        out += "last-line\n";
        put(STD_OUTPUT_HANDLE, out);
        return 0;
    }
    if (mode == "sleep") {
        Sleep(300000);
        return 0;
    }
    if (mode == "spawn" && argc == 4) {
        wchar_t self[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        return spawnSleeper(std::wstring(self, n), fromWide(argv[2]), fromWide(argv[3]) == "stay");
    }
    if (mode == "event" && argc == 3) {
        SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10))));
        return 0;
    }
    return 2;
}
