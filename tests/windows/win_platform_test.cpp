// The Windows implementations of the platform layer, run under wine.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fileutil.h"
#include "base/win_text.h"
#include "platform/child_process.h"
#include "platform/command_line_windows.h"
#include "platform/desktop.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/os_arch.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/secret_protector.h"

namespace kelvora {
namespace {

// Gives the folder of the running test program, from the module path of the process itself; the
// helper executable is expected to sit in that same folder.
std::string selfDir() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fromWide(std::filesystem::path(std::wstring(buf, n)).parent_path().wstring());
}
std::string helperExe() { return selfDir() + "\\win_platform_helper.exe"; }

// A fresh folder under the user's temporary folder.
class TempFolder {
public:
    // GetTempPathW returns the folder with a trailing backslash, so the name is appended directly.
    // The process id keeps concurrent test runs apart, and the counter keeps two folders of one
    // run apart.
    TempFolder() {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        path_ = fromWide(tmp) + "kelvora-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter++);
        EXPECT_TRUE(makeDirs(path_));
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor. u8path
    // reads path_ as UTF-8, so non-ASCII folder names are removed correctly.
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::u8path(path_), ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "\\" + name; }

private:
    // Shared by every TempFolder in the process and never reset, so each folder gets a new suffix.
    static inline int counter = 0;
    std::string path_;
};

// Runs the helper and waits for it; its exit code.
DWORD runHelper(const std::wstring& args) {
    // The program path is quoted because the build folder may contain blanks. With a null
    // application name, CreateProcessW takes the program from the first token of the line.
    std::wstring line = L"\"" + *toWide(helperExe()) + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1000;
    // If the helper still runs after 60 s, GetExitCodeProcess reports STILL_ACTIVE (259). The
    // value 1001 is returned only if reading the exit code fails, and 1000 only if the start
    // fails.
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 1001;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// Polls every 50 ms, which is 20 checks a second, so the default of 30 s allows 600 checks.
bool waitForFile(const std::string& path, int seconds = 30) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (fileExists(path)) return true;
        Sleep(50);
    }
    return false;
}

// The hold helper writes "ready" only after it took the instance and installed its quit listener.
// Waiting for that file therefore makes the refusals below meaningful.
TEST(SingleInstance, ASecondInstanceIsRefusedAndTheQuitEventReachesTheFirst) {
    TempFolder dir;
    std::wstring line = L"\"" + *toWide(helperExe()) + L"\" hold \"" + *toWide(dir.path()) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_TRUE(waitForFile(dir.file("ready"))) << "the first instance never got ready";

    // In acquire mode the helper exits 3 when another process holds the instance.
    EXPECT_EQ(runHelper(L"acquire"), 3u) << "a second process must be refused";
    EXPECT_FALSE(acquireSingleInstance()) << "and so must this one";
    EXPECT_TRUE(signalQuit());
    // The hold helper exits 0 only after its quit callback ran. Without a quit request it would
    // exit 4 after about 60 s, which this 30 s wait would not see.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(fileExists(dir.file("quit")));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    // With the first gone, nobody listens and the instance is free again.
    EXPECT_FALSE(signalQuit());
    // Exit 0 here means the instance was released when the holder exited.
    EXPECT_EQ(runHelper(L"acquire"), 0u);
}

