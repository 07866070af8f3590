#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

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

// For tests: while set, no thread starts, as when the system has none left to give.
void setThreadStartsFail(bool fail);

}  // namespace kelvora
