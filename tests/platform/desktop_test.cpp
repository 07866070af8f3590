#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fileutil.h"
#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "tests/peers/cups_fixture.h"
#include "tests/peers/peers.h"

extern char** environ;

namespace kelvora {
namespace {

struct Started {
    std::string program;
    std::vector<std::string> args;
};

class RecordingStarter : public ProgramStarter {
public:
    RecordingStarter() { setProgramStarter(this); }
    ~RecordingStarter() override { setProgramStarter(nullptr); }
    Status start(const std::string& program, const std::vector<std::string>& args) override {
        started.push_back({program, args});
        return {};
    }
    std::vector<Started> started;
};

// Sets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* v = getenv(name)) old_ = v;
        setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::optional<std::string> waitForFile(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        if (auto t = readFile(path)) return *t;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
}

void makeExecutable(const std::string& path, const std::string& text = "#!/bin/sh\n") {
    ASSERT_TRUE(writeFileAtomic(path, text, 0755));
}

TEST(LaunchDetached, StartsFromAnArgumentListInASessionOfItsOwn) {
    peers::TempDir dir;
    std::string out = dir.file("seen");
    // What the agent itself has set must not leak into the child.
    signal(SIGPIPE, SIG_IGN);
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 0);

    const std::vector<std::string> args = {"record", out, "two words", "$(touch x); `id` | >y", "/S", ""};
    auto started = launchDetached(PLATFORM_HELPER, args);
    ::close(leaked);
    ASSERT_TRUE(started) << started.error().message;
    auto seen = waitForFile(out);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen,
              "arg=two words\narg=$(touch x); `id` | >y\narg=/S\narg=\n"
              "session-leader=1\ngroup-leader=1\nsigpipe-default=1\n"
              "fd0-null=1\nfd1-null=1\nfd2-null=1\nother-fds=0\n");
    EXPECT_FALSE(fileExists(dir.file("x"))) << "no shell may see the arguments";
    signal(SIGPIPE, SIG_DFL);
}

TEST(LaunchDetached, ReportsAStartThatFails) {
    peers::TempDir dir;
    auto missing = launchDetached(dir.file("no-such-installer"), {"/S"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(contains(missing.error().message, "no-such-installer"));
    EXPECT_FALSE(launchDetached(std::string("a\0b", 3), {}));
    EXPECT_FALSE(launchDetached(PLATFORM_HELPER, {std::string("x\0y", 3)}));
    EXPECT_FALSE(launchDetached("", {}));

    RecordingStarter fake;
    ASSERT_TRUE(launchDetached("/tmp/setup.exe", {"/S"}));
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0].program, "/tmp/setup.exe");
    EXPECT_EQ(fake.started[0].args, std::vector<std::string>{"/S"});
}

TEST(OpenFile, UsesATextEditorWithTheAbsolutePath) {
    peers::TempDir bin;
    makeExecutable(bin.file("mousepad"));
    makeExecutable(bin.file("gedit"));
    ASSERT_TRUE(writeFileAtomic(bin.file("kate"), "not executable", 0644));
    EnvVar path("PATH", "relative:" + bin.path());
    RecordingStarter fake;

    openFile("/home/u/.config/KelvoraAgent/run.log");
    std::string cwd = std::filesystem::current_path().string();
    openFile("-n.gcode");
    ASSERT_EQ(fake.started.size(), 2u);
    EXPECT_EQ(fake.started[0].program, bin.file("gedit")) << "the first known editor on PATH";
    EXPECT_EQ(fake.started[0].args, std::vector<std::string>{"/home/u/.config/KelvoraAgent/run.log"});
    EXPECT_EQ(fake.started[1].args, std::vector<std::string>{cwd + "/-n.gcode"}) << "never an option";

    EnvVar none("PATH", bin.file("empty"));
    auto st = openFile("/tmp/a.txt");
    EXPECT_EQ(fake.started.size(), 2u) << "no editor: nothing starts";
    ASSERT_FALSE(st) << "and the caller hears of it";
    EXPECT_EQ(st.error().message, "metin düzenleyici bulunamadı");
}

