#pragma once

// The audio output settings commands: the back ends, the devices of a back end, the exclusive
// device's buffer range, and reading and replacing the stored AudioConfig.

#include <expected>

#include "app/commands/dispatcher.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "output/output.hpp"

namespace kestu::app::commands {

// Reads an AudioConfig as the settings page and the stored text give it: an object (exact key
// case, unknown keys skipped, a key twice refused) or an array of at most eight values in the
// order device_id, device_name, sample_rate, bit_depth, buffer_ms, buffer_size, backend,
// volume_in_exclusive. Null means absent except for backend and volume_in_exclusive, whose
// missing values are "" and false. Anything else is refused naming "struct Helper". Without
// buffer_ms the legacy buffer_size (samples) is migrated and logged; with neither, 20 ms.
std::expected<AudioConfig, json::Error> parse_audio_config(json::Value value);

json::OrderedJson to_json(const AudioDeviceInfo& device);

// The device commands reach the devices through `audio` (the system's, or a test's virtual ones).
void register_audio_commands(Registry& registry, output::AudioSystem audio);

}  // namespace kestu::app::commands
