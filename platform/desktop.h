#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvora {

// Starting other programs. Every start goes through one starter so tests can see the argument
// lists without starting anything.
class ProgramStarter {
public:
    virtual ~ProgramStarter() = default;
    // Starts program (looked up on PATH when it has no slash) with args as its arguments, never
    // through a shell, and does not wait. The child gets a session and process group of its own,
    // standard streams on /dev/null, default signal handling and no other open descriptors.
    virtual Status start(const std::string& program, const std::vector<std::string>& args) = 0;
    // As start, with workDir as the child's working folder (a program opening a file runs in its
    // own folder, where it may look for its parts).
    virtual Status startIn(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir) {
        (void)workDir;
        return start(program, args);
    }
    // As start, then waits up to `wait` for the program to end: its exit status when it ended in
    // time (-1 when a signal ended it), none while it still runs (it is then left to run and
    // reaped later). A starter that cannot wait reports none.
    virtual Result<std::optional<int>> startAndWait(const std::string& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds wait) {
        (void)wait;
        if (Status st = start(program, args); !st) return tl::unexpected<Error>(st.error());
        return std::optional<int>{};
    }
};
ProgramStarter& programStarter();
// A start that the system refused: the message names the program and the reason, and the error
// keeps the system's own code (errno of posix_spawn, GetLastError of CreateProcess), which
// startRefusalCode gives back (nothing for a failure that has no such code).
Error startRefused(std::string message, int code);
std::optional<int> startRefusalCode(const Error& e);
// nullptr restores the real starter.
void setProgramStarter(ProgramStarter* starter);

// The installer start: detached, not waited for.
Status launchDetached(const std::string& program, const std::vector<std::string>& arguments);
// Opens a file in a text editor, never in its type's default handler; not waited for. Fails when
// no text editor is known or it could not be started.
Status openFile(const std::string& path);
// How long openOwnFile gives the desktop's opener to say that it found no program.
inline constexpr std::chrono::milliseconds kOpenerWait{3000};
// Opens one of the agent's own text files (the run log, the diagnostics report) in a text
// editor, or, where none is known, through the desktop's opener, which fails at once when the
// desktop has no program for the file and may keep running while the program it started does: it
// is waited for at most openerWait. A file that came from outside never goes this way. Fails, and
// logs why, when nothing could be started. May wait: never on the interface thread.
Status openOwnFile(const std::string& path, std::chrono::milliseconds openerWait = kOpenerWait);
// The first of the known graphical text editors found on PATH (absolute), or empty.
std::string findTextEditor();
// Opens an http or https link in the default browser (xdg-open); any other text is not opened.
void openURL(const std::string& link);

// Sends bytes unchanged as one raw job to a printer of the system's print spooler (CUPS).
Status rawPrintWindows(const std::string& printer, const std::string& docName, std::string_view bytes);

// A question that its asker may take back while it waits for the person at the PC (a cancel of
// the device whose start is being asked about): the box then closes and counts as No.
class ConfirmWithdrawal {
public:
    // Any thread; the closer, when one is set, runs before this returns.
    void withdraw();
    bool withdrawn();
    // What closes the box while it is shown: run at once when the question is already withdrawn,
    // else by withdraw. It runs under this object's lock: it must not call back into it.
    void setCloser(std::function<void()> closer);
    // The box is gone: a later withdraw closes nothing. Waits for a closer that is running.
    void clearCloser() { setCloser(nullptr); }

private:
    std::mutex mu_;
    bool withdrawn_ = false;
    std::function<void()> closer_;
};

// The Yes/No box and the tray balloon live on the interface thread, which the interface library
// owns: it installs these handlers at start. Both calls block their task and must never run on
// the interface thread.
using ConfirmHandler =
    std::function<bool(const std::string& title, const std::string& message, ConfirmWithdrawal& withdrawal)>;
using ToastHandler = std::function<Status(const std::string& title, const std::string& message)>;
void setConfirmHandler(ConfirmHandler handler);
void setToastHandler(ToastHandler handler);
// True only when the user answered Yes (No is the default button); false without a handler, and
// once the question is withdrawn (at once when it already was).
bool confirmDialog(const std::string& title, const std::string& message, ConfirmWithdrawal* withdrawal = nullptr);
// Remembers an http(s) link for a click on the balloon, then shows it through the handler and
// returns its result; without a handler (no window or tray) kInvalidWindowHandle.
Status showToast(const std::string& title, const std::string& message, const std::string& link);
inline constexpr const char* kInvalidWindowHandle = "Invalid window handle.";
// The link a click on the last balloon opens, guarded by its own lock (noticeLinkMu).
std::string lastNoticeLink();
void setLastNoticeLink(std::string link);

// The message key of the autostart switch's text, naming what this system's autostart does.
const char* autoStartTextKey();
// The autostart entry "KelvoraAgent.desktop" in $XDG_CONFIG_HOME/autostart: on writes it for the
// running program with " --tray", off removes it (a missing entry is no error).
Status EnsureAutoStart(bool on);
// The entry's path, empty when the user has no configuration folder.
std::string autostartFile();
// The entry's text for a program path, keeping the switches of the previous entry's text that
// turn it off ("Hidden", "X-GNOME-Autostart-enabled"); fails for a path that a desktop entry
// cannot carry.
Result<std::string> autostartEntry(const std::string& programPath, std::string_view previous = {});

// Whether the user's display language is Turkish: the first set of LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG decides. The second form reads through env (tests).
bool displayLanguageTurkish();
bool displayLanguageTurkish(const std::function<std::string(const char* name)>& env);

}  // namespace kelvora
