#pragma once

// The compact copy of the engine's status that the remote server reads: the player answers'
// core, and what the queue, DSP and status watcher readers take besides.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/player_status_core.hpp"
#include "engine/status.hpp"

namespace kestu::remote {

struct CompactEngineStatus : engine::PlayerStatusCore {
    std::optional<std::uint64_t> current_index;
    std::optional<std::uint64_t> cue_start_ms;
    std::vector<engine::QueueItem> queue;
    std::optional<std::string> path;
    bool eq_enabled = false;
    bool crossfeed_enabled = false;
    dsp::CrossfeedPreset crossfeed_preset = dsp::CrossfeedPreset::Default;
    std::optional<std::string> playback_error;
};

// Whole milliseconds, the remainder dropped.
CompactEngineStatus status_for_remote(engine::EngineStatus status);

}  // namespace kestu::remote
