#pragma once

// The shell's feature commands that the page uses: the application's version and name, the
// native open and save dialogs, opening links, the process restart and exit, and the window
// queries. The updater connects its own two commands; every other granted key answers "not
// supported on this platform" (Bridge).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/window/links.hpp"

namespace kestu::app::shell {

class Bridge;
class ShellWindow;

struct FeatureOptions {
    std::vector<std::string> argv;  // the program's own arguments, for the restart
    LinkLauncher launch_link = launch_default_handler;
    // Runs just before the restart replaces the process (the single-instance guard lets go).
    std::function<void()> before_restart;
    // Ends the process with the code (the shell's exit path).
    std::function<void(int code)> exit;
    // The installed program the restart starts (an update may have replaced the running one's
    // file); /proc/self/exe when empty.
    std::filesystem::path executable;
};

void register_features(Bridge& bridge, ShellWindow& window, FeatureOptions options);

// Replaces the process with `program` (/proc/self/exe when empty) run with `argv`, after
// `before`; answers why it could not, as it returns only then.
std::string restart_process(const std::vector<std::string>& argv,
                            const std::filesystem::path& program,
                            const std::function<void()>& before);

}  // namespace kestu::app::shell
