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

}  // namespace kestu::engine
