#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvora {

// The threads that the agent starts for its own work. Whatever escapes the work of one is caught
// on that thread, logged once in words ("<what>: beklenmeyen hata: <text>") and the thread ends
// there: a fault in one read, scan or page load never ends the process.

// Runs fn on the calling thread under that guard; false when something escaped it.
bool runGuarded(std::string_view what, const std::function<void()>& fn);

// Starts fn under the guard on a detached thread of its own. When the system gives no thread,
// nothing runs, the failure is logged and the result is false: the caller undoes what it set up
// for the work (a busy mark, a claim) and says so where the user looks.
bool startDetached(std::string what, std::function<void()> fn);

// A joinable thread that runs fn under the guard. Throws std::system_error, as std::thread does,
// when the system gives no thread.
std::thread guardedThread(std::string what, std::function<void()> fn);

// The threads of one piece of work (a scan's workers, a report's reads), joined together. Nothing
// thrown can end the process through them: room for a thread is made before it starts, so keeping
// a running one never fails, and a group that goes (also while an exception passes) waits for its
// threads first, so none is dropped while it runs or outlives what it works on.
class GuardedThreads {
public:
    GuardedThreads() = default;
    GuardedThreads(const GuardedThreads&) = delete;
    GuardedThreads& operator=(const GuardedThreads&) = delete;
    ~GuardedThreads() { join(); }
    // Starts fn under the guard. False (logged) when there was no memory or no thread for it:
    // nothing runs, and the caller may do the work itself.
    bool start(std::string_view what, std::function<void()> fn) noexcept;
    // Waits for every thread started so far.
    void join() noexcept;
    size_t size() const { return threads_.size(); }

private:
    std::vector<std::thread> threads_;
};

// For tests: while set, no thread starts, as when the system has none left to give.
void setThreadStartsFail(bool fail);

}  // namespace kelvora
