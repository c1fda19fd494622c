/*
 * Runs posted jobs one at a time on a single worker thread. The mutex guards both queues and both
 * flags; a job that needs the state sits in held_ until state_ready() moves it behind the jobs
 * already waiting in jobs_.
 */
#include "app/shell/window/command_queue.hpp"

#include <utility>

namespace kestu::app::shell {

CommandQueue::CommandQueue() : thread_([this] { loop(); }) {}

CommandQueue::~CommandQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void CommandQueue::post(bool needs_state, std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (needs_state && !ready_) {
            held_.push_back(std::move(job));
            return;
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void CommandQueue::state_ready() {
    {
        std::lock_guard lock(mutex_);
        if (ready_)
            return;
        ready_ = true;
        for (auto& job : held_)
            jobs_.push_back(std::move(job));
        held_.clear();
    }
    wake_.notify_one();
}

void CommandQueue::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // The wait ends with jobs_ empty only when stopping, so queued jobs still run before
            // the destructor's join returns.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so a job may itself post.
        job();
    }
}

}  // namespace kestu::app::shell
