#include "engine/player_status_core.hpp"

namespace kestu::engine {

PlayerStatusCore PlayerStatusCore::of(const EngineStatus& status) {
    PlayerStatusCore out{status, status};
    out.state = status.state;
    out.position_ms = status.position.as_millis();
    if (status.duration)
        out.duration_ms = status.duration->as_millis();
    out.volume = status.volume;
    out.repeat_mode = status.repeat_mode;
    out.shuffle = status.shuffle;
    return out;
}

}  // namespace kestu::engine
