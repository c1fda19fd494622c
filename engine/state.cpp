/*
 * Names playback states from a table and works out the position heard now from the last published
 * timing and the steady clock.
 */
#include "engine/state.hpp"

#include "base/enum_names.hpp"

namespace kestu::engine {

constexpr base::EnumName<PlaybackState> kPlaybackStateNames[] = {
    {PlaybackState::Stopped, "Stopped"},
    {PlaybackState::Paused, "Paused"},
    {PlaybackState::Playing, "Playing"},
    {PlaybackState::Loading, "Loading"},
};

std::string_view playback_state_name(PlaybackState state) {
    return base::enum_name(kPlaybackStateNames, state, "Stopped");
}

core::Duration TrackTiming::now() const {
    if (!heard_at) {
        return position;
    }
    const auto since = std::chrono::steady_clock::now() - *heard_at;
    const core::Duration ran = position + core::Duration::from_chrono(
                                              std::max(since, std::chrono::steady_clock::duration{}));
    // From position 10s with 12s decoded, 3s later gives 12s, not 13s. A `decoded` below
    // `position` gives `position`.
    return std::max(position, std::min(ran, decoded));
}

}  // namespace kestu::engine
