// The child-process runner on Windows: CreateProcessW from an argument list, the output on one
// pipe that is the only handle the program inherits, and a job object that holds the program and
// everything it starts, so that the limit ends the whole tree.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "base/win_text.h"
#include "platform/child_process.h"
#include "platform/command_line_windows.h"

namespace kelvora {
namespace {

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
    explicit operator bool() const { return h != nullptr; }
};

// Go's text of a system error: the system's English message, without the line break.
std::string goErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0) return windowsErrorText(code);
    std::string text = fromWide(std::wstring_view(buf, n));
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// How Go's os.ProcessState writes an exit code on Windows: decimal, and the large codes of
// crashes (0xc0000005 ...) in hexadecimal.
std::string exitText(DWORD code) {
    if (code < (1u << 16)) return strf("exit status %d", static_cast<int>(code));
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (DWORD v = code; v; v >>= 4) hex.insert(hex.begin(), digits[v & 15]);
    return "exit status 0x" + hex;
}

bool hasExtension(const std::wstring& name) {
    size_t slash = name.find_last_of(L"\\/");
    size_t dot = name.rfind(L'.');
    return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

bool isFile(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare program name is looked up in the folders of PATH only (never the current folder, where
// a file could have been put to be found first), with ".com" and ".exe" added when it has no
// extension of its own.
std::optional<std::wstring> searchPath(const std::wstring& name) {
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring path(n, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
    std::vector<std::wstring> tries;
    if (hasExtension(name))
        tries.push_back(name);
    else
        tries = {name + L".com", name + L".exe"};
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find(L';', pos);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(pos, end - pos);
        pos = end + 1;
        dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
        if (dir.empty()) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        for (const auto& t : tries)
            if (isFile(dir + t)) return dir + t;
    }
    return std::nullopt;
}

// CreateProcessW runs a .bat or .cmd file through cmd.exe, which reads its command line by rules
// of its own (& | < > ^ % and quotes): arguments could then become commands. The system drops
// trailing dots and blanks from a file name, so "x.bat." and "x.bat " are batch files too.
bool isBatchFile(const std::wstring& path) {
    std::wstring p = path;
    while (!p.empty() && (p.back() == L'.' || p.back() == L' ')) p.pop_back();
    std::string ext = asciiLower(fromWide(p.size() >= 4 ? p.substr(p.size() - 4) : p));
    return ext == ".bat" || ext == ".cmd";
}

}  // namespace

ChildOutcome runChild(const ChildRun& run) {
    using Steady = std::chrono::steady_clock;
    ChildOutcome out;
    auto startFail = [&](const std::string& cause) {
        out.error = Error("fork/exec " + run.program + ": " + cause);
        return out;
    };
    auto program = toWide(run.program);
    if (!program || program->empty()) return startFail("invalid argument");
    std::vector<std::wstring> args;
    for (const auto& a : run.args) {
        auto w = toWide(a);
        if (!w) return startFail("invalid argument");
        args.push_back(std::move(*w));
    }
    std::wstring exe = *program;
    if (exe.find_first_of(L"\\/:") == std::wstring::npos) {
        auto found = searchPath(exe);
        if (!found) return startFail(goErrorText(ERROR_FILE_NOT_FOUND));
        exe = *found;
    }
    {
        DWORD n = GetFullPathNameW(exe.c_str(), 0, nullptr, nullptr);
        if (n == 0) return startFail(goErrorText(GetLastError()));
        std::wstring full(n, L'\0');
        full.resize(GetFullPathNameW(exe.c_str(), n, full.data(), nullptr));
        exe = full;
    }
    if (isBatchFile(exe) || isBatchFile(*program))
        return startFail("batch files are not run (their arguments would go through cmd.exe)");
    auto line = commandLine(exe, args);
    if (!line) return startFail("invalid argument");

    // The write end and the null device are inheritable; the handle list below keeps every other
    // inheritable handle of the agent out of the program.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 64u << 10)) return startFail(goErrorText(GetLastError()));
    Handle readEnd(r), writeEnd(w);
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
    Handle nul(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!nul) return startFail(goErrorText(GetLastError()));

    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    auto listMem = std::make_unique<char[]>(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMem.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) return startFail(goErrorText(GetLastError()));
    std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> listGuard(
        list, DeleteProcThreadAttributeList);
    HANDLE inherited[2] = {nul.h, writeEnd.h};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
        return startFail(goErrorText(GetLastError()));

    // KILL_ON_JOB_CLOSE: whatever is still running in the job when the run ends goes with it.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return startFail(goErrorText(GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return startFail(goErrorText(GetLastError()));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = writeEnd.h;
    si.StartupInfo.hStdError = writeEnd.h;
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(exe.c_str(), line->data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                        &pi))
        return startFail(goErrorText(GetLastError()));
    Handle process(pi.hProcess), thread(pi.hThread);
    if (!AssignProcessToJobObject(job.h, process.h)) {
        DWORD err = GetLastError();
        TerminateProcess(process.h, 1);
        WaitForSingleObject(process.h, INFINITE);
        return startFail(goErrorText(err));
    }
    ResumeThread(thread.h);
    out.started = true;
    writeEnd.reset();
    nul.reset();
    listGuard.reset();

    TailBuffer tail(run.keepBytes);
    bool exited = false, eof = false;
    char buf[16384];
    // An anonymous pipe has no waiting read with a time-out: only what is already there is read,
    // so the loop never blocks on a program that has stopped writing.
    auto drain = [&] {
        bool got = false;
        while (!eof) {
            DWORD avail = 0;
            if (!PeekNamedPipe(readEnd.h, nullptr, 0, nullptr, &avail, nullptr)) {
                eof = true;  // every writer has closed it
                break;
            }
            if (avail == 0) break;
            DWORD n = 0;
            if (!ReadFile(readEnd.h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) {
                eof = true;
                break;
            }
            tail.append(buf, n);
            got = true;
        }
        return got;
    };
    const Steady::time_point deadline = Steady::now() + run.limit;
    Steady::time_point exitedAt{};
    for (;;) {
        bool got = drain();
        Steady::time_point now = Steady::now();
        if (!exited && WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) {
            exited = true;
            exitedAt = now;
            continue;  // read what it wrote last
        }
        if (!exited && now >= deadline) {
            // Exit code 1, as Go's Process.Kill gives on Windows.
            TerminateJobObject(job.h, 1);
            WaitForSingleObject(process.h, 30000);
            out.timedOut = true;
            break;
        }
        if (exited && (eof || now - exitedAt >= run.drainAfterExit)) break;
        if (got) continue;
        // A look every few milliseconds; the program's end wakes the wait at once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        DWORD waitMs = 20;
        if (!exited && left < 20) waitMs = static_cast<DWORD>(left < 1 ? 1 : left);
        if (exited)
            Sleep(waitMs);
        else
            WaitForSingleObject(process.h, waitMs);
    }
    drain();
    DWORD code = 0;
    if (!GetExitCodeProcess(process.h, &code)) code = 1;
    if (code == STILL_ACTIVE && out.timedOut) code = 1;
    if (code != 0)
        out.error = Error(exitText(code));
    else if (out.timedOut)
        out.error = Error(exitText(1));
    out.output = tail.take();
    return out;
}

}  // namespace kelvora
