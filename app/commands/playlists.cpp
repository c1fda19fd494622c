// The playlist and smart-playlist commands: list, create, rename and delete playlists, read and
// edit one playlist's ordered tracks, and create, update, refresh and preview smart playlists.
//
// Edits that take more than one statement are atomic Database calls: a failure part-way leaves
// the playlist as it was, never with a shifted or half-written order.

#include "app/commands/db_answer.hpp"
#include "app/commands/library.hpp"
#include "app/state.hpp"
#include "base/expected.hpp"
#include "library/playlists/smart_playlist.hpp"

namespace kestu::app::commands {

namespace {

using library::Database;

// ---- Playlists ----

Result playlist_list(AppState& state, const Args&) {
    return db_list_answer(state.db.lock()->get_playlists());
}

Result playlist_create(AppState& state, const Args& args) {
    auto name = args.required<std::string>("name");
    KESTU_TRY(name);
    auto description = args.optional<std::string>("description");
    KESTU_TRY(description);
    return db_answer(state.db.lock()->create_playlist(*name, *description));
}

Result playlist_get_tracks(AppState& state, const Args& args) {
    return list_for_id(state, args, "playlistId", &Database::get_playlist_tracks);
}

Result playlist_delete(AppState& state, const Args& args) {
    return value_for_id(state, args, "playlistId", &Database::delete_playlist);
}

Result playlist_rename(AppState& state, const Args& args) {
    return value_for_args<std::int64_t, std::string>(state, args, {"playlistId", "name"},
                                                     &Database::rename_playlist);
}

// An id that names no track fails on its foreign key; none of the list is added then.
Result playlist_add_tracks(AppState& state, const Args& args) {
    return value_for_args<std::int64_t, std::vector<std::int64_t>>(
        state, args, {"playlistId", "trackIds"}, &Database::add_tracks_to_playlist);
}

// The edits of one entry answer false when the track is not in the playlist, else true.
Result playlist_remove_track(AppState& state, const Args& args) {
    return value_for_args<std::int64_t, std::int64_t>(state, args, {"playlistId", "trackId"},
                                                      &Database::remove_track_from_playlist);
}

Result playlist_reorder(AppState& state, const Args& args) {
    return value_for_args<std::int64_t, std::int64_t, std::uint32_t>(
        state, args, {"playlistId", "trackId", "newPosition"}, &Database::move_playlist_track);
}

// ---- Smart playlists ----

// Rules are stored as sent; ones that do not parse give an empty playlist.
Result smart_playlist_create(AppState& state, const Args& args) {
    return value_for_args<std::string, std::string>(state, args, {"name", "rulesJson"},
                                                    &Database::create_smart_playlist);
}

Result smart_playlist_update_rules(AppState& state, const Args& args) {
    return value_for_args<std::int64_t, std::string>(state, args, {"playlistId", "rulesJson"},
                                                     &Database::update_smart_playlist_rules);
}

Result smart_playlist_refresh(AppState& state, const Args& args) {
    return value_for_id(state, args, "playlistId", &Database::refresh_smart_playlist);
}

Result smart_playlist_refresh_all(AppState& state, const Args&) {
    return db_answer(state.db.lock()->refresh_all_smart_playlists());
}

Result smart_playlist_preview_count(AppState& state, const Args& args) {
    auto rules = args.required<std::string>("rulesJson");
    KESTU_TRY(rules);
    auto playlist = library::parse_smart_playlist(*rules);
    if (!playlist)
        return std::uint32_t{0};  // rules that do not parse select nothing
    auto count = state.db.lock()->count_smart_playlist_tracks(*playlist);
    if (!count)
        return db_failure(count.error());
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(*count, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void register_playlist_commands(Registry& registry) {
    registry.at_once("playlist_list", playlist_list);
    registry.at_once("playlist_create", playlist_create);
    registry.at_once("playlist_get_tracks", playlist_get_tracks);
    registry.at_once("playlist_delete", playlist_delete);
    registry.at_once("playlist_rename", playlist_rename);
    registry.at_once("playlist_add_tracks", playlist_add_tracks);
    registry.at_once("playlist_remove_track", playlist_remove_track);
    registry.at_once("playlist_reorder", playlist_reorder);
    registry.at_once("smart_playlist_create", smart_playlist_create);
    registry.at_once("smart_playlist_update_rules", smart_playlist_update_rules);
    registry.at_once("smart_playlist_refresh", smart_playlist_refresh);
    registry.at_once("smart_playlist_refresh_all", smart_playlist_refresh_all);
    registry.at_once("smart_playlist_preview_count", smart_playlist_preview_count);
}

}  // namespace kestu::app::commands
