#pragma once

#include <string>

#include "base/channel.hpp"

namespace kestu::app {

// Lines captured in diagnostic mode travel from the log layer to the writer over this channel.
inline constexpr std::size_t kCaptureChannelLines = 4096;
using CaptureSender = base::Sender<std::string>;
using CaptureReceiver = base::Receiver<std::string>;

// The second half of start-up: builds the application and keeps the process up until it is
// asked to stop (SIGINT or SIGTERM). Returns the process exit code.
int run(CaptureSender capture_sender, CaptureReceiver capture_receiver);

}  // namespace kestu::app
