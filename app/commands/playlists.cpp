// The playlist and smart-playlist commands: list, create, rename and delete playlists, read and
// edit one playlist's ordered tracks, and create, update, refresh and preview smart playlists.
//
// Edits that take more than one statement run in one transaction: a failure part-way leaves the
// playlist as it was, never with a shifted or half-written order.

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

// Runs `work() -> DbResult<T>` in one transaction that takes the write lock at its start: a
// transaction that would read and then write while a scan writes fails at once with "database is
// locked" instead of waiting out the busy timeout.
template <class Work>
auto in_transaction(Database& db, Work&& work) {
    return db.transaction(std::forward<Work>(work), base::sqlite::TransactionKind::immediate);
}

// The playlist and track that name one entry.
struct EntryArgs {
    std::int64_t playlist_id = 0;
    std::int64_t track_id = 0;
};

std::expected<EntryArgs, PlainError> read_entry_args(const Args& args) {
    auto playlist_id = args.required<std::int64_t>("playlistId");
    if (!playlist_id)
        return std::unexpected(playlist_id.error());
    auto track_id = args.required<std::int64_t>("trackId");
    if (!track_id)
        return std::unexpected(track_id.error());
    return EntryArgs{*playlist_id, *track_id};
}

// Runs `edit(db) -> DbResult<bool>` on one entry in one transaction; the answer is false when
// the track is not in the playlist, else true.
template <class Edit>
Result edit_entry(AppState& state, Edit edit) {
    auto db = state.db.lock();
    return db_answer(in_transaction(*db, [&] { return edit(*db); }));
}

// ---- Playlists ----

Result playlist_list(AppState& state, const Args&) {
    return db_list_answer(state.db.lock()->get_playlists());
}

Result playlist_create(AppState& state, const Args& args) {
    auto name = args.required<std::string>("name");
    if (!name)
        return std::unexpected(name.error());
    auto description = args.optional<std::string>("description");
    if (!description)
        return std::unexpected(description.error());
    return db_answer(state.db.lock()->create_playlist(*name, *description));
}

Result playlist_get_tracks(AppState& state, const Args& args) {
    return answer_for_id(state, args, "playlistId", [](Database& db, std::int64_t playlist_id) {
        return db_list_answer(db.get_playlist_tracks(playlist_id));
    });
}

Result playlist_delete(AppState& state, const Args& args) {
    return answer_for_id(state, args, "playlistId", [](Database& db, std::int64_t playlist_id) {
        return db_answer(db.delete_playlist(playlist_id));
    });
}

Result playlist_rename(AppState& state, const Args& args) {
    auto playlist_id = args.required<std::int64_t>("playlistId");
    if (!playlist_id)
        return std::unexpected(playlist_id.error());
    auto name = args.required<std::string>("name");
    if (!name)
        return std::unexpected(name.error());
    return db_answer(state.db.lock()->rename_playlist(*playlist_id, *name));
}

Result playlist_add_tracks(AppState& state, const Args& args) {
    auto playlist_id = args.required<std::int64_t>("playlistId");
    if (!playlist_id)
        return std::unexpected(playlist_id.error());
    auto track_ids = args.required<std::vector<std::int64_t>>("trackIds");
    if (!track_ids)
        return std::unexpected(track_ids.error());
    auto db = state.db.lock();
    // An id that names no track fails on its foreign key; none of the list is added then.
    return db_answer(
        in_transaction(*db, [&] { return db->add_tracks_to_playlist(*playlist_id, *track_ids); }));
}

Result playlist_remove_track(AppState& state, const Args& args) {
    auto entry = read_entry_args(args);
    if (!entry)
        return std::unexpected(entry.error());
    return edit_entry(state, [&](Database& db) {
        return db.remove_track_from_playlist(entry->playlist_id, entry->track_id);
    });
}

Result playlist_reorder(AppState& state, const Args& args) {
    auto entry = read_entry_args(args);
    if (!entry)
        return std::unexpected(entry.error());
    auto new_position = args.required<std::uint32_t>("newPosition");
    if (!new_position)
        return std::unexpected(new_position.error());
    return edit_entry(state, [&](Database& db) {
        return db.move_playlist_track(entry->playlist_id, entry->track_id, *new_position);
    });
}

// ---- Smart playlists ----

Result smart_playlist_create(AppState& state, const Args& args) {
    auto name = args.required<std::string>("name");
    if (!name)
        return std::unexpected(name.error());
    auto rules = args.required<std::string>("rulesJson");
    if (!rules)
        return std::unexpected(rules.error());
    auto db = state.db.lock();
    // Rules are stored as sent; ones that do not parse give an empty playlist.
    return db_answer(in_transaction(*db, [&] { return db->create_smart_playlist(*name, *rules); }));
}

Result smart_playlist_update_rules(AppState& state, const Args& args) {
    auto playlist_id = args.required<std::int64_t>("playlistId");
    if (!playlist_id)
        return std::unexpected(playlist_id.error());
    auto rules = args.required<std::string>("rulesJson");
    if (!rules)
        return std::unexpected(rules.error());
    auto db = state.db.lock();
    return db_answer(
        in_transaction(*db, [&] { return db->update_smart_playlist_rules(*playlist_id, *rules); }));
}

Result smart_playlist_refresh(AppState& state, const Args& args) {
    return answer_for_id(state, args, "playlistId", [](Database& db, std::int64_t playlist_id) {
        return db_answer(
            in_transaction(db, [&] { return db.refresh_smart_playlist(playlist_id); }));
    });
}

Result smart_playlist_refresh_all(AppState& state, const Args&) {
    auto db = state.db.lock();
    return db_answer(in_transaction(*db, [&] { return db->refresh_all_smart_playlists(); }));
}

Result smart_playlist_preview_count(AppState& state, const Args& args) {
    auto rules = args.required<std::string>("rulesJson");
    if (!rules)
        return std::unexpected(rules.error());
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
