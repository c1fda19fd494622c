#pragma once

#include <string>

#include "base/channel.hpp"

namespace kestu::base {
class EmbeddedTable;
}

namespace kestu::app {

// Lines captured in diagnostic mode travel from the log layer to the writer over this channel.
inline constexpr std::size_t kCaptureChannelLines = 4096;
using CaptureSender = base::Sender<std::string>;
using CaptureReceiver = base::Receiver<std::string>;

// The headless run: the whole start-up without a window, then the process stays up until it is
// asked to stop (SIGINT or SIGTERM). Returns the process exit code.
int run(CaptureSender capture_sender, CaptureReceiver capture_receiver);

// The process entry: structured logging with the diagnostic capture layer first, then the
// desktop run, or with "--headless" the headless one. `page` is the front end to serve (null:
// the product's). Returns the exit code where the run does not end the process itself.
int process_main(int argc, char** argv, const base::EmbeddedTable* page);

}  // namespace kestu::app
