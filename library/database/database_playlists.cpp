/*
 * Keeps playlists and their ordered entries, where the order is a position number stored with each
 * entry. Additions go after the highest position, while removals and moves shift the entries in
 * between, so the methods that read a position and then write do both inside atomic(). The small
 * helpers before them read positions and renew a playlist's updated_at on the caller's connection.
 * A track has at most one place in a playlist as far as these methods are concerned: they find an
 * entry by playlist and track alone.
 */
#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

// None of these opens a transaction or logs; earlier statements of a failed call stay done.

// ---- Playlists ----

DbResult<std::vector<Playlist>> Database::get_playlists() {
    // The left joins keep a playlist that has no entries, and the grouping folds its joined rows
    // into one row per playlist.
    return detail::collect<Playlist>(
        connection_,
        "SELECT " + columns::select_list(kPlaylistColumns) +
            " FROM playlists p LEFT JOIN playlist_tracks pt ON pt.playlist_id = p.id LEFT JOIN "
            "tracks t ON t.id = pt.track_id GROUP BY p.id ORDER BY p.name",
        detail::mapped_step<Playlist>(
            [](const sqlite::Row& row) { return Playlist::from_row(row); }));
}

// Does not look for another playlist of that name; a caller that wants a distinct one can ask
// unique_playlist_name() first.
DbResult<std::int64_t> Database::create_playlist(std::string_view name,
                                                 std::optional<std::string_view> description) {
    KESTU_TRY(connection_.execute("INSERT INTO playlists (name, description) VALUES (?, ?)", name,
                                  description));
    return connection_.last_insert_rowid();
}

namespace {

DbResult<std::int64_t> last_position(sqlite::Connection& connection, std::int64_t playlist_id) {
    // An empty playlist answers -1, so callers that add 1 start it at position 0.
    return connection.query_row(
        "SELECT COALESCE(MAX(position), -1) FROM playlist_tracks WHERE playlist_id = ?",
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, playlist_id);
}

DbResult<void> touch_playlist(sqlite::Connection& connection, std::int64_t playlist_id) {
    auto touched = connection.execute(
        "UPDATE playlists SET updated_at = strftime('%s', 'now') WHERE id = ?", playlist_id);
    KESTU_TRY(touched);
    return {};
}

// The entry's position, none when the track is not in the playlist.
DbResult<std::optional<std::int64_t>> entry_position(sqlite::Connection& connection,
                                                     std::int64_t playlist_id,
                                                     std::int64_t track_id) {
    auto position = connection.query_row(
        "SELECT position FROM playlist_tracks WHERE playlist_id = ? AND track_id = ?",
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, playlist_id, track_id);
    if (position) {
        return std::optional<std::int64_t>(*position);
    }
    // Absence becomes a success holding no value, so callers can return false for it and still
    // pass real errors up.
    if (position.error().kind == sqlite::ErrorKind::no_rows) {
        return std::optional<std::int64_t>{};
    }
    return std::unexpected(std::move(position.error()));
}

// An entry that would break a uniqueness rule is skipped and counts as 0 changed rows, leaving the
// existing one where it is. SQLite's OR IGNORE does not cover foreign key violations, which still
// come back as errors.
constexpr std::string_view kAppend =
    "INSERT OR IGNORE INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, ?)";

}  // namespace

DbResult<void> Database::add_track_to_playlist(std::int64_t playlist_id, std::int64_t track_id) {
    return atomic([&]() -> DbResult<void> {
        auto last = last_position(connection_, playlist_id);
        KESTU_TRY(last);
        KESTU_TRY(connection_.execute(kAppend, playlist_id, track_id, *last + 1));
        return touch_playlist(connection_, playlist_id);
    });
}

DbResult<std::uint32_t> Database::add_tracks_to_playlist(std::int64_t playlist_id,
                                                         std::span<const std::int64_t> track_ids) {
    if (track_ids.empty()) {
        return 0U;
    }
    return atomic([&]() -> DbResult<std::uint32_t> {
        auto last = last_position(connection_, playlist_id);
        KESTU_TRY(last);
        // With a last position of 4 and three tracks of which the second is already present, the
        // first goes to 5, the third to 7, and the result is 2. Gaps do no harm to the order.
        std::int64_t position = *last + 1;
        std::uint32_t added = 0;
        for (const std::int64_t track_id : track_ids) {
            auto appended = connection_.execute(kAppend, playlist_id, track_id, position);
            KESTU_TRY(appended);
            if (*appended > 0) {
                ++added;
            }
            ++position;  // an ignored row uses up its position too
        }
        if (added > 0) {
            KESTU_TRY(touch_playlist(connection_, playlist_id));
        }
        return added;
    });
}

DbResult<std::vector<DbResult<void>>> Database::append_tracks_to_playlist(
    std::int64_t playlist_id, std::span<const std::int64_t> track_ids) {
    // One result per track, in the order of track_ids: a failed insert is recorded and the loop
    // goes on, unlike add_tracks_to_playlist(), which stops at the first error. A track skipped as
    // already present counts as a success. The outer result fails when the last position cannot be
    // read or the playlist cannot be touched.
    return atomic([&]() -> DbResult<std::vector<DbResult<void>>> {
        // One read of the last position: reading it for each append made a long list's import
        // grow with the square of its length.
        auto last = last_position(connection_, playlist_id);
        KESTU_TRY(last);
        std::int64_t position = *last + 1;
        std::vector<DbResult<void>> appends;
        appends.reserve(track_ids.size());
        for (const std::int64_t track_id : track_ids) {
            auto appended = connection_.execute(kAppend, playlist_id, track_id, position);
            if (!appended) {
                appends.emplace_back(std::unexpected(std::move(appended.error())));
                continue;
            }
            // Adds 1 for an inserted row and 0 for an ignored one, so no gap arises: after a last
            // position of 4, a new, a present and another new track end with the new ones at 5 and
            // 6.
            position += *appended;
            appends.emplace_back();
        }
        // The position has moved only if at least one row went in; otherwise updated_at stays as
        // it was.
        if (position != *last + 1) {
            KESTU_TRY(touch_playlist(connection_, playlist_id));
        }
        return appends;
    });
}