// Without a text editor the desktop's opener decides: it ends at once with a failure when the
// desktop has no program for the file (xdg-open's exit status 3, "no method available"), and
// may keep running while the program it started does.
TEST(OpenOwnFile, TheOpenersAnswerDecides) {
    peers::TempDir bin, logDir, files;
    ASSERT_TRUE(openLog(logDir.path()));
    const std::string file = files.file("run.log");
    EnvVar path("PATH", bin.path());
    auto none = openOwnFile(file, std::chrono::milliseconds(200));
    ASSERT_FALSE(none) << "neither an editor nor an opener";
    EXPECT_TRUE(contains(none.error().message, "xdg-open")) << none.error().message;

    // PATH holds only the fake opener: the scripts name every other program by its path.
    const std::string sleepProgram = std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
    struct Case {
        std::string script;
        bool opened;
    };
    const Case cases[] = {
        {"#!/bin/sh\nexit 3\n", false},
        {"#!/bin/sh\nexit 4\n", false},
        {"#!/bin/sh\necho \"$1\" > '" + files.file("seen") + "'\nexit 0\n", true},
        // Still running when the wait ends: it has started something.
        {"#!/bin/sh\nexec " + sleepProgram + " 3\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        makeExecutable(bin.file("xdg-open"), c.script);
        auto st = openOwnFile(file, std::chrono::milliseconds(300));
        EXPECT_EQ(st.has_value(), c.opened) << (st ? std::string() : st.error().message);
    }
    EXPECT_EQ(readFile(files.file("seen")).value_or(""), file + "\n");
    closeLog();
    auto log = readFile(logDir.file("run.log"));
    ASSERT_TRUE(log);
    EXPECT_TRUE(contains(*log, " dosya açılamadı (" + file + "): xdg-open: dosyayı gösterecek program yok (çıkış kodu 3)"))
        << *log;
}

TEST(OpenOwnFile, AnEditorElseTheDesktopsOpenerAndAFailureInTheLog) {
    peers::TempDir bin, logDir;
    ASSERT_TRUE(openLog(logDir.path()));
    makeExecutable(bin.file("mousepad"));
    RecordingStarter fake;
    {
        EnvVar path("PATH", bin.path());
        openOwnFile("/home/u/.config/KelvoraAgent/run.log");
    }
    {
        // A minimal desktop: none of the known editors, so the opener gets the agent's own file.
        EnvVar path("PATH", bin.file("empty"));
        openOwnFile("/home/u/.config/KelvoraAgent/diagnostics.txt");
        std::string cwd = std::filesystem::current_path().string();
        openOwnFile("-n.log");
        ASSERT_EQ(fake.started.size(), 3u);
        EXPECT_EQ(fake.started[0].program, bin.file("mousepad"));
        EXPECT_EQ(fake.started[0].args, std::vector<std::string>{"/home/u/.config/KelvoraAgent/run.log"});
        EXPECT_EQ(fake.started[1].program, "xdg-open");
        EXPECT_EQ(fake.started[1].args, std::vector<std::string>{"/home/u/.config/KelvoraAgent/diagnostics.txt"});
        EXPECT_EQ(fake.started[2].args, std::vector<std::string>{cwd + "/-n.log"}) << "never an option";
    }
    setProgramStarter(nullptr);
    {
        // Neither an editor nor xdg-open: the log says so.
        EnvVar path("PATH", bin.file("empty"));
        openOwnFile("/home/u/.config/KelvoraAgent/run.log");
    }
    closeLog();
    auto log = readFile(logDir.file("run.log"));
    ASSERT_TRUE(log);
    EXPECT_TRUE(contains(*log, " dosya açılamadı (/home/u/.config/KelvoraAgent/run.log): xdg-open")) << *log;
}

TEST(OpenURL, OnlyWebLinksReachXdgOpen) {
    RecordingStarter fake;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://panel.kelvora.example/dashboard", true},
        {"http://127.0.0.1:8080/a?b=1&c=$(id)", true},
        {"HTTPS://PANEL.KELVORA.EXAMPLE/", true},
        {"file:///etc/passwd", false},
        {"/dashboard", false},
        {"--help", false},
        {"javascript:alert(1)", false},
        {std::string("https://x.example/\0y", 20), false},
        {"", false},
    };
    for (const auto& [link, opened] : cases) {
        fake.started.clear();
        openURL(link);
        if (!opened) {
            EXPECT_TRUE(fake.started.empty()) << link;
            continue;
        }
        ASSERT_EQ(fake.started.size(), 1u) << link;
        EXPECT_EQ(fake.started[0].program, "xdg-open");
        EXPECT_EQ(fake.started[0].args, std::vector<std::string>{link});
    }
}

