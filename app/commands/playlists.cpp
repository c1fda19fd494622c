// The playlist and smart-playlist commands: list, create, rename and delete playlists, read and
// edit one playlist's ordered tracks, and create, update, refresh and preview smart playlists.
//
// Edits that take more than one statement run in one transaction: a failure part-way leaves the
// playlist as it was, never with a shifted or half-written order.
#include <fmt/format.h>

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

// Runs `work() -> DbResult<T>` in a transaction of the connection. The write lock is taken at
// the start: a read transaction that later needs to write, while a scan writes, fails at once
// with "database is locked" instead of waiting out the busy timeout.
template <class Work>
auto in_transaction(Database& db, Work&& work) {
    return base::sqlite::transaction(db.connection(), std::forward<Work>(work),
                                     base::sqlite::TransactionKind::immediate);
}

DbResult<void> touch_playlist(Database& db, std::int64_t playlist_id) {
    auto touched = db.execute(
        "UPDATE playlists SET updated_at = strftime('%s', 'now') WHERE id = ?", playlist_id);
    KESTU_TRY(touched);
    return {};
}

// The entry's position, none when the track is not in the playlist.
DbResult<std::optional<std::int64_t>> entry_position(Database& db, std::int64_t playlist_id,
                                                     std::int64_t track_id) {
    auto position = db.query_row(
        "SELECT position FROM playlist_tracks WHERE playlist_id = ? AND track_id = ?",
        [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }, playlist_id,
        track_id);
    if (position)
        return std::optional<std::int64_t>(*position);
    if (position.error().kind == base::sqlite::ErrorKind::no_rows)
        return std::optional<std::int64_t>{};
    return std::unexpected(std::move(position.error()));
}

// Whether a write changed any row, as the answer.
Result changed_answer(const DbResult<std::int64_t>& changed) {
    if (!changed)
        return db_failure(changed.error());
    return *changed > 0;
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

// Runs `change(db, position) -> DbResult<bool>` on the entry's position in one transaction and
// marks the playlist updated when it answers that it changed something. The answer is false when
// the track is not in the playlist, else true.
template <class Change>
Result edit_entry(AppState& state, const EntryArgs& entry, Change change) {
    auto db = state.db.lock();
    return db_answer(in_transaction(*db, [&]() -> DbResult<bool> {
        auto position = entry_position(*db, entry.playlist_id, entry.track_id);
        KESTU_TRY(position);
        if (!*position)
            return false;
        auto changed = change(*db, **position);
        KESTU_TRY(changed);
        if (*changed) {
            KESTU_TRY(touch_playlist(*db, entry.playlist_id));
        }
        return true;
    }));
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
        // The entries go with the row through the cascade.
        return changed_answer(db.execute("DELETE FROM playlists WHERE id = ?", playlist_id));
    });
}

Result playlist_rename(AppState& state, const Args& args) {
    auto playlist_id = args.required<std::int64_t>("playlistId");
    if (!playlist_id)
        return std::unexpected(playlist_id.error());
    auto name = args.required<std::string>("name");
    if (!name)
        return std::unexpected(name.error());
    return changed_answer(state.db.lock()->execute(
        "UPDATE playlists SET name = ?, updated_at = strftime('%s', 'now') WHERE id = ?", *name,
        *playlist_id));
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
    return edit_entry(state, *entry, [&](Database& db, std::int64_t position) -> DbResult<bool> {
        KESTU_TRY(db.execute("DELETE FROM playlist_tracks WHERE playlist_id = ? AND track_id = ?",
                             entry->playlist_id, entry->track_id));
        KESTU_TRY(db.execute(
            "UPDATE playlist_tracks SET position = position - 1 WHERE playlist_id = ? AND "
            "position > ?",
            entry->playlist_id, position));
        return true;
    });
}

Result playlist_reorder(AppState& state, const Args& args) {
    auto entry = read_entry_args(args);
    if (!entry)
        return std::unexpected(entry.error());
    auto new_position = args.required<std::uint32_t>("newPosition");
    if (!new_position)
        return std::unexpected(new_position.error());
    const std::int64_t target = *new_position;
    return edit_entry(state, *entry, [&](Database& db, std::int64_t old) -> DbResult<bool> {
        if (old == target)
            return false;
        auto shifted =
            old < target
                ? db.execute(
                      "UPDATE playlist_tracks SET position = position - 1 WHERE playlist_id = ? "
                      "AND position > ? AND position <= ?",
                      entry->playlist_id, old, target)
                : db.execute(
                      "UPDATE playlist_tracks SET position = position + 1 WHERE playlist_id = ? "
                      "AND position >= ? AND position < ?",
                      entry->playlist_id, target, old);
        KESTU_TRY(shifted);
        KESTU_TRY(db.execute(
            "UPDATE playlist_tracks SET position = ? WHERE playlist_id = ? AND track_id = ?",
            target, entry->playlist_id, entry->track_id));
        return true;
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
    return db_answer(in_transaction(*db, [&]() -> DbResult<std::int64_t> {
        KESTU_TRY(db->execute(
            "INSERT INTO playlists (name, is_smart, smart_rules) VALUES (?, 1, ?)", *name, *rules));
        const std::int64_t id = db->last_insert_rowid();
        KESTU_TRY(db->refresh_smart_playlist(id));
        return id;
    }));
}

Result smart_playlist_update_rules(AppState& state, const Args& args) {
    auto playlist_id = args.required<std::int64_t>("playlistId");
    if (!playlist_id)
        return std::unexpected(playlist_id.error());
    auto rules = args.required<std::string>("rulesJson");
    if (!rules)
        return std::unexpected(rules.error());
    auto db = state.db.lock();
    return db_answer(in_transaction(*db, [&]() -> DbResult<bool> {
        auto changed = db->execute(
            "UPDATE playlists SET smart_rules = ?, updated_at = strftime('%s', 'now') WHERE id = "
            "? AND is_smart = 1",
            *rules, *playlist_id);
        KESTU_TRY(changed);
        if (*changed == 0)
            return false;
        KESTU_TRY(db->refresh_smart_playlist(*playlist_id));
        return true;
    }));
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
    const library::SqlCondition condition = library::smart_rules_to_sql(*playlist);
    std::vector<library::SqlParam> params;
    for (const library::SqlValue& value : condition.values)
        std::visit([&](const auto& v) { params.emplace_back(v); }, value);
    const std::string sql = fmt::format("SELECT COUNT(*) FROM (SELECT id FROM tracks WHERE {} {})",
                                        condition.sql, library::smart_limit_sql(*playlist));
    auto db = state.db.lock();
    auto statement = db->connection().prepare(sql);
    if (!statement)
        return db_failure(statement.error());
    if (auto bound = statement->bind_list(params); !bound)
        return db_failure(bound.error());
    auto step = statement->step();
    if (!step)
        return db_failure(step.error());
    auto count = statement->row().get<std::int64_t>(0);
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
