/*
 * Moves the calling thread to SCHED_FIFO and back, through a scheduler interface whose system
 * version wraps the pthread calls. raise_to_realtime reads the present scheduling first and hands
 * it to a guard, whose revert or destructor puts it back.
 */
#include "platform/thread_priority.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <system_error>

namespace kestu::platform {
namespace {

class PthreadScheduler final : public ThreadScheduler {
  public:
    int get(SchedulingPolicy& current) override {
        sched_param param{};
        int policy = 0;
        const int error = pthread_getschedparam(pthread_self(), &policy, &param);
        if (error == 0) {
            // Written only on success, so a failed read leaves the caller's value as it was.
            current = {policy, param.sched_priority};
        }
        return error;
    }

    int set(const SchedulingPolicy& wanted) override {
        sched_param param{};
        param.sched_priority = wanted.priority;
        return pthread_setschedparam(pthread_self(), wanted.policy, &param);
    }
};

}  // namespace

ThreadScheduler& system_thread_scheduler() {
    // Leaked on purpose: threads may still revert at process exit.
    static ThreadScheduler* scheduler = new PthreadScheduler;
    return *scheduler;
}

std::string errno_text(int error) {
    return fmt::format("{} (errno {})", std::generic_category().message(error), error);
}

RealtimePriorityGuard::RealtimePriorityGuard(RealtimePriorityGuard&& other) noexcept
    : scheduler_(other.scheduler_), saved_(other.saved_), priority_(other.priority_) {
    // A null scheduler makes the moved-from guard's destructor do nothing, so the scheduling is
    // restored once, by the new owner.
    other.scheduler_ = nullptr;
}

RealtimePriorityGuard::~RealtimePriorityGuard() {
    (void)revert();
}

std::expected<void, std::string> RealtimePriorityGuard::revert() {
    if (scheduler_ == nullptr) {
        return {};
    }
    ThreadScheduler& scheduler = *scheduler_;
    // Cleared before the attempt: when set fails, the destructor does not try again.
    scheduler_ = nullptr;
    if (const int error = scheduler.set(saved_); error != 0) {
        return std::unexpected(errno_text(error));
    }
    return {};
}

std::expected<RealtimePriorityGuard, std::string> raise_to_realtime(ThreadScheduler& scheduler) {
    SchedulingPolicy saved;
    // Must precede the change below, or the guard would save SCHED_FIFO itself as the scheduling
    // to restore.
    if (const int error = scheduler.get(saved); error != 0) {
        return std::unexpected(errno_text(error));
    }
    const int priority = RealtimePriorityGuard::kAudioPriority;
    if (const int error = scheduler.set({SCHED_FIFO, priority}); error != 0) {
        return std::unexpected(errno_text(error));
    }
    return RealtimePriorityGuard(scheduler, saved, priority);
}

}  // namespace kestu::platform
