#pragma once

// The audio output settings commands: the back ends, the devices of a back end, the exclusive
// device's buffer range, and reading and replacing the stored AudioConfig.

#include <expected>

#include "app/commands/dispatcher.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "output/output.hpp"

namespace kestu::app::commands {

json::OrderedJson to_json(const AudioDeviceInfo& device);

// The device commands reach the devices through `audio` (the system's, or a test's virtual ones).
void register_audio_commands(Registry& registry, output::AudioSystem audio);

}  // namespace kestu::app::commands
