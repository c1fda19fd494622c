#pragma once

// What every player status answer takes from an engine snapshot under the same names, each
// field converted here once: times in whole milliseconds, the track's format, the opened output
// as the snapshot holds it, repeat and shuffle. An answer is this core plus what only it carries,
// and writes its members itself: each peer reads them in an order of its own, with its own texts
// for the state and the repeat mode.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace kestu::engine
