#pragma once

// The status watcher beside every server run: it samples the engine's published status four
// times a second, turns changes into events and counts plays.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/engine_status.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

// A track counts as played once it has been left after reaching this position.
inline constexpr std::uint64_t kPlayedAfterMs = 30'000;

// The watcher's memory and its decision for one sample; no clock and no I/O.
class StatusWatcher {
  public:
    struct Play {
        std::string path;
        std::optional<std::uint64_t> cue_start_ms;
    };
    struct Step {
        std::vector<RemoteEvent> events;
        std::optional<Play> play;   // to record before events[play_before]
        std::size_t play_before = 0;
    };

    Step sample(const CompactEngineStatus& status);

  private:
    engine::PlaybackState last_state_ = engine::PlaybackState::Stopped;
    std::uint64_t last_position_ms_ = 0;
    double last_volume_ = 1.0;
    std::optional<std::string> last_path_;
    std::optional<std::uint64_t> last_cue_start_ms_;
    std::uint64_t max_position_ms_ = 0;
};

// Raises play_count and sets last_played of the track, when the library holds it.
boost::asio::awaitable<void> record_play(std::shared_ptr<RemoteState> state,
                                         StatusWatcher::Play play);

// Runs until the signal reads true; tick n is due at start + n * period, missed ticks come back
// to back.
boost::asio::awaitable<void> watch_engine_status_task(std::shared_ptr<RemoteState> state,
                                                      base::WatchReceiver shutdown,
                                                      std::chrono::steady_clock::duration period);

}  // namespace kestu::remote
