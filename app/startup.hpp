#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/channel.hpp"

namespace kestu::base {
class EmbeddedTable;
}
namespace kestu::app::commands {
class Registry;
}
namespace kestu::output {
struct AudioSystem;
}

namespace kestu::app {

// Lines captured in diagnostic mode travel from the log layer to the writer over this channel.
inline constexpr std::size_t kCaptureChannelLines = 4096;
using CaptureSender = base::Sender<std::string>;
using CaptureReceiver = base::Receiver<std::string>;

// The headless run: the whole start-up without a window, then the process stays up until it is
// asked to stop (SIGINT or SIGTERM). Returns the process exit code. `audio`: the devices to play
// on; null: the system's.
int run(CaptureSender capture_sender, CaptureReceiver capture_receiver,
        const output::AudioSystem* audio = nullptr);

// What a desktop run serves the page: the front end and the commands it reaches (null: the
// product's). The window tests run the same program with a page and commands of their own,
// and may play on audio devices of their own and drive the window over WebDriver.
struct PageSetup {
    const base::EmbeddedTable* page = nullptr;
    const commands::Registry* commands = nullptr;
    const output::AudioSystem* audio = nullptr;  // null: the system's devices
    // Test programs only: whoever reaches the automation server can run script in the page.
    bool allow_automation = false;
    // Test programs only: runs on the set-up's thread before the set-up.
    std::function<void()> before_setup;
};

// What every run starts with, in this order: structured logging with the diagnostic capture
// layer first, then the fatal-error hook ("Fatal error at ..." for an exception that reaches
// std::terminate). The error: why logging could not be installed.
std::expected<void, std::string> install_process_hooks(const CaptureSender& capture_sender);

// The process entry: structured logging with the diagnostic capture layer first, then the
// desktop run, or with "--headless" the headless one (on `page.audio` too). Returns the exit
// code where the run does not end the process itself.
int process_main(int argc, char** argv, PageSetup page = {});

}  // namespace kestu::app
