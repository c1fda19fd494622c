/*
 * Reduces an engine status, taken by value so its queue and texts can be moved, to the smaller
 * remote copy.
 */
#include "remote/engine_status.hpp"

namespace kestu::remote {

CompactEngineStatus status_for_remote(engine::EngineStatus status) {
    // Built first, while status is whole; the moves below empty parts of it.
    CompactEngineStatus out{engine::PlayerStatusCore::of(status)};
    out.current_index = status.current_index;
    out.cue_start_ms = status.current_cue_start_ms;
    out.queue = std::move(status.queue);
    out.path = std::move(status.current_path);
    out.eq_enabled = status.eq_enabled;
    out.crossfeed_enabled = status.crossfeed_enabled;
    out.crossfeed_preset = status.crossfeed_preset;
    out.playback_error = std::move(status.playback_error);
    return out;
}

}  // namespace kestu::remote
