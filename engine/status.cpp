#include "engine/status.hpp"

#include <utility>

namespace kestu::engine {

QueueItem QueueItem::from(const QueueTrack& track) {
    return {track.cue_start_ms, track.cue_end_ms, track.path, track.title, track.artist};
}

EngineStatus StatusSlot::copy() const {
    EngineStatus status;
    std::shared_ptr<const Guarded<TrackTiming>> timing;
    {
        std::lock_guard lock(mutex_);
        status = status_;
        timing = timing_;
    }
    // Read after the slot's lock is released: no two locks are held together.
    if (timing &&
        (status.state == PlaybackState::Playing || status.state == PlaybackState::Paused)) {
        status.position = timing->get().position;
    }
    return status;
}

void StatusSlot::follow_timing(std::shared_ptr<const Guarded<TrackTiming>> timing) {
    std::lock_guard lock(mutex_);
    timing_ = std::move(timing);
}

void StatusSlot::publish(EngineStatus status) {
    {
        std::lock_guard lock(mutex_);
        std::swap(status_, status);
    }
    // `status` now holds the old snapshot, released after the unlock.
}

}  // namespace kestu::engine
