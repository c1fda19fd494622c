#include "engine/status.hpp"

#include <utility>

namespace kestu::engine {

QueueItem QueueItem::from(const QueueTrack& track) {
    return {track.cue_start_ms, track.cue_end_ms, track.path, track.title, track.artist};
}

EngineStatus StatusSlot::copy() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void StatusSlot::publish(EngineStatus status) {
    {
        std::lock_guard lock(mutex_);
        std::swap(status_, status);
    }
    // `status` now holds the old snapshot, released after the unlock.
}

}  // namespace kestu::engine