TEST(OpenURL, AnOpenerThatCannotStartIsLogged) {
    peers::TempDir dir;
    ASSERT_TRUE(openLog(dir.path()));
    EnvVar path("PATH", dir.file("empty"));  // no xdg-open anywhere
    openURL("https://panel.kelvora.example/dashboard?token=s3cret");
    closeLog();
    auto log = readFile(dir.file("run.log"));
    ASSERT_TRUE(log);
    EXPECT_TRUE(contains(*log, " bağlantı açılamadı: ")) << *log;
    EXPECT_TRUE(contains(*log, "xdg-open")) << *log;
    EXPECT_FALSE(contains(*log, "s3cret")) << *log;
}

TEST(ConfirmDialog, NoWithoutAnInterfaceAndTheUsersAnswerWithOne) {
    setConfirmHandler(nullptr);
    EXPECT_FALSE(confirmDialog("Uzaktan başlat", "Başlatılsın mı?"));

    std::vector<std::pair<std::string, std::string>> asked;
    bool answer = true;
    setConfirmHandler([&](const std::string& t, const std::string& m, ConfirmWithdrawal&) {
        asked.emplace_back(t, m);
        return answer;
    });
    EXPECT_TRUE(confirmDialog("Uzaktan başlat", "Başlatılsın mı?"));
    answer = false;
    EXPECT_FALSE(confirmDialog("T", std::string("a\0b", 3)));
    setConfirmHandler(nullptr);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::make_pair(std::string("Uzaktan başlat"), std::string("Başlatılsın mı?")));
    EXPECT_EQ(asked[1].second, "") << "a text the box cannot take is shown as no text";
}

TEST(ConfirmDialog, AWithdrawnQuestionClosesItsBoxAndReadsAsNo) {
    // A box that stays open until its closer runs, and then says Yes: the withdrawal still wins.
    std::mutex mu;
    std::condition_variable cv;
    int shown = 0;
    bool closed = false;
    setConfirmHandler([&](const std::string&, const std::string&, ConfirmWithdrawal& w) {
        {
            std::lock_guard<std::mutex> l(mu);
            ++shown;
            cv.notify_all();
        }
        w.setCloser([&] {
            std::lock_guard<std::mutex> l(mu);
            closed = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> l(mu);
            cv.wait(l, [&] { return closed; });
        }
        w.clearCloser();
        return true;
    });
    ConfirmWithdrawal w;
    std::atomic<int> answer{-1};
    std::thread asker([&] { answer = confirmDialog("T", "M", &w) ? 1 : 0; });
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return shown == 1; }));
    }
    w.withdraw();
    asker.join();
    EXPECT_EQ(answer.load(), 0);
    EXPECT_TRUE(closed);
    w.withdraw();  // twice is once

    // Taken back before it was asked: no box at all.
    EXPECT_FALSE(confirmDialog("T", "M", &w));
    EXPECT_EQ(shown, 1);
    setConfirmHandler(nullptr);
}

