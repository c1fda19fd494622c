#pragma once

// The remote player status: the engine's status completed from the library's row of the track
// that plays and the remote's DSP switches.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "engine/player_status_core.hpp"

namespace kestu::remote {

class RemoteState;

// The core, plus the library's row of the track that plays and the remote's DSP switches.
struct RemotePlayerStatus : engine::PlayerStatusCore {
    std::optional<std::int64_t> track_id;
    std::optional<std::string> track_path;
    bool volume_in_exclusive = false;
    bool eq_enabled = false;
    bool crossfeed_enabled = false;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> artwork_path;
    // Why the last track stopped playing or could not start, until the next one starts.
    std::optional<std::string> error;
};

// "Off", "All", "One".
std::string_view repeat_mode_text(engine::RepeatMode mode);

// The 24 members in order.
json::OrderedJson to_json(const RemotePlayerStatus& status);

// From the published snapshot (no engine request), completed from the library once per track.
boost::asio::awaitable<RemotePlayerStatus> get_player_status(std::shared_ptr<RemoteState> state);

}  // namespace kestu::remote
