#pragma once

// The player status answer, the now-playing details the player commands take from the library,
// and the registration of the player, queue, equaliser and audio-device commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "engine/player_status_core.hpp"
#include "engine/status.hpp"

namespace kestu::app::commands {

// The answer of every player command and of queue_play_index: the core (its state written
// "stopped", "paused", "playing", "loading" and its repeat mode "off", "all", "one"), plus what
// plays with its CUE range, tags and levels, its path and the playback error.
struct PlayerStatus : engine::PlayerStatusCore, engine::NowPlaying {
    std::optional<std::string> current_track;
    // Why playback stopped by itself (no usable output device, say), until a track starts.
    std::optional<std::string> error;

    static PlayerStatus from_engine_status(const engine::EngineStatus& status);

    bool operator==(const PlayerStatus&) const = default;
};

// The 25 keys in their fixed order; fails ("JSON error: path contains invalid UTF-8 characters")
// only for a current track path that is not UTF-8.
std::expected<json::OrderedJson, PlainError> to_json(const PlayerStatus& status);
Result respond_player_status(const PlayerStatus& status);

// What the library knows of the track that plays.
struct NowPlayingDetails {
    std::string title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> artwork_path;

    bool operator==(const NowPlayingDetails&) const = default;
};

// One library look-up, with what the play command's diagnostics show of it.
struct TrackLookup {
    NowPlayingDetails details;
    std::optional<std::int64_t> album_id;
    // Set when the track has an album id: the album's title and artwork, none when the album is
    // missing or could not be read.
    std::optional<std::pair<std::string, std::optional<std::string>>> album;
};

// The row of that path and CUE start (a plain file: the row without one) and its album's artwork,
// under AppState::db; no row is nullopt, a failed track query its error text. A failed album
// query counts as no album.
std::expected<std::optional<TrackLookup>, std::string> lookup_now_playing_details(
    AppState& state, std::string_view path, std::optional<std::uint64_t> cue_start_ms);

// After a command changed the track: when the library has the track, its details (and its
// artwork, none included) go to the engine and replace the answer's four details.
void refresh_now_playing_details(AppState& state, PlayerStatus& answer,
                                 const std::optional<std::string>& path,
                                 std::optional<std::uint64_t> cue_start_ms);

// For the status poll, only while the answer has no artwork: artwork found in the library goes to
// the engine and the answer, and so do title, artist and album when the answer has no title.
void fill_in_now_playing_details(AppState& state, PlayerStatus& answer,
                                 const std::optional<std::string>& path,
                                 std::optional<std::uint64_t> cue_start_ms);

// The volume as stored under the setting `volume`: the fewest digits that read back as the same
// double, never in exponent form, whole numbers without a fraction ("1", "0.5", "-0.2").
std::string volume_text(double volume);

// The player commands; also registers the queue, equaliser and audio-device commands.
void register_player_commands(Registry& registry);

}  // namespace kestu::app::commands
