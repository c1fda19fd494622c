#pragma once

// The messages of the WebSocket channel at "/ws": one compact JSON object per text frame, its
// `type` naming the kind and its `data` holding the kind's fields.
//
// `deserialize_client_message` reads a client's frame strictly: every fault has a fixed text with
// its line and column, which goes back to the client inside an Error message.
// `serialize_server_message` writes what the server sends.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

// The client's commands, in the order in which error texts list them.
enum class ClientKind : std::uint8_t {
    Ping,
    Subscribe,
    Unsubscribe,
    GetStatus,
    Play,
    Pause,
    Stop,
    Next,
    Previous,
    Toggle,
    Seek,
    SetVolume,
    ToggleShuffle,
    CycleRepeat,
};

inline constexpr std::array<std::string_view, 14> kClientKindNames = {
    "Ping", "Subscribe", "Unsubscribe", "GetStatus", "Play",     "Pause",         "Stop",
    "Next", "Previous",  "Toggle",      "Seek",      "SetVolume", "ToggleShuffle", "CycleRepeat",
};

// One command. Only the fields of its kind are meaningful: `events` for Subscribe and
// Unsubscribe, `position_ms` for Seek, `volume` for SetVolume.
struct ClientMessage {
    ClientKind kind = ClientKind::Ping;
    std::vector<std::string> events;
    std::uint64_t position_ms = 0;
    double volume = 0.0;

    bool operator==(const ClientMessage&) const = default;
};

// Exactly one message, with white space around it at most. The error's text() is what the
// client is told, e.g. "missing field `type` at line 1 column 2".
std::expected<ClientMessage, json::Error> deserialize_client_message(std::string_view text);

// What the server answers.
namespace server {
struct Pong {};
struct Welcome {
    std::string server_version;
};
struct Error {
    std::string message;
};
struct Event {
    RemoteEvent event;
};
struct Ack {
    std::string command;
};
}  // namespace server

using ServerMessage =
    std::variant<server::Pong, server::Welcome, server::Error, server::Event, server::Ack>;

// Compact JSON: `type` first, then `data` (none for Pong), each object's members in declaration
// order. Fails only for a TrackChanged whose path is not valid UTF-8: "path contains invalid
// UTF-8 characters". (The broadcast writes the same events with sorted members: event_text.)
std::expected<std::string, std::string> serialize_server_message(const ServerMessage& message);

}  // namespace kestu::remote
