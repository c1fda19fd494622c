#pragma once

// How the desktop program begins and ends around the shell: the single-instance guard taken
// first, the tray icon built after the set-up, what closing the main window does, and the one
// exit path on which the diagnostic clean-up runs.

#include <optional>
#include <string>
#include <vector>

namespace kestu::app::shell {

class ShellWindow;

// Takes the guard for this data folder. A later start hands `argv` and its working folder to
// the running instance and ends here with exit code 0; a holder that does not answer is a build
// failure (exit code 1). Without a session bus the start runs alone. Releasing the guard is
// registered as the shell's before-restart step.
void take_single_instance_guard(const std::vector<std::string>& argv);

// What the running instance does when a later start hands over: logs it, then shows, restores
// and focuses the main window.
void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

// Builds the tray icon on the session bus; without a bus the program runs on without one.
void build_tray(ShellWindow& main_window);

// Whether a tray icon is registered with a tray host now.
bool tray_registered();

// The main window's close request: true keeps it (hidden into the tray), otherwise the
// program ends as after its last window closed.
bool handle_main_window_close(ShellWindow& window);

// Every end of the program goes through here: an exit request without code (the last window
// closed) may be refused; then the exit clean-up runs and the process ends with the code (0
// without one). Returns only when the request was refused.
void request_exit(std::optional<int> exit_code);

}  // namespace kestu::app::shell
