#include "service/commands_lanes.h"

#include <utility>

#include "platform/task.h"

namespace kelvora {

CommandLanes::CommandLanes(ThreadStarter starter, size_t workers)
    : s_(std::make_shared<State>()), starter_(std::move(starter)) {
    s_->maxWorkers = workers == 0 ? 1 : workers;
}

void CommandLanes::post(const std::string& lane, const std::string& id, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> l(s_->mu);
        s_->queued[lane].push_back(Job{id, std::move(job)});
        s_->ids.insert(id);
        // A lane whose command runs goes back to the ready ones when that command ends.
        const bool waiting = s_->queued[lane].size() > 1;
        if (!s_->running.count(lane) && !waiting) s_->ready.push_back(lane);
        if (s_->workers >= s_->maxWorkers || s_->workers >= s_->ready.size() + s_->running.size()) return;
        ++s_->workers;
    }
    auto s = s_;
    if (starter_ && starter_([s] { work(s); })) return;
    bool alone;
    {
        std::lock_guard<std::mutex> l(s_->mu);
        alone = --s_->workers == 0;
        if (alone) ++s_->workers;
    }
    // No thread, and no worker that would take this lane: this thread is the worker.
    if (alone) work(s_);
}

void CommandLanes::work(const std::shared_ptr<State>& s) {
    std::unique_lock<std::mutex> l(s->mu);
    while (!s->ready.empty()) {
        const std::string lane = std::move(s->ready.front());
        s->ready.pop_front();
        auto& q = s->queued[lane];
        Job job = std::move(q.front());
        q.pop_front();
        s->running.insert(lane);
        l.unlock();
        // A fault in one command is logged and ends only that command.
        (void)runGuarded("komut", job.run);
        job.run = nullptr;  // what the job holds goes before the lane is free
        l.lock();
        s->running.erase(lane);
        s->ids.erase(s->ids.find(job.id));
        if (s->queued[lane].empty()) {
            s->queued.erase(lane);
        } else {
            s->ready.push_back(lane);
        }
        s->changed.notify_all();
    }
    --s->workers;
    s->changed.notify_all();
}

bool CommandLanes::holds(const std::string& id) const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->ids.count(id) > 0;
}

bool CommandLanes::waitIdle(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> l(s_->mu);
    return s_->changed.wait_for(l, bound, [&] { return s_->ids.empty(); });
}

}  // namespace kelvora
