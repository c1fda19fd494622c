#pragma once

// The one picture of the engine the rest of the system sees, and the slot the engine publishes it
// in. A snapshot owns all its texts and its list; a copy stays valid after the engine has moved
// on or ended.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "engine/queue.hpp"
#include "engine/state.hpp"

namespace kestu::engine {

// One queue entry as the status shows it (album and artwork are not carried).
struct QueueItem {
    std::optional<std::uint64_t> cue_start_ms;
    std::optional<std::uint64_t> cue_end_ms;
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;

    static QueueItem from(const QueueTrack& track);

    friend bool operator==(const QueueItem&, const QueueItem&) = default;
};

// What plays as a status shows it: the CUE range of the queue entry at the current index (absent
// outside the queue), its tags and artwork, and the levels (0.0 to 1.0). The player answer
// carries it under the same names.
struct NowPlaying {
    std::optional<std::uint64_t> current_cue_start_ms;
    std::optional<std::uint64_t> current_cue_end_ms;
    std::optional<std::string> current_title;
    std::optional<std::string> current_artist;
    std::optional<std::string> current_album;
    std::optional<std::string> current_artwork_path;
    double level_left = 0.0;
    double level_right = 0.0;

    friend bool operator==(const NowPlaying&, const NowPlaying&) = default;
};

// The opened output as a status shows it, once it has started; absent (and both switches false)
// otherwise.
struct OutputShown {
    std::optional<std::uint32_t> output_sample_rate;
    std::optional<std::uint8_t> output_bit_depth;
    std::optional<std::string> backend_name;  // "Shared", "WASAPI" or "ASIO"
    bool is_resampling = false;
    bool is_exclusive = false;

    // Takes the opened output's details, as the audio thread set them.
    void show_output(output::OutputInfo info) {
        output_sample_rate = info.sample_rate;
        output_bit_depth = info.bit_depth;
        backend_name = std::move(info.backend);
        is_resampling = info.is_resampling;
        is_exclusive = info.is_exclusive;
    }

    friend bool operator==(const OutputShown&, const OutputShown&) = default;
};

// The defaults are the snapshot of an engine that has just started.
struct EngineStatus : NowPlaying, TrackFormatSummary, OutputShown {
    PlaybackState state = PlaybackState::Stopped;
    core::Duration position;
    std::optional<core::Duration> duration;
    double volume = 1.0;  // linear gain, 0.0 to 1.0
    std::optional<std::string> current_path;
    RepeatMode repeat_mode = RepeatMode::Off;
    bool shuffle = false;
    bool eq_enabled = false;  // true while the stage runs
    bool crossfeed_enabled = false;
    dsp::CrossfeedPreset crossfeed_preset = dsp::CrossfeedPreset::Default;
    std::vector<QueueItem> queue;  // in queue order, not shuffle order
    std::optional<std::uint64_t> current_index;
    std::uint64_t queue_length = 0;
    // Why the last track stopped playing (its output could not be opened or failed), until the
    // next one starts.
    std::optional<std::string> playback_error;

    friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// The shared status slot: written by the engine thread, copied out by every handle. The lock is
// held only for the exchange or the copy.
//
// The engine publishes after its commands, but a track plays on between them: once the engine
// lets the slot follow what the audio thread shares, a copy taken while a track plays or is
// paused carries the position the audio thread holds now and the details of the output it has
// opened, so readers that send no command (the remote server's status watcher, its player
// status) see the position move and the output as soon as it starts.
class StatusSlot {
  public:
    StatusSlot() = default;
    StatusSlot(const StatusSlot&) = delete;
    StatusSlot& operator=(const StatusSlot&) = delete;

    EngineStatus copy() const;
    void publish(EngineStatus status);
    void follow_playback(std::shared_ptr<const PlaybackShared> playback);

  private:
    mutable std::mutex mutex_;
    EngineStatus status_;
    std::shared_ptr<const PlaybackShared> playback_;
};

}  // namespace kestu::engine
