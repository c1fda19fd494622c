#pragma once

// What closing a window and ending the program do: the setting `close_behavior` decides whether a
// close hides the window into the tray or lets the program end, and the exit of a launch that
// captured diagnostic logs switches diagnostic mode off and deletes the capture file.
//
// These run on the GTK main thread from the shell's window and run events; they know nothing of
// GTK, only of the registered AppState and whether a tray icon is there to bring a window back.

#include <atomic>
#include <optional>

#include "app/diagnostic.hpp"
#include "app/state.hpp"

namespace kestu::app::shell {

// True when AppState is registered and `close_behavior` reads exactly "minimize_to_tray"; any
// other value, a missing key, a failed read or no state yet mean "quit".
bool close_behavior_is_minimize(ManagedState& registry);

enum class CloseOutcome { Close, Hide };

// A window's close request. It hides the window (and the close is refused) only with
// "minimize_to_tray" and a registered tray; without a tray that would strand the user, so the
// window closes, with a log line.
CloseOutcome on_close_requested(ManagedState& registry, bool tray_registered);

// An exit request: true when it is refused. Only a request without exit code (the user closed the
// last window) is ever refused, and only while the window can come back through the tray.
bool refuse_exit_request(std::optional<int> exit_code, ManagedState& registry,
                         bool tray_registered);

// The exit event. When this launch captured logs: the flag is cleared, `diagnostic_mode` is stored
// "false" and the capture file deleted (both only with a registered state; failures ignored), and
// "Diagnostic mode cleaned up on exit" is logged. Without capture it does nothing.
void on_exit(ManagedState& registry, std::atomic<bool>& flag = diagnostic_mode_flag);

}  // namespace kestu::app::shell
