#pragma once

// What the tray's clicks do in the program: show or hide the main window, hand play/pause, next
// and previous to the engine without waiting for it, and end the program with exit code 0.

#include <atomic>
#include <functional>

#include "app/shell/tray/tray.hpp"
#include "app/state.hpp"
#include "base/runtime.hpp"

namespace kestu::app::shell {

// Where the actions go; the shell fills these in.
struct TrayTargets {
    std::function<void()> toggle_main_window;
    // Ends the program with this exit code (an exit request that carries a code is never
    // refused, so "Quit" ends it under "minimize_to_tray" too).
    std::function<void(int exit_code)> exit;
    // Starts a playback action; it must return at once.
    std::function<void(TrayAction)> playback;
};

// Runs on the main thread for every tray click.
void handle_tray_action(TrayAction action, const TrayTargets& targets);

// Starts the engine call of PlayPause, Next or Previous as a detached task on `runtime` and returns
// at once. Without a registered AppState the task does nothing; its answer is dropped, except that
// the first "Engine thread closed" of the process (or of `closed_logged`) is logged.
void spawn_tray_playback(TrayAction action, ManagedState& registry, base::Runtime& runtime,
                         std::atomic<bool>* closed_logged = nullptr);

}  // namespace kestu::app::shell
