#pragma once

// The desktop run: GTK's event loop on the main thread with the main window, its page, the
// command bridge and the feature commands, beside the set-up sequence.

#include <functional>
#include <string>
#include <vector>

#include "app/shell/window/links.hpp"
#include "app/startup.hpp"  // also declares EmbeddedTable, Registry and AudioSystem

namespace kestu::app::shell {

class Bridge;
class ShellWindow;

struct ShellOptions {
    const base::EmbeddedTable* page = nullptr;     // null: the product's front end
    const commands::Registry* commands = nullptr;  // null: the program's commands
    const output::AudioSystem* audio = nullptr;    // null: the system's devices
    bool allow_automation = false;                 // a WebDriver session may drive the window
    std::vector<std::string> argv;              // for the restart
    LinkLauncher launch_link = launch_default_handler;
    // Test programs only: runs on the set-up's thread before the set-up.
    std::function<void()> before_setup;
};

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool display_configured();

// Builds and runs the desktop application; never returns. Exit codes: 1 when the application
// cannot be built (no display can be opened), 101 for a fatal error (set-up failing included),
// 0 when the user or a signal ends it.
[[noreturn]] void run_desktop(CaptureSender capture_sender, CaptureReceiver capture_receiver,
                              ShellOptions options);

// The running shell's pieces, for the features that build on it (null before it runs).
Bridge* running_bridge();
ShellWindow* running_main_window();

// On the main context: runs `job` once the set-up has made the application state, at once when
// it has (what needs the state or its settings, asked from the window or the tray meanwhile).
void after_setup(std::function<void()> job);

// Called before a restart replaces the process, and before the process exits.
void set_before_restart(std::function<void()> hook);

// Ends the process from the main context: logs are flushed, static destructors are skipped
// (threads still use what they would tear down).
[[noreturn]] void exit_process(int code);

}  // namespace kestu::app::shell
