#pragma once

// Real-time scheduling for the calling thread: SCHED_FIFO where the system allows it.

#include <expected>
#include <string>

namespace kestu::platform {

// A scheduling policy and its priority, as pthread_getschedparam gives them.
struct SchedulingPolicy {
    int policy = 0;
    int priority = 0;

    friend bool operator==(const SchedulingPolicy&, const SchedulingPolicy&) = default;
};

// The scheduling of the calling thread, behind a seam so that tests can grant or refuse it.
// Results are 0 or an errno value.
class ThreadScheduler {
  public:
    virtual ~ThreadScheduler() = default;
    virtual int get(SchedulingPolicy& current) = 0;
    virtual int set(const SchedulingPolicy& wanted) = 0;
};

// pthread_getschedparam / pthread_setschedparam on pthread_self().
ThreadScheduler& system_thread_scheduler();

// "Operation not permitted (errno 1)": the text errors of this file carry.
std::string errno_text(int error);

// Proof that the calling thread runs at real-time priority; remembers the scheduling it had
// before. It belongs to the thread that raised it: revert there.
class RealtimePriorityGuard {
  public:
    // SCHED_FIFO priority given to audio threads: above every normal thread, below the
    // kernel's own interrupt and watchdog threads.
    static constexpr int kAudioPriority = 10;

    RealtimePriorityGuard(RealtimePriorityGuard&& other) noexcept;
    RealtimePriorityGuard& operator=(RealtimePriorityGuard&&) = delete;
    RealtimePriorityGuard(const RealtimePriorityGuard&) = delete;
    RealtimePriorityGuard& operator=(const RealtimePriorityGuard&) = delete;
    // Reverts if revert() was not called; a failure is then ignored.
    ~RealtimePriorityGuard();

    int priority() const { return priority_; }

    // Restores the earlier scheduling, once; later calls do nothing. The error is errno_text.
    std::expected<void, std::string> revert();

  private:
    friend std::expected<RealtimePriorityGuard, std::string> raise_to_realtime(
        ThreadScheduler& scheduler);

    RealtimePriorityGuard(ThreadScheduler& scheduler, SchedulingPolicy saved, int priority)
        : scheduler_(&scheduler), saved_(saved), priority_(priority) {}

    ThreadScheduler* scheduler_;  // null once reverted or moved from
    SchedulingPolicy saved_;
    int priority_;
};

// Moves the calling thread to SCHED_FIFO at kAudioPriority. The error (errno_text) means the
// thread keeps its normal scheduling, typically because the process may not use real-time
// priorities (no CAP_SYS_NICE, RLIMIT_RTPRIO 0).
std::expected<RealtimePriorityGuard, std::string> raise_to_realtime(
    ThreadScheduler& scheduler = system_thread_scheduler());

}  // namespace kestu::platform
