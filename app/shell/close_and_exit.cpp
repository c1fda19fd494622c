/*
 * Window closes and exit requests are both decided by the stored close setting, read again on each
 * call, together with whether a tray icon is registered. The exit clean-up is separate and depends
 * on the capture flag alone.
 */
#include "app/shell/close_and_exit.hpp"

#include <filesystem>
#include <system_error>

#include "base/log.hpp"

namespace kestu::app::shell {

namespace {
constexpr std::string_view kTarget = "kestu_app_lib";
}

bool close_behavior_is_minimize(ManagedState& registry) {
    auto state = registry.try_state();
    if (!state)
        return false;
    // The outer check covers a failed read, the inner one a missing key; both must pass before the
    // text is compared.
    auto stored = state->db.lock()->get_setting("close_behavior");
    return stored && *stored && **stored == "minimize_to_tray";
}

CloseOutcome on_close_requested(ManagedState& registry, bool tray_registered) {
    if (!close_behavior_is_minimize(registry))
        return CloseOutcome::Close;
    if (!tray_registered) {
        KLOG_WARN(kTarget,
                  "Close behavior is minimize_to_tray but no tray icon is registered: quitting "
                  "instead of hiding the window");
        return CloseOutcome::Close;
    }
    return CloseOutcome::Hide;
}

bool refuse_exit_request(std::optional<int> exit_code, ManagedState& registry,
                         bool tray_registered) {
    // An explicit code, even 0, passes whatever the setting says.
    if (exit_code)
        return false;
    return tray_registered && close_behavior_is_minimize(registry);
}

void on_exit(ManagedState& registry, std::atomic<bool>& flag) {
    if (!flag.load(std::memory_order_relaxed))
        return;
    // Cleared before the clean-up, so a later call returns above.
    flag.store(false, std::memory_order_relaxed);
    if (auto state = registry.try_state()) {
        (void)state->db.lock()->set_setting("diagnostic_mode", "false");
        // With an error code neither call throws; a failed existence check counts as absent.
        std::error_code ignored;
        if (std::filesystem::exists(state->diag_path, ignored))
            std::filesystem::remove(state->diag_path, ignored);
    }
    KLOG_INFO(kTarget, "Diagnostic mode cleaned up on exit");
}

}  // namespace kestu::app::shell