TEST(DataProtection, ASecretRoundTripsAndForeignBlobsFail) {
    SecretProtector& p = userSecretProtector();
    const std::string secret = "cihaz-jetonu \xC5\x9F\xC4\xB1 \x00\x01 end";
    auto blob = p.protect(secret);
    ASSERT_TRUE(blob) << blob.error().message;
    EXPECT_TRUE(looksProtected(*blob)) << "the stored form starts with the same header on every system";
    // The secret must not appear in clear text inside the stored form.
    EXPECT_EQ(blob->find(secret), std::string::npos);
    auto back = p.unprotect(*blob);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, secret);

    // Bytes that this user's data protection did not make (another user's, or damaged) fail.
    std::string damaged = *blob;
    // Flipping one byte in the middle damages the encrypted payload, so decryption must fail.
    damaged[damaged.size() / 2] ^= 0x5a;
    EXPECT_FALSE(p.unprotect(damaged));
    // This builds genuine data-protection output for this user, but with an extra entropy value.
    // The header prepended below lets it pass the header check, so the refusal has to come from
    // decryption itself.
    DATA_BLOB in{3, reinterpret_cast<BYTE*>(const_cast<char*>("abc"))};
    DATA_BLOB entropy{5, reinterpret_cast<BYTE*>(const_cast<char*>("other"))};
    DATA_BLOB out{};
    ASSERT_TRUE(CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    std::string foreign(kProtectedHeader);
    foreign.append(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // CryptProtectData allocates the output buffer with LocalAlloc, so the caller frees it with
    // LocalFree.
    LocalFree(out.pbData);
    auto refused = p.unprotect(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "korumalı veri çözülemedi (başka bir kullanıcının anahtarı ya da bozuk veri)");
    // Text without the header is refused as well.
    EXPECT_FALSE(p.unprotect("plain text"));
}

// Reads the KelvoraAgent value of the current user's Run key. Anything that is not REG_SZ, or is
// larger than the 8192-byte buffer, gives nullopt.
std::optional<std::wstring> runValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t buf[4096];
    DWORD type = 0, size = sizeof buf;
    LONG rc = RegQueryValueExW(key, L"KelvoraAgent", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    // size is in bytes and includes the terminating NUL. For example, "ab" is stored as 6 bytes,
    // which is 3 wide characters, minus 1 gives 2.
    return std::wstring(buf, size / sizeof(wchar_t) - 1);
}

TEST(AutoStart, TheRunValueHoldsTheQuotedProgramAndTray) {
    // The expected value is this test executable's own path in quotes, followed by --tray.
    ASSERT_TRUE(EnsureAutoStart(true));
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_EQ(runValue().value_or(L"<none>"), L"\"" + std::wstring(self, n) + L"\" --tray");
    ASSERT_TRUE(EnsureAutoStart(false));
    EXPECT_FALSE(runValue());
    EXPECT_TRUE(EnsureAutoStart(false)) << "removing a missing value is no error";
    // autostartEntry quotes a path that contains blanks, so the Run entry splits back into the
    // program and one argument.
    EXPECT_EQ(*autostartEntry("C:\\Program Files\\Kelvora\\kelvora-agent.exe"),
              "\"C:\\Program Files\\Kelvora\\kelvora-agent.exe\" --tray");
}

TEST(DisplayLanguage, FollowsTheUserInterfaceLanguage) {
    const char* expect = std::getenv("KELVORA_EXPECT_TURKISH");
    // Only a run with the variable set can know which language to expect. The value "1" means
    // Turkish is expected.
    if (!expect) GTEST_SKIP() << "run by the test list with a language set";
    EXPECT_EQ(displayLanguageTurkish(), std::string(expect) == "1");
}

TEST(DetachedStart, ArgumentsArriveUnchanged) {
    TempFolder dir;
    const std::string out = dir.file("args.txt");
    // These cover a switch-like argument, a blank, an embedded quote, a trailing backslash, a
    // non-ASCII letter and an empty argument. Each needs its own quoting to survive the child's
    // splitting.
    const std::vector<std::string> args{"/S", "with blank", "quote\"inside", "trailing\\", "ş", ""};
    std::vector<std::string> all{"args", out};
    all.insert(all.end(), args.begin(), args.end());
    // launchDetached does not wait for the program, so the test polls for the output file instead.
    ASSERT_TRUE(launchDetached(helperExe(), all));
    ASSERT_TRUE(waitForFile(out));
    Sleep(200);
    std::string want;
    for (const auto& a : args) want += a + "\n";
    EXPECT_EQ(readFile(out).value_or("<none>"), want);
    // A program that does not exist must fail at launch rather than succeed silently.
    auto missing = launchDetached(dir.file("missing.exe"), {});
    EXPECT_FALSE(missing);
}

// The arguments that the splitting rules of the C runtime treat specially.
const std::vector<std::string> kTrickyArgs{
    "",
    " ",
    "two words",
    "tab\there",
    "quote\"inside",
    "\"",
    "\"\"",
    "back\\slash",
    "trailing\\",
    "trailing\\\\",
    "\\\\server\\share\\",
    "slashes\\\\\"quote",
    "end quote\"",
    "--opt=\"x y\"",
    "a;b&c|d<e>f^g%PATH%!",
    "*",
    "ş ğ ü",
    "$(touch x)",
    "-o",
};

TEST(ChildCommandLine, SplitsBackIntoTheSameArguments) {
    std::vector<std::wstring> wide;
    for (const auto& a : kTrickyArgs) wide.push_back(*toWide(a));
    // The program path contains a blank, so argv[0] must also come back unchanged from the split.
    auto line = commandLine(L"C:\\Program Files\\Slicer\\slicer.exe", wide);
    ASSERT_TRUE(line);
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(line->c_str(), &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < n; ++i) back.push_back(fromWide(argv[i]));
    LocalFree(argv);
    std::vector<std::string> want{"C:\\Program Files\\Slicer\\slicer.exe"};
    want.insert(want.end(), kTrickyArgs.begin(), kTrickyArgs.end());
    EXPECT_EQ(back, want) << fromWide(*line);
    // A quote cannot be expressed inside the quoted program name, so commandLine refuses such a
    // name.
    EXPECT_FALSE(commandLine(L"a\"b.exe", {})) << "no file name holds a quote";
}

TEST(ChildProcess, ArgumentsArriveUnchangedAndStandardInputIsAtItsEnd) {
    std::vector<std::string> args{"argv"};
    args.insert(args.end(), kTrickyArgs.begin(), kTrickyArgs.end());
    // In argv mode the helper echoes each argument in brackets. It adds "stdin-eof" only when its
    // first read returns zero bytes, so the output also shows that the child's standard input is
    // at its end.
    ChildOutcome got = runChild({.program = helperExe(), .args = args, .limit = std::chrono::seconds(120)});
    EXPECT_TRUE(got.started);
    ASSERT_TRUE(got.ok()) << got.error->message;
    std::string want;
    for (const auto& a : kTrickyArgs) want += "[" + a + "]\n";
    EXPECT_EQ(got.output, want + "stdin-eof\n");
}

// Both streams land in one output in the order they were written. Exit statuses up to 65535 are
// written in decimal and larger ones in lower-case hex; for example, 65535 gives "exit status
// 65535" and 65536 gives "exit status 0x10000".
TEST(ChildProcess, BothStreamsInOneOrderAndExitTextsAsGoWritesThem) {
    struct Case {
        std::vector<std::string> args;
        const char* output;
        const char* error;  // "" for a clean end
    } cases[] = {
        {{"streams"}, "a\nb\nc\n", ""},
        {{"exit", "0"}, "", ""},
        {{"exit", "3"}, "", "exit status 3"},
        {{"exit", "65535"}, "", "exit status 65535"},
        {{"exit", "0x10000"}, "", "exit status 0x10000"},
        {{"exit", "0xC0000005"}, "", "exit status 0xc0000005"},
    };
    for (const auto& c : cases) {
        // Labels every failure with the last argument of its case.
        SCOPED_TRACE(c.args.back());
        ChildOutcome got = runChild({.program = helperExe(), .args = c.args, .limit = std::chrono::seconds(120)});
        EXPECT_TRUE(got.started);
        EXPECT_FALSE(got.timedOut);
        EXPECT_EQ(got.output, c.output);
        EXPECT_EQ(got.error ? got.error->message : "", c.error);
    }
}

TEST(ChildProcess, OnlyTheEndOfALongOutputIsKept) {
    // The full output is 1988905 bytes: 1988895 for the numbered lines plus 10 for "last-line\n".
    // Only the final 800 bytes are kept, and they end with "last-line".
    ChildOutcome got = runChild({.program = helperExe(), .args = {"long"}, .keepBytes = 800});
    ASSERT_TRUE(got.ok()) << got.error->message;
    std::string all;
    for (int i = 1; i <= 300000; ++i) all += std::to_string(i) + "\n";
    all += "last-line\n";
    EXPECT_EQ(got.output, all.substr(all.size() - 800));
}

TEST(ChildProcess, WhatCannotOrMustNotStartSaysWhy) {
    TempFolder dir;
    // If any batch case ran, the script would create ran.txt, which the check at the end looks
    // for.
    const std::string script = "@echo off\r\necho ran > \"" + dir.file("ran.txt") + "\"\r\n";
    ASSERT_TRUE(writeFileAtomic(dir.file("make.bat"), script));
    ASSERT_TRUE(writeFileAtomic(dir.file("make.CMD"), script));
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string cause;  // the start of the text after "fork/exec <program>: "
    } cases[] = {
        {dir.file("missing.exe"), {}, ""},
        {"kelvora-no-such-program", {}, ""},
        {dir.file("make.bat"), {"&", "echo", "x"}, "batch files are not run"},
        {dir.file("make.CMD"), {}, "batch files are not run"},
        {dir.file("make.bat."), {}, "batch files are not run"},
        {dir.file("make.bat "), {}, "batch files are not run"},
        {helperExe(), {"argv", std::string("a\0b", 3)}, "invalid argument"},
        {helperExe(), {"argv", "\xff"}, "invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ChildOutcome got = runChild({.program = c.program, .args = c.args});
        EXPECT_FALSE(got.started);
        ASSERT_TRUE(got.error);
        // Every message starts with "fork/exec <program>: " and continues with a non-empty reason.
        // The reason must begin with cause; an empty cause only requires that some reason is
        // present.
        const std::string prefix = "fork/exec " + c.program + ": ";
        EXPECT_EQ(got.error->message.substr(0, prefix.size()), prefix);
        EXPECT_GT(got.error->message.size(), prefix.size());
        EXPECT_EQ(got.error->message.substr(prefix.size(), c.cause.size()), c.cause) << got.error->message;
    }
    // This also covers the "&" argument, which would run a second command if the batch file had
    // been handed to the command interpreter.
    EXPECT_FALSE(fileExists(dir.file("ran.txt")));
}

// Sets PATH for one scope and restores both PATH and the current folder afterwards. The folder is
// saved too because the first block of the test below changes it.
class ScopedPath {
public:
    explicit ScopedPath(const std::wstring& value) {
        wchar_t buf[32768];
        // 32768 wide characters is the largest size an environment variable can have, including
        // its terminating NUL.
        DWORD n = GetEnvironmentVariableW(L"PATH", buf, 32768);
        old_.assign(buf, n);
        SetEnvironmentVariableW(L"PATH", value.c_str());
        wchar_t cwd[MAX_PATH];
        oldDir_.assign(cwd, GetCurrentDirectoryW(MAX_PATH, cwd));
    }
    ~ScopedPath() {
        SetEnvironmentVariableW(L"PATH", old_.c_str());
        SetCurrentDirectoryW(oldDir_.c_str());
    }

private:
    std::wstring old_, oldDir_;
};

TEST(ChildProcess, ABareNameIsFoundOnThePathNotInTheCurrentFolder) {
    const std::wstring self = *toWide(selfDir());
    {
        ScopedPath path(L"C:\\windows\\system32;C:\\windows");
        // The helper sits in the current folder but not on PATH, so a correct lookup must fail to
        // find it here.
        ASSERT_TRUE(SetCurrentDirectoryW(self.c_str()));
        ChildOutcome got = runChild({.program = "win_platform_helper", .args = {"argv", "x"}});
        EXPECT_FALSE(got.started) << "found in the current folder: " << got.output;
    }
    {
        // The helper's folder is listed in quotes, so the lookup must strip the quotes and add the
        // .exe extension itself.
        ScopedPath path(L"C:\\windows\\system32;\"" + self + L"\";C:\\windows");
        ChildOutcome got = runChild({.program = "win_platform_helper", .args = {"argv", "x"}});
        EXPECT_TRUE(got.started);
        EXPECT_EQ(got.output, "[x]\nstdin-eof\n");
    }
}

TEST(ChildProcess, OnlyTheOutputPipeIsInherited) {
    // The event is inheritable, manual-reset and initially unset. An inherited handle keeps the
    // same value in a child, so the helper could set it only if every inheritable handle was
    // passed on.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE ev = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    const std::string value = std::to_string(reinterpret_cast<uintptr_t>(ev));
    ChildOutcome got = runChild({.program = helperExe(), .args = {"event", value}});
    EXPECT_TRUE(got.ok());
    // A zero-time wait that times out shows the event was never set.
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the program got the agent's handle";
    CloseHandle(ev);
}

// Waits until the process of that id has ended (or is gone).
bool endsWithin(DWORD pid, DWORD ms) {
    // If no process with that id can be opened, it counts as ended.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    bool ended = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

DWORD pidFrom(const std::string& file) {
    // Returns 0 when the file never appears within the wait.
    if (!waitForFile(file)) return 0;
    return static_cast<DWORD>(std::stoul(readFile(file).value_or("0")));
}

// Cleanup only, so a leaked sleeper does not keep running for 300 s after a failed check.
void killPid(DWORD pid) {
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
        TerminateProcess(h, 9);
        CloseHandle(h);
    }
}

TEST(ChildProcess, TheLimitEndsTheProgramAndEverythingItStarted) {
    TempFolder dir;
    auto t0 = std::chrono::steady_clock::now();
    // In stay mode the helper starts a sleeping child and then sleeps 300 s itself. The 2 s limit
    // must end the helper, and the checks below also require its child to end.
    ChildOutcome got = runChild(
        {.program = helperExe(), .args = {"spawn", dir.file("pid"), "stay"}, .limit = std::chrono::seconds(2)});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
    EXPECT_TRUE(got.started);
    EXPECT_TRUE(got.timedOut);
    ASSERT_TRUE(got.error);
    // A program ended by the limit reports exit status 1, and its output stops after "started".
    EXPECT_EQ(got.error->message, "exit status 1");
    EXPECT_EQ(got.output, "started\n");
    DWORD child = pidFrom(dir.file("pid"));
    ASSERT_NE(child, 0u);
    bool ended = endsWithin(child, 30000);
    EXPECT_TRUE(ended) << "the program's child outlived the limit";
    if (!ended) killPid(child);
}

TEST(ChildProcess, AChildThatKeepsTheOutputOpenDoesNotHoldTheRun) {
    TempFolder dir;
    auto t0 = std::chrono::steady_clock::now();
    // In leave mode the helper exits at once, but its sleeping child still holds the inherited
    // output handles. drainAfterExit caps how long the run waits for more output after the exit,
    // so the run ends long before the child's 300 s sleep.
    ChildOutcome got = runChild({.program = helperExe(),
                                 .args = {"spawn", dir.file("pid"), "leave"},
                                 .limit = std::chrono::seconds(600),
                                 .drainAfterExit = std::chrono::milliseconds(200)});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
    EXPECT_TRUE(got.ok()) << got.error->message;
    EXPECT_FALSE(got.timedOut);
    EXPECT_EQ(got.output, "started\ndone\n");
    // What the program left running ends with the run.
    DWORD child = pidFrom(dir.file("pid"));
    ASSERT_NE(child, 0u);
    bool ended = endsWithin(child, 30000);
    EXPECT_TRUE(ended);
    if (!ended) killPid(child);
}

TEST(FilesAndLog, AtomicWritesFoldersAndTheRunLogWithWindowsPaths) {
    TempFolder dir;
    // The path mixes backslashes and a forward slash, contains non-ASCII letters and a blank, and
    // has three new levels.
    const std::string folder = dir.path() + "\\Kullanıcı Şükrü/alt\\klasör";
    ASSERT_TRUE(makeDirs(folder));
    const std::string file = folder + "\\agent.json";
    ASSERT_TRUE(writeFileAtomic(file, "{\"a\":1}\r\n"));
    ASSERT_TRUE(writeFileAtomic(file, "{\"b\":2}\n")) << "an existing file is replaced";
    EXPECT_EQ(readFile(file).value_or(""), "{\"b\":2}\n") << "bytes unchanged, no text-mode line ends";
    // A folder cannot be made below an existing file.
    EXPECT_FALSE(makeDirs(file + "\\below"));

    ASSERT_TRUE(openLog(folder));
    logf("satır %d", 1);
    flushLog();
    closeLog();
    std::string log = readFile(joinPath(folder, "run.log")).value_or("");
    // The log line carries a prefix ahead of the message, so only the blank-led text is matched.
    EXPECT_NE(log.find(" satır 1\n"), std::string::npos) << log;
    // Rotation moves run.log to run.log.1 and leaves no run.log behind.
    rotateLogs(joinPath(folder, "run.log"), 4);
    EXPECT_TRUE(fileExists(joinPath(folder, "run.log.1")));
    EXPECT_FALSE(fileExists(joinPath(folder, "run.log")));
}

TEST(FilesAndLog, AFolderOfOtherUsersIsReadOnlyAsListed) {
    TempFolder dir;
    ASSERT_TRUE(writeFileAtomic(dir.file("parça.gcode"), ";TIME:60\nG1 X1\n"));
    ASSERT_TRUE(makeDirs(dir.file("alt")));
    auto folder = UntrustedFolder::open(dir.path());
    ASSERT_TRUE(folder) << folder.error().message;
    auto files = folder->files();
    ASSERT_EQ(files.size(), 1u) << "the sub-folder is no file";
    EXPECT_EQ(files[0].name, "parça.gcode");
    // ";TIME:60\n" is 9 bytes and "G1 X1\n" is 6 bytes, giving 15.
    EXPECT_EQ(files[0].size, 15u);
    {
        auto f = folder->openListed(files[0]);
        ASSERT_TRUE(f) << f.error().message;
        char buf[8];
        // Reading 8 bytes at offset 9 returns only the 6 bytes up to the end of the file.
        auto got = f->readAt(buf, sizeof buf, 9);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(buf, *got), "G1 X1\n");
    }
    // Rewritten since the listing: not the listed file.
    ASSERT_TRUE(writeFileAtomic(dir.file("parça.gcode"), ";TIME:60000\n"));
    // The rewritten file is 12 bytes rather than 15, and openListed must refuse the stale listing
    // entry.
    EXPECT_FALSE(folder->openListed(files[0]));
}

