/*
 * Raises a thread to real-time priority and ties the way back to the life of the returned guard; a
 * failure in either direction ends as a logged warning.
 */
#include "output/realtime_priority.hpp"

#include "base/log.hpp"

namespace kestu::output {
namespace {
constexpr std::string_view kTarget = "kestu_output::mmcss";
}

MmcssGuard::~MmcssGuard() {
    if (auto reverted = guard_.revert(); !reverted) {
        KLOG_WARN(kTarget, "MMCSS: pthread_setschedparam revert failed: {}", reverted.error());
    }
}

std::optional<MmcssGuard> register_mmcss() {
    return register_mmcss(platform::system_thread_scheduler());
}

std::optional<MmcssGuard> register_mmcss(platform::ThreadScheduler& scheduler) {
    auto raised = platform::raise_to_realtime(scheduler);
    if (!raised) {
        KLOG_WARN(kTarget, "MMCSS: pthread_setschedparam failed: {}", raised.error());
        return std::nullopt;
    }
    KLOG_INFO(kTarget, "[AUDIO DIAG] MMCSS registered: Pro Audio (sched_priority={})",
              raised->priority());
    // Built inside the optional, so there is no temporary MmcssGuard whose destructor would call
    // revert() as well.
    return std::optional<MmcssGuard>(std::in_place, std::move(*raised));
}

}  // namespace kestu::output