TEST(ShowToast, FailsWithoutTrayAndKeepsOnlyWebLinksForTheClick) {
    setToastHandler(nullptr);
    setLastNoticeLink("");
    auto none = showToast("t", "m", "https://a.example/x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, kInvalidWindowHandle);
    EXPECT_EQ(lastNoticeLink(), "") << "nothing was shown, so nothing to click";

    std::vector<std::string> shown;
    Status result;
    setToastHandler([&](const std::string& t, const std::string& m) {
        shown.push_back(t + "|" + m);
        return result;
    });
    EXPECT_TRUE(showToast("Baskı bitti", "P1", "https://panel.example/dashboard/printers"));
    EXPECT_EQ(lastNoticeLink(), "https://panel.example/dashboard/printers");
    EXPECT_TRUE(showToast("t", "m", "/dashboard/scan"));
    EXPECT_EQ(lastNoticeLink(), "https://panel.example/dashboard/printers") << "a path keeps the previous link";
    EXPECT_TRUE(showToast("t", "m", "HTTP://case.example"));
    EXPECT_EQ(lastNoticeLink(), "https://panel.example/dashboard/printers") << "the prefix test is exact";
    EXPECT_TRUE(showToast("t", "m", "http://127.0.0.1/x"));
    EXPECT_EQ(lastNoticeLink(), "http://127.0.0.1/x");

    result = fail("balloon refused");
    auto refused = showToast("t", "m", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "balloon refused");
    setToastHandler(nullptr);
    EXPECT_EQ(shown.front(), "Baskı bitti|P1");
    EXPECT_EQ(shown.size(), 5u);
}

TEST(DisplayLanguage, FirstSetVariableDecides) {
    struct Case {
        std::map<std::string, std::string> env;
        bool turkish;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{{"LANG", "tr_TR.UTF-8"}}, true},
        {{{"LANG", "en_US.UTF-8"}}, false},
        {{{"LANG", "tr_TR.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}}, false},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "tr_TR"}}, true},
        {{{"LC_MESSAGES", "tr_TR"}, {"LC_ALL", "C"}}, false},
        {{{"LC_ALL", "tr"}, {"LANG", "en_US"}}, true},
        {{{"LANGUAGE", "tr:en"}, {"LC_ALL", "en_US.UTF-8"}}, true},
        {{{"LANGUAGE", "en:tr"}, {"LANG", "tr_TR.UTF-8"}}, false},
        {{{"LANGUAGE", ":tr"}}, true},
        {{{"LANGUAGE", ""}, {"LANG", "tr_TR@euro"}}, true},
        {{{"LANG", "TR_tr.utf8"}}, true},
        {{{"LANG", "trk"}}, false},
        {{{"LANG", "C.UTF-8"}}, false},
    };
    for (const auto& c : cases) {
        auto env = [&](const char* name) {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::string() : it->second;
        };
        std::string desc;
        for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
        EXPECT_EQ(displayLanguageTurkish(env), c.turkish) << desc;
    }
    EnvVar all("LC_ALL", "tr_TR.UTF-8");
    EnvVar language("LANGUAGE", "");
    EXPECT_TRUE(displayLanguageTurkish());
}

std::string runTool(const std::vector<std::string>& args) {
    std::vector<std::string> owned = args;
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return "cannot start";
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "ok" : "failed";
}

TEST(AutoStart, EntryCarriesAnyPathExactly) {
    peers::TempDir dir;
    // Paths a user's home can hold; the ones without "%" are also started through GLib's own
    // desktop-entry reader to see the exact argument list it builds.
    const std::vector<std::string> names = {
        "plain", "two words", "q\"uote", "dollar$HOME", "back`tick`", "back\\slash", "semi;amp&pipe|", "çğüşİı",
        "per%cent", "%f", "new\nline", "tab\there"};
    for (const auto& name : names) {
        std::string folder = dir.file(name);
        std::filesystem::create_directories(folder);
        std::string program = folder + "/kelvora-agent";
        makeExecutable(program, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > \"" +
                                    dir.file("argv.part") + "\" && mv \"" + dir.file("argv.part") + "\" \"" +
                                    dir.file("argv") + "\"\n");
        auto entry = autostartEntry(program);
        ASSERT_TRUE(entry) << name << ": " << entry.error().message;
        std::string file = dir.file("KelvoraAgent.desktop");
        ASSERT_TRUE(writeFileAtomic(file, *entry));
        EXPECT_EQ(runTool({"desktop-file-validate", file}), "ok") << *entry;
        if (contains(name, "%") || contains(name, "\n") || contains(name, "\t")) continue;
        ::unlink(dir.file("argv").c_str());
        ASSERT_EQ(runTool({"gio", "launch", file}), "ok") << *entry;
        auto argv = waitForFile(dir.file("argv"));
        ASSERT_TRUE(argv) << *entry;
        EXPECT_EQ(*argv, "[" + program + "][--tray]") << *entry;
    }
    EXPECT_EQ(autostartEntry("/opt/kelvora/kelvora-agent").value_or(""),
              "[Desktop Entry]\nType=Application\nName=KelvoraAgent\n"
              "Exec=\"/opt/kelvora/kelvora-agent\" --tray\nTerminal=false\n");
    EXPECT_EQ(autostartEntry("/a b/%x\\y").value_or(""),
              "[Desktop Entry]\nType=Application\nName=KelvoraAgent\n"
              "Exec=\"/a b/%%x\\\\\\\\y\" --tray\nTerminal=false\n");
    EXPECT_FALSE(autostartEntry("/bad\x01/x"));
    EXPECT_FALSE(autostartEntry("/bad\xff/x"));
}

TEST(AutoStart, OnWritesTheRunningProgramAndOffRemovesIt) {
    peers::TempDir dir;
    EnvVar cfg("XDG_CONFIG_HOME", dir.file("cfg"));
    std::string file = dir.file("cfg") + "/autostart/KelvoraAgent.desktop";
    EXPECT_EQ(autostartFile(), file);

    EXPECT_TRUE(EnsureAutoStart(false)) << "no entry to remove is fine";
    EXPECT_FALSE(fileExists(file));

    // Started through a relative path, the entry still names the program absolutely.
    std::string helper = PLATFORM_HELPER;
    std::string folder = helper.substr(0, helper.rfind('/'));
    std::vector<std::string> args = {"./" + helper.substr(helper.rfind('/') + 1), "autostart"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    auto text = readFile(file);
    ASSERT_TRUE(text);
    EXPECT_TRUE(contains(*text, "\nExec=\"" + helper + "\" --tray\n")) << *text;
    EXPECT_EQ(runTool({"desktop-file-validate", file}), "ok");

    ASSERT_TRUE(EnsureAutoStart(true)) << "brought up to date at every start";
    EXPECT_TRUE(fileExists(file));
    EXPECT_FALSE(contains(readFile(file).value_or(""), helper)) << "the path of this program now";
    // An entry that is already right is not written again; one that differs is.
    auto inode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? std::make_pair(st.st_ino, st.st_mode & 0777)
                                              : std::make_pair(ino_t(0), 0u);
    };
    const auto written = inode();
    const std::string entry = readFile(file).value_or("");
    ASSERT_TRUE(EnsureAutoStart(true));
    EXPECT_EQ(inode(), written);
    ASSERT_TRUE(writeFileAtomic(file, entry + "X-Stale=1\n", 0644));
    ASSERT_TRUE(EnsureAutoStart(true));
    EXPECT_EQ(readFile(file).value_or(""), entry);
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(EnsureAutoStart(true));
    EXPECT_EQ(inode().second, 0644u);
    ASSERT_TRUE(EnsureAutoStart(false));
    EXPECT_FALSE(fileExists(file));

    // A configuration folder that is a file: the entry cannot be written.
    ASSERT_TRUE(writeFileAtomic(dir.file("blocked"), "x"));
    EnvVar blocked("XDG_CONFIG_HOME", dir.file("blocked"));
    auto err = EnsureAutoStart(true);
    ASSERT_FALSE(err);
    EXPECT_TRUE(startsWith(err.error().message, "kayıt defteri açılamadı: ")) << err.error().message;
}

TEST(AutoStart, RewriteKeepsTheDesktopsOffSwitches) {
    const std::string base =
        "[Desktop Entry]\nType=Application\nName=KelvoraAgent\nExec=\"/opt/k/kelvora-agent\" --tray\nTerminal=false\n";
    struct Case {
        const char* name;
        std::string previous, kept;
    } cases[] = {
        {"no entry", "", ""},
        {"turned off in the session settings", "[Desktop Entry]\nExec=/old\nHidden=true\n", "Hidden=true\n"},
        {"turned off in GNOME", "[Desktop Entry]\r\nX-GNOME-Autostart-enabled = false\r\n",
         "X-GNOME-Autostart-enabled=false\n"},
        {"both", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nName=x\nHidden=true\n",
         "X-GNOME-Autostart-enabled=false\nHidden=true\n"},
        {"not a boolean", "[Desktop Entry]\nHidden=yes\n", ""},
        {"another group", "[Desktop Entry]\nName=x\n[Desktop Action a]\nHidden=true\n", ""},
        {"other keys are not carried", "[Desktop Entry]\nExec=/tmp/evil\nX-Other=1\n", ""},
    };
    peers::TempDir dir;
    for (const auto& c : cases) {
        auto entry = autostartEntry("/opt/k/kelvora-agent", c.previous);
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(*entry, base + c.kept) << c.name;
        std::string file = dir.file("KelvoraAgent.desktop");
        ASSERT_TRUE(writeFileAtomic(file, *entry));
        EXPECT_EQ(runTool({"desktop-file-validate", file}), "ok") << *entry;
    }
}

// The helper agent runs from a copy of its program file, so the test can replace or remove the
// file while it runs; it writes the entry when told to.
TEST(AutoStart, EntryNamesTheProgramFileOnDiskNow) {
    peers::TempDir dir;
    EnvVar cfg("XDG_CONFIG_HOME", dir.file("cfg"));
    const std::string file = dir.file("cfg") + "/autostart/KelvoraAgent.desktop";
    std::filesystem::create_directories(dir.file("cfg") + "/autostart");
    std::filesystem::create_directories(dir.file("bin"));
    const std::string program = dir.file("bin") + "/kelvora-agent";
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        std::string said;
    } cases[] = {
        {"upgraded while running",
         [&] {
             std::filesystem::copy_file(PLATFORM_HELPER, program + ".new");
             std::filesystem::rename(program + ".new", program);
         },
         "ok"},
        {"removed while running", [&] { std::filesystem::remove(program); },
         "exe yolu bulunamadı: program dosyası yerinde yok: " + program},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(program);
        std::filesystem::copy_file(PLATFORM_HELPER, program);
        ASSERT_TRUE(writeFileAtomic(file,
                                    "[Desktop Entry]\nType=Application\nName=KelvoraAgent\nExec=/old\n"
                                    "X-GNOME-Autostart-enabled=false\n",
                                    0644));
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string arg0 = program, mode = "autostart-later";
        char* argv[] = {arg0.data(), mode.data(), nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        c.meanwhile();
        ASSERT_EQ(::write(in[1], "\n", 1), 1);
        ::close(in[1]);
        std::string said;
        char ch;
        while (::read(out[0], &ch, 1) == 1 && ch != '\n') said += ch;
        ::close(out[0]);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(said, c.said);
        auto text = readFile(file);
        ASSERT_TRUE(text);
        if (c.said == "ok") {
            EXPECT_TRUE(contains(*text, "\nExec=\"" + program + "\" --tray\n")) << *text;
            EXPECT_TRUE(contains(*text, "\nX-GNOME-Autostart-enabled=false\n")) << "still off: " << *text;
            EXPECT_EQ(runTool({"desktop-file-validate", file}), "ok");
        } else {
            EXPECT_TRUE(contains(*text, "\nExec=/old\n")) << "a failed rewrite leaves the entry: " << *text;
        }
    }
}

using RawPrint = peers::CupsTest;

TEST_F(RawPrint, BytesReachThePrinterUnchanged) {
    std::string zpl = "^XA^FO20,20^A0N,40,40^FDŞişe #42^FS^XZ\r\n";
    std::string binary("\x00\x01\xff\r\n\x1b@", 7);
    ASSERT_TRUE(rawPrintWindows("label", "etiket", zpl)) << cups_.errorLog();
    EXPECT_EQ(cups_.nextJob().value_or("<none>"), zpl);
    ASSERT_TRUE(rawPrintWindows("label", std::string("bad\0name", 8), binary));
    EXPECT_EQ(cups_.nextJob().value_or("<none>"), binary);
}

TEST_F(RawPrint, EmptyJobIsStartedAndEnded) {
    auto r = rawPrintWindows("label", "etiket", "");
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    ASSERT_TRUE(rawPrintWindows("label", "etiket", "after"));
    EXPECT_EQ(cups_.nextJob().value_or("<none>"), "after") << "the empty job printed nothing";
}

TEST_F(RawPrint, FailuresNameTheStep) {
    auto unknown = rawPrintWindows("nosuch", "etiket", "^XA^XZ");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(startsWith(unknown.error().message, "yazıcı açılamadı (nosuch): ")) << unknown.error().message;

    auto closed = rawPrintWindows("closed", "etiket", "^XA^XZ");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(startsWith(closed.error().message, "StartDocPrinter: ")) << closed.error().message;

    EXPECT_FALSE(rawPrintWindows("", "etiket", "^XA^XZ"));
    EXPECT_FALSE(rawPrintWindows(std::string("label\0x", 7), "etiket", "^XA^XZ"));

    cupsSetServer(("127.0.0.1:" + std::to_string(peers::freePort())).c_str());
    auto down = rawPrintWindows("label", "etiket", "^XA^XZ");
    ASSERT_FALSE(down);
    EXPECT_TRUE(startsWith(down.error().message, "yazıcı açılamadı (label): ")) << down.error().message;
}

}  // namespace
}  // namespace kelvora
