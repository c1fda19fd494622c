/*
 * Carries out tray actions: window and exit requests call their targets directly, while playback
 * goes to a separate target. spawn_tray_playback starts a coroutine that looks up the application
 * state and awaits the matching engine command.
 */
#include "app/shell/tray/tray_actions.hpp"

#include "base/log.hpp"
#include "engine/handle.hpp"

namespace kestu::app::shell {

namespace {

// Shared by all callers that pass no flag of their own.
std::atomic<bool> engine_closed_logged{false};

base::asio::awaitable<void> tray_playback(TrayAction action, ManagedState* registry,
                                          std::atomic<bool>* closed_logged) {
    // Without a state the click is dropped. The shared pointer keeps the state alive while the
    // command is awaited.
    const std::shared_ptr<AppState> state = registry->try_state();
    if (!state)
        co_return;
    engine::CommandResult result;
    switch (action) {
        case TrayAction::PlayPause:
            result = co_await state->engine.async_toggle_play_pause();
            break;
        case TrayAction::Next:
            result = co_await state->engine.async_next();
            break;
        case TrayAction::Previous:
            result = co_await state->engine.async_previous();
            break;
        default:
            co_return;
    }
    // The menu has nowhere to show an error; an ended engine is worth one line, once.
    if (!result && result.error() == engine::kEngineThreadClosed &&
        !closed_logged->exchange(true)) {
        KLOG_WARN(kTrayLogTarget, "Tray playback actions do nothing: {}", result.error());
    }
}

}  // namespace

void handle_tray_action(TrayAction action, const TrayTargets& targets) {
    switch (action) {
        // An unset target makes its action do nothing.
        case TrayAction::ToggleWindow:
            if (targets.toggle_main_window)
                targets.toggle_main_window();
            return;
        case TrayAction::PlayPause:
        case TrayAction::Next:
        case TrayAction::Previous:
            if (targets.playback)
                targets.playback(action);
            return;
        case TrayAction::Quit:
            if (targets.exit)
                targets.exit(0);
            return;
    }
}

void spawn_tray_playback(TrayAction action, ManagedState& registry, base::Runtime& runtime,
                         std::atomic<bool>* closed_logged) {
    // The coroutine keeps plain pointers to the registry and the flag, so both must outlive it.
    runtime.spawn(tray_playback(action, &registry,
                                closed_logged != nullptr ? closed_logged : &engine_closed_logged));
}

}  // namespace kestu::app::shell
