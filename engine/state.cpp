#include "engine/state.hpp"

namespace kestu::engine {

std::string_view playback_state_name(PlaybackState state) {
    switch (state) {
        case PlaybackState::Stopped:
            return "Stopped";
        case PlaybackState::Paused:
            return "Paused";
        case PlaybackState::Playing:
            return "Playing";
        case PlaybackState::Loading:
            return "Loading";
    }
    return "Stopped";
}

}  // namespace kestu::engine
