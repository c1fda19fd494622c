#pragma once

// The WebSocket channel at "/ws": the upgrade with its admission check, and per connection the
// loop that answers the client's commands and the forwarder that copies every remote event.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/version.hpp"
#include "remote/state.hpp"
#include "remote/transport/http.hpp"
#include "remote/websocket/ws_message.hpp"

namespace kestu::remote {

inline constexpr std::string_view kWebSocketTarget = "kestu_remote::websocket";
inline const std::string_view kServerVersion = base::version();

struct WebSocketOptions {
    // After the shutdown signal, open WebSockets are closed once this has passed (the server's
    // own connections get the same grace).
    std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(5);
    // The largest frame and message a client may send; beyond either the connection is closed
    // with 1009 (message too big).
    std::size_t frame_limit = 16 * 1024 * 1024;
    std::size_t message_limit = 64 * 1024 * 1024;
    // What the messages being received may hold together, over every connection of the
    // process: the connection whose message would go beyond it is closed with 1009.
    std::size_t receive_budget = 128 * 1024 * 1024;
    // A connection that sends nothing (not even the answer to the pings sent halfway through)
    // for this long is closed: its client is gone.
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(120);
};

// The handler for GET "/ws" (ServerOptions::web.ws).
UpgradeHandler websocket_route(WebSocketOptions options = {});

// The refusal of a request that is no valid WebSocket opening handshake, checked in a fixed
// order before anything else; nullopt when it is one.
std::optional<Response> handshake_refusal(const Request& request);

// One command carried out; never fails (an engine failure is an Error message).
boost::asio::awaitable<ServerMessage> handle_client_message(ClientMessage message,
                                                            std::shared_ptr<RemoteState> state);

}  // namespace kestu::remote