DbResult<CreatedPlaylist> Database::create_playlist_with_tracks(
    std::string_view name, std::span<const std::int64_t> track_ids) {
    return atomic([&]() -> DbResult<CreatedPlaylist> {
        auto id = create_playlist(name, std::nullopt);
        KESTU_TRY(id);
        // An empty track list is no error: the playlist is created and the added count is 0.
        auto added = add_tracks_to_playlist(*id, track_ids);
        KESTU_TRY(added);
        return CreatedPlaylist{*id, *added};
    });
}

DbResult<bool> Database::delete_playlist(std::int64_t playlist_id) {
    // The entries go with the row through the cascade.
    auto deleted = connection_.execute("DELETE FROM playlists WHERE id = ?", playlist_id);
    KESTU_TRY(deleted);
    return *deleted > 0;
}

DbResult<bool> Database::rename_playlist(std::int64_t playlist_id, std::string_view name) {
    auto renamed = connection_.execute(
        "UPDATE playlists SET name = ?, updated_at = strftime('%s', 'now') WHERE id = ?", name,
        playlist_id);
    KESTU_TRY(renamed);
    // False means that no playlist has this id. SQLite counts matched rows, so renaming to the
    // current name still gives true.
    return *renamed > 0;
}

DbResult<bool> Database::remove_track_from_playlist(std::int64_t playlist_id,
                                                    std::int64_t track_id) {
    return atomic([&]() -> DbResult<bool> {
        // The position has to be read before the delete, since the shift below needs it and the
        // row is gone by then.
        auto position = entry_position(connection_, playlist_id, track_id);
        KESTU_TRY(position);
        if (!*position) {
            return false;
        }
        KESTU_TRY(
            connection_.execute("DELETE FROM playlist_tracks WHERE playlist_id = ? AND track_id = ?",
                                playlist_id, track_id));
        // Closes the gap: with entries A, B, C, D at 0 to 3, removing B moves C to 1 and D to 2.
        KESTU_TRY(connection_.execute(
            "UPDATE playlist_tracks SET position = position - 1 WHERE playlist_id = ? AND "
            "position > ?",
            playlist_id, **position));
        KESTU_TRY(touch_playlist(connection_, playlist_id));
        return true;
    });
}

DbResult<bool> Database::move_playlist_track(std::int64_t playlist_id, std::int64_t track_id,
                                             std::int64_t position) {
    return atomic([&]() -> DbResult<bool> {
        auto found = entry_position(connection_, playlist_id, track_id);
        KESTU_TRY(found);
        if (!*found) {
            return false;
        }
        const std::int64_t old = **found;
        // Already in place: nothing is written, and updated_at does not change.
        if (old == position) {
            return true;
        }
        // Only the entries between the two places move, by one towards the place left free. From
        // A, B, C, D at 0 to 3, moving B to 3 lowers C and D, giving A, C, D, B; moving D to 1
        // raises B and C, giving A, D, B, C. Both ranges leave out the old position, so the moved
        // track itself is not shifted.
        auto shifted =
            old < position
                ? connection_.execute(
                      "UPDATE playlist_tracks SET position = position - 1 WHERE playlist_id = ? "
                      "AND position > ? AND position <= ?",
                      playlist_id, old, position)
                : connection_.execute(
                      "UPDATE playlist_tracks SET position = position + 1 WHERE playlist_id = ? "
                      "AND position >= ? AND position < ?",
                      playlist_id, position, old);
        KESTU_TRY(shifted);
        // Has to follow the shift: if the track took its new position first, it would lie inside
        // the shifted range and be moved once more.
        KESTU_TRY(connection_.execute(
            "UPDATE playlist_tracks SET position = ? WHERE playlist_id = ? AND track_id = ?", position,
            playlist_id, track_id));
        KESTU_TRY(touch_playlist(connection_, playlist_id));
        return true;
    });
}

// Gives the wanted name if it is free, else the first free one with a number: when "Mix" and
// "Mix_2" exist, the answer is "Mix_3". Nothing is reserved, so a second call before the playlist
// is created gives the same name.
DbResult<std::string> Database::unique_playlist_name(std::string_view wanted) {
    // The LIKE only narrows the rows read ("_" and "%" in the name are wildcards there); the
    // answer depends on exact comparisons alone.
    auto names = detail::collect<std::string>(
        connection_, "SELECT name FROM playlists WHERE name = ?1 OR name LIKE ?1 || '_%'",
        next_text_row, wanted);
    KESTU_TRY(names);
    // LIKE ignores ASCII case by default, so the set may hold names that differ in case only; the
    // exact look-ups do not take those for matches.
    const std::unordered_set<std::string> taken(names->begin(), names->end());
    if (!taken.contains(std::string(wanted))) {
        return std::string(wanted);
    }
    // At most taken.size() candidates can be taken, so this ends long before the counter could.
    for (std::int64_t counter = 2;; ++counter) {
        std::string candidate = fmt::format("{}_{}", wanted, counter);
        if (!taken.contains(candidate)) {
            return candidate;
        }
    }
}

}  // namespace kestu::library
