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
template <class T>
using DbResult = library::DbResult<T>;

// Runs `edit(db) -> DbResult<bool>` on one entry; the answer is false when the track is not in
// the playlist, else true.
template <class Edit>
Result edit_entry(AppState& state, Edit edit) {
    return db_answer(edit(*state.db.lock()));
}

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
    auto read = args.required_all<std::int64_t, std::string>("playlistId", "name");
    KESTU_TRY(read);
    const auto& [playlist_id, name] = *read;
    return db_answer(state.db.lock()->rename_playlist(playlist_id, name));
}

Result playlist_add_tracks(AppState& state, const Args& args) {
    auto read =
        args.required_all<std::int64_t, std::vector<std::int64_t>>("playlistId", "trackIds");
    KESTU_TRY(read);
    const auto& [playlist_id, track_ids] = *read;
    // An id that names no track fails on its foreign key; none of the list is added then.
    return db_answer(state.db.lock()->add_tracks_to_playlist(playlist_id, track_ids));
}

Result playlist_remove_track(AppState& state, const Args& args) {
    auto read = args.required_all<std::int64_t, std::int64_t>("playlistId", "trackId");
    KESTU_TRY(read);
    const auto [playlist_id, track_id] = *read;
    return edit_entry(
        state, [&](Database& db) { return db.remove_track_from_playlist(playlist_id, track_id); });
}

Result playlist_reorder(AppState& state, const Args& args) {
    auto read = args.required_all<std::int64_t, std::int64_t, std::uint32_t>(
        "playlistId", "trackId", "newPosition");
    KESTU_TRY(read);
    const auto [playlist_id, track_id, new_position] = *read;
    return edit_entry(state, [&](Database& db) {
        return db.move_playlist_track(playlist_id, track_id, new_position);
    });
}

// ---- Smart playlists ----

Result smart_playlist_create(AppState& state, const Args& args) {
    auto read = args.required_all<std::string, std::string>("name", "rulesJson");
    KESTU_TRY(read);
    const auto& [name, rules] = *read;
    // Rules are stored as sent; ones that do not parse give an empty playlist.
    return db_answer(state.db.lock()->create_smart_playlist(name, rules));
}

Result smart_playlist_update_rules(AppState& state, const Args& args) {
    auto read = args.required_all<std::int64_t, std::string>("playlistId", "rulesJson");
    KESTU_TRY(read);
    const auto& [playlist_id, rules] = *read;
    return db_answer(state.db.lock()->update_smart_playlist_rules(playlist_id, rules));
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
