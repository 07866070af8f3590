#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/desktop_common.h"
#include "platform/log.h"
#include "platform/spawn_linux.h"
#include "platform/task.h"

extern char** environ;

namespace kelvora {
namespace {

// Not waited for, yet reaped, so finished children leave no zombies behind.
void reapLater(pid_t pid) {
    (void)startDetached("alt süreç bekçisi", [pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    });
}

class SpawnStarter : public ProgramStarter {
public:
    Status start(const std::string& program, const std::vector<std::string>& args) override {
        return startIn(program, args, "");
    }

    Status startIn(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workDir) override {
        auto pid = spawn(program, args, workDir);
        if (!pid) return tl::unexpected<Error>(pid.error());
        reapLater(*pid);
        return {};
    }

    Result<std::optional<int>> startAndWait(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds wait) override {
        auto pid = spawn(program, args, "");
        if (!pid) return tl::unexpected<Error>(pid.error());
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            int status = 0;
            pid_t got = ::waitpid(*pid, &status, WNOHANG);
            if (got == *pid) return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            if (got < 0 && errno != EINTR) return std::optional<int>{};
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reapLater(*pid);
        return std::optional<int>{};
    }

private:
    static Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                               const std::string& workDir) {
        if (workDir.find('\0') != std::string::npos) return fail("invalid argument");
        if (program.empty()) return fail("program adı boş");
        if (program.find('\0') != std::string::npos) return fail("invalid argument");
        std::vector<std::string> owned;
        owned.reserve(args.size() + 1);
        owned.push_back(program);
        for (const auto& a : args) {
            if (a.find('\0') != std::string::npos) return fail("invalid argument");
            owned.push_back(a);
        }
        std::vector<char*> argv;
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
        spawnAsOwnSession(attr);

        pid_t pid = -1;
        int rc = program.find('/') == std::string::npos
                     ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                     : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return fail(startRefused(strf("%s: %s", program, std::strerror(rc)), rc));
        return pid;
    }
};


bool isExecutableFile(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return "";
    for (const auto& dir : split(path, ":")) {
        if (dir.empty() || dir[0] != '/') continue;  // a relative PATH entry depends on the working folder
        std::string candidate = dir + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return "";
}

// A text the native box could not take is shown as no text.
std::string boxText(const std::string& s) { return s.find('\0') == std::string::npos ? s : ""; }

}  // namespace

std::string findTextEditor() {
    static const char* const editors[] = {"gnome-text-editor", "gedit", "kwrite", "kate", "mousepad",
                                          "pluma", "xed", "featherpad", "leafpad", "geany"};
    for (const char* e : editors) {
        std::string found = findOnPath(e);
        if (!found.empty()) return found;
    }
    return "";
}

Status openFile(const std::string& path) {
    if (path.empty()) return fail("dosya yolu boş");
    std::string editor = findTextEditor();
    if (editor.empty()) return fail("metin düzenleyici bulunamadı");
    // Absolute, so a name that starts with "-" is never read as an option of the editor.
    std::error_code ec;
    std::string abs = std::filesystem::absolute(path, ec).string();
    if (ec) return fail(ec.message());
    return programStarter().start(editor, {abs});
}

Status openOwnFile(const std::string& path, std::chrono::milliseconds openerWait) {
    if (path.empty()) return fail("dosya yolu boş");
    std::error_code ec;
    std::string abs = std::filesystem::absolute(path, ec).string();
    if (ec) {
        logf("dosya açılamadı (%s): %s", path, ec.message());
        return fail(ec.message());
    }
    auto failed = [&](const Error& why) -> Status {
        logf("dosya açılamadı (%s): %v", abs, why);
        return fail(why);
    };
    std::string editor = findTextEditor();
    if (!editor.empty()) {
        if (Status st = programStarter().start(editor, {abs}); !st) return failed(st.error());
        return {};
    }
    // A minimal desktop has none of the known editors, but its opener may know what shows text.
    // Without any such program it ends at once with a failure; one that still runs has started
    // something (or shows the file itself).
    auto ended = programStarter().startAndWait("xdg-open", {abs}, openerWait);
    if (!ended) return failed(ended.error());
    if (*ended && **ended != 0)
        return failed(Error(strf("xdg-open: dosyayı gösterecek program yok (çıkış kodu %d)", **ended)));
    return {};
}

void openURL(const std::string& link) {
    if (link.find('\0') != std::string::npos) return;
    if (!hasPrefixFold(link, "http://") && !hasPrefixFold(link, "https://")) return;
    // Without xdg-utils nothing opens at all; the log says why (never the link: it may carry a query).
    if (Status st = programStarter().start("xdg-open", {link}); !st) logf("bağlantı açılamadı: %v", st.error());
}

bool confirmDialog(const std::string& title, const std::string& message, ConfirmWithdrawal* withdrawal) {
    ConfirmHandler h = confirmHandlerNow();
    if (!h) return false;
    ConfirmWithdrawal never;
    ConfirmWithdrawal& w = withdrawal ? *withdrawal : never;
    if (w.withdrawn()) return false;
    const bool yes = h(boxText(title), boxText(message), w);
    return yes && !w.withdrawn();
}

ProgramStarter& systemStarter() {
    static SpawnStarter starter;
    return starter;
}

bool displayLanguageTurkish() {
    return displayLanguageTurkish([](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    });
}

}  // namespace kelvora
