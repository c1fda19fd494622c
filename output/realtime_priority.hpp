#pragma once

// Real-time priority for the audio thread while it plays ("Pro Audio" scheduling).

#include <optional>
#include <utility>

#include "platform/thread_priority.hpp"

namespace kestu::output {

// Proof that the calling thread is registered for real-time scheduling. Released (reverted)
// on the thread that registered, once; a failed revert is only logged.
class MmcssGuard {
  public:
    explicit MmcssGuard(platform::RealtimePriorityGuard guard) : guard_(std::move(guard)) {}
    MmcssGuard(MmcssGuard&&) noexcept = default;
    MmcssGuard& operator=(MmcssGuard&&) = delete;
    MmcssGuard(const MmcssGuard&) = delete;
    MmcssGuard& operator=(const MmcssGuard&) = delete;
    ~MmcssGuard();

  private:
    platform::RealtimePriorityGuard guard_;
};

// Registers the calling thread. Absent when the system refuses (one warning); the thread then
// runs on at normal priority and nothing is reverted later. Never an error.
std::optional<MmcssGuard> register_mmcss();
std::optional<MmcssGuard> register_mmcss(platform::ThreadScheduler& scheduler);

}  // namespace kestu::output
