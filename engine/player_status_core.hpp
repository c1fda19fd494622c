#pragma once

// What every player status answer takes from an engine snapshot under the same names, each
// field converted here once: times in whole milliseconds, the track's format, the opened output
// as the snapshot holds it, repeat and shuffle. An answer is this core plus what only it carries.
// The core's members are written here, in groups: each peer places the groups among its own
// members in an order of its own, with its own texts for the state and the repeat mode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "engine/queue.hpp"
#include "engine/state.hpp"
#include "engine/status.hpp"

namespace kestu::engine {

struct PlayerStatusCore : TrackFormatSummary, OutputShown {
    PlaybackState state = PlaybackState::Stopped;
    std::uint64_t position_ms = 0;
    std::optional<std::uint64_t> duration_ms;
    double volume = 1.0;
    RepeatMode repeat_mode = RepeatMode::Off;
    bool shuffle = false;

    // Whole milliseconds, the remainder dropped.
    static PlayerStatusCore of(const EngineStatus& status);

    friend bool operator==(const PlayerStatusCore&, const PlayerStatusCore&) = default;
};

// "position_ms", "duration_ms", "volume".
void write_times(json::OrderedJson& out, const PlayerStatusCore& status);
// "codec", "sample_rate", "bit_depth", "channels", "output_sample_rate", "output_bit_depth" (only
// where the peer shows it), "backend_name", "is_resampling", "is_exclusive".
enum class OutputBitDepth : bool { left_out, written };
void write_format(json::OrderedJson& out, const PlayerStatusCore& status, OutputBitDepth depth);
// "repeat_mode" (the peer's text for it), "shuffle".
void write_modes(json::OrderedJson& out, const PlayerStatusCore& status,
                 std::string_view repeat_text);

}  // namespace kestu::engine