TEST(Spooler, AnUnknownPrinterCannotBeOpened) {
    auto r = rawPrintWindows("kelvora-no-such-printer", "Kelvora etiket", "^XA^XZ");
    ASSERT_FALSE(r);
    // rfind with a start of 0 matches only at the start, so this checks the message prefix.
    EXPECT_EQ(r.error().message.rfind("yazıcı açılamadı (kelvora-no-such-printer): ", 0), 0u) << r.error().message;
}

TEST(Paths, FoldersOfTheUserAndTheSystemName) {
    EXPECT_FALSE(userConfigHome().empty());
    EXPECT_FALSE(userDataHome().empty());
    // On Windows there is no runtime folder and there are no system data folders.
    EXPECT_TRUE(userRuntimeDir().empty());
    EXPECT_EQ(osArch(), "windows/amd64");
    EXPECT_FALSE(userHome().empty());
    EXPECT_TRUE(systemDataDirs().empty());
}

TEST(Registry, SubkeysAndTextValues) {
    // The process id keeps concurrent runs apart, and RegDeleteTreeW at the end removes the whole
    // tree.
    const std::wstring base = L"Software\\KelvoraTest-" + std::to_wstring(GetCurrentProcessId());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base + L"\\Uninstall\\{B1}").c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::wstring name = L"Bambu Studio ş", version = L"01.09";
    RegSetValueExW(k, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
    // A null name writes the key's default value, which textValues reports under the empty name.
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                   static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
    DWORD number = 7;
    RegSetValueExW(k, L"EstimatedSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(k);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base + L"\\Uninstall\\Other").c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);

    RegistryView& reg = systemRegistry();
    std::string key = fromWide(base) + "\\Uninstall";
    auto names = reg.subkeys(RegistryRoot::CurrentUser, key);
    ASSERT_TRUE(names);
    // Sorting makes the comparison independent of the order in which the registry enumerates the
    // keys.
    std::sort(names->begin(), names->end());  // the registry's own order
    EXPECT_EQ(*names, (std::vector<std::string>{"Other", "{B1}"}));
    auto values = reg.textValues(RegistryRoot::CurrentUser, key + "\\{B1}", {"DisplayName", "", "EstimatedSize", "Gone"});
    ASSERT_TRUE(values);
    // The DWORD value and the missing "Gone" are left out, so only REG_SZ values that exist are
    // returned.
    EXPECT_EQ(*values, (std::map<std::string, std::string>{{"DisplayName", "Bambu Studio ş"}, {"", "01.09"}}));
    EXPECT_FALSE(reg.subkeys(RegistryRoot::CurrentUser, key + "\\Missing"));
    // The key exists only under the current user, so the same path under the local machine must
    // fail.
    EXPECT_FALSE(reg.textValues(RegistryRoot::LocalMachine, key, {"DisplayName"}));
    RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str());
}

}  // namespace
}  // namespace kelvora
