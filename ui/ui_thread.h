#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvora {

// Whether the calling thread is the interface thread (the thread of the application object).
bool onUiThread();

// Runs fn as a task of its own (a detached thread): the interface's work that waits for the
// network, a device or the disk. What escapes fn is logged and ends only the task. A thread
// that cannot be started runs nothing, is logged and gives false: the caller gives back what it
// took for the task (its busy flag) and shows the failure.
[[nodiscard]] bool runTask(std::function<void()> fn);
// How many tasks started by runTask have not finished yet (tests wait for none).
int tasksRunning();

// Runs fn on the interface thread later; never waits. Dropped when no application exists.
void postToUi(std::function<void()> fn);

// What becomes of a step that the interface thread reaches after its caller stopped waiting.
enum class LateStep { Runs, Dropped };

// Runs fn on the interface thread and waits at most `limit` for its value; none when the
// interface thread did not get to it in time. A late step still runs unless `late` drops it
// (for a step whose effect the caller replaces when it gets none). On the interface thread
// itself fn runs at once, so the call can never wait for itself.
template <class T>
std::optional<T> callOnUi(std::function<T()> fn, std::chrono::milliseconds limit, LateStep late = LateStep::Runs) {
    if (onUiThread()) return fn();
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> value;
        bool abandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    postToUi([shared, fn = std::move(fn), late] {
        if (late == LateStep::Dropped) {
            // Held while fn runs, so the caller either gets this value or the step never runs.
            std::lock_guard<std::mutex> lock(shared->mu);
            if (shared->abandoned) return;
            shared->value = fn();
            shared->cv.notify_all();
            return;
        }
        T v = fn();
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->value = std::move(v);
        shared->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mu);
    shared->cv.wait_for(lock, limit, [&] { return shared->value.has_value(); });
    if (!shared->value) shared->abandoned = true;
    return shared->value;
}

// How long a task waits for the interface thread to answer a question about its widgets.
inline constexpr std::chrono::milliseconds kUiAnswerLimit{5000};

}  // namespace kelvora
