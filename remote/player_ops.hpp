#pragma once

// What the REST routes and the WebSocket commands both do to the player: one engine command
// followed by the status it published and the event that announces it, and the volume change.

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "base/expected.hpp"
#include "remote/player_status.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

// Awaits `operation` (a bridge call answering success or an error text); on success reads the
// player status and broadcasts `announce(status)`. On failure nothing is read or broadcast.
template <class Operation, class Announce>
boost::asio::awaitable<std::expected<RemotePlayerStatus, std::string>> change_player(
    std::shared_ptr<RemoteState> state, Operation operation, Announce announce) {
    KESTU_CO_TRY(co_await operation());
    RemotePlayerStatus status = co_await get_player_status(state);
    state->broadcast_event(announce(status));
    co_return status;
}

// Sends the volume and announces VolumeChanged with the level the engine will play at (0..1),
// so no client shows a level that is not applied; answers that level.
double set_and_announce_volume(RemoteState& state, double requested);

}  // namespace kestu::remote
