#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kelvora {

// The most commands that run at once, each of another device. A device whose dial or upload
// hangs holds one of them; the others go on.
inline constexpr size_t kCommandWorkers = 16;

// The service's commands in one lane per device: a lane runs its commands one at a time, in the
// order they were handed over, and the lanes run side by side on at most `workers` threads, which
// start when work comes and end when none is left. Nothing that one command waits for (a dial, an
// upload, a box) holds another device's lane.
class CommandLanes {
public:
    // Starts fn on a thread of its own; false when the system gave none.
    using ThreadStarter = std::function<bool(std::function<void()>)>;
    explicit CommandLanes(ThreadStarter starter, size_t workers = kCommandWorkers);

    // Queues job at the tail of the lane; id names the command while it is queued or runs. Where
    // no thread can be started and none is at work, the caller runs the lanes itself before it
    // returns, so a command is never left waiting for a thread that never comes.
    void post(const std::string& lane, const std::string& id, std::function<void()> job);
    // Whether a command of that id is queued or running.
    bool holds(const std::string& id) const;
    // Until no lane holds a command, at most `bound`; false when some still do.
    bool waitIdle(std::chrono::milliseconds bound) const;

private:
    struct Job {
        std::string id;
        std::function<void()> run;
    };
    struct State {
        mutable std::mutex mu;
        mutable std::condition_variable changed;
        std::map<std::string, std::deque<Job>> queued;  // by lane; the running job is no longer here
        std::set<std::string> running;                  // lanes whose command runs now
        std::deque<std::string> ready;                  // lanes with work and none running, oldest first
        std::multiset<std::string> ids;                 // queued and running commands
        size_t workers = 0;
        size_t maxWorkers = 1;
    };
    static void work(const std::shared_ptr<State>& s);

    std::shared_ptr<State> s_;
    ThreadStarter starter_;
};

}  // namespace kelvora
