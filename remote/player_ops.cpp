/*
 * Turns a requested volume into the level the engine applies, then sends, broadcasts and returns
 * that one value.
 */
#include "remote/player_ops.hpp"

#include "remote/engine_bridge.hpp"

namespace kestu::remote {

double set_and_announce_volume(RemoteState& state, double requested) {
    const double level = engine::applied_volume(requested);
    EngineBridge(state.engine).set_volume(level);
    state.broadcast_event(event::VolumeChanged{level, false});
    return level;
}

}  // namespace kestu::remote
