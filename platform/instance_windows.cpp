// The single instance and the quit request on Windows: a named mutex and a named auto-reset event
// of the user's session.
#include "platform/instance.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/paths.h"
#include "platform/task.h"

namespace kelvora {
namespace {

constexpr const wchar_t* kMutexName = L"Local\\KelvoraDesktopAgent";
constexpr const wchar_t* kQuitEventName = L"Local\\KelvoraDesktopAgentQuit";

std::mutex dirMu;
std::string dirOverride;
std::atomic<bool> watching{false};

}  // namespace

// The named objects live in the session's namespace, not in a folder; the folder only serves
// callers that keep files beside them.
std::string instanceDir() {
    std::lock_guard<std::mutex> lock(dirMu);
    if (!dirOverride.empty()) return dirOverride;
    return userConfigHome();
}

void setInstanceDir(std::string dir) {
    std::lock_guard<std::mutex> lock(dirMu);
    dirOverride = std::move(dir);
}

bool acquireSingleInstance() {
    // The handle is kept open on purpose: the hold ends with the process.
    HANDLE m = CreateMutexW(nullptr, FALSE, kMutexName);
    if (!m) return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(m);
        return false;
    }
    return true;
}

bool signalQuit() {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, kQuitEventName);
    if (!e) return false;
    bool ok = SetEvent(e) != 0;
    CloseHandle(e);
    return ok;
}

void watchQuitEvent(std::function<void(const std::string& by)> handler) {
    if (watching.exchange(true)) return;
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, kQuitEventName);
    if (!e) return;
    (void)startDetached("kapanma isteği dinleyicisi", [e, handler = std::move(handler)] {
        if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) handler("--quit");
    });
}

}  // namespace kelvora
