#include "engine/status.hpp"

#include <utility>

namespace kestu::engine {

QueueItem QueueItem::from(const QueueTrack& track) {
    return {track.cue_start_ms, track.cue_end_ms, track.path, track.title, track.artist};
}

EngineStatus StatusSlot::copy() const {
    EngineStatus status;
    std::shared_ptr<const PlaybackShared> playback;
    {
        std::lock_guard lock(mutex_);
        status = status_;
        playback = playback_;
    }
    // Read after the slot's lock is released: no two locks are held together.
    if (playback &&
        (status.state == PlaybackState::Playing || status.state == PlaybackState::Paused)) {
        status.position = playback->track_timing.get().now();
        // The output opens on the audio thread after the engine published the start.
        if (auto info = playback->output_info.get()) {
            status.show_output(std::move(*info));
        }
    }
    return status;
}

void StatusSlot::follow_playback(std::shared_ptr<const PlaybackShared> playback) {
    std::lock_guard lock(mutex_);
    playback_ = std::move(playback);
}

void StatusSlot::publish(EngineStatus status) {
    {
        std::lock_guard lock(mutex_);
        std::swap(status_, status);
    }
    // `status` now holds the old snapshot, released after the unlock.
}

}  // namespace kestu::engine
