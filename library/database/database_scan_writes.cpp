#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/expected.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

namespace {

// The insert of a track as a scan writes it: its written columns, bound by with_track_values.
const std::string& insert_track_sql() {
    static const std::string sql =
        "INSERT INTO tracks (" + columns::join(kTrackColumns, columns::written, "{}", ", ") +
        ") VALUES (" + columns::join(kTrackColumns, columns::written, "?", ", ") + ")";
    return sql;
}

// A field as its column is bound: paths as their text, durations as milliseconds.
template <class Field>
auto bound_value(const Field& value) {
    if constexpr (std::is_same_v<Field, core::Duration>) {
        return std::tuple(value.as_millis());
    } else if constexpr (std::is_same_v<Field, std::filesystem::path>) {
        return std::tuple<std::string>(path_text(value));
    } else if constexpr (std::is_same_v<Field, std::optional<std::filesystem::path>>) {
        return std::tuple<std::optional<std::string>>(value ? std::optional(path_text(*value))
                                                            : std::nullopt);
    } else {
        return std::tuple<const Field&>(value);
    }
}

// Calls `with` on the values of the track's written columns, in insert_track_sql()'s order.
template <class With>
decltype(auto) with_track_values(const Track& track, With&& with) {
    auto values = std::apply(
        [&](const auto&... column) {
            return std::tuple_cat([&]<class C>(const C& c) {
                if constexpr (columns::written(C::write)) {
                    return bound_value(c.of(track));
                } else {
                    return std::tuple<>();
                }
            }(column)...);
        },
        kTrackColumns);
    return std::apply(with, values);
}

}  // namespace

// The scan runs these once per track: their statements are prepared once per connection.

DbResult<std::int64_t> Database::get_or_create_artist(std::string_view name) {
    KESTU_TRY(connection_.execute_cached("INSERT OR IGNORE INTO artists (name) VALUES (?)", name));
    return connection_.query_row_cached(
        "SELECT id FROM artists WHERE name = ?",
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, name);
}

// Found by title and artist: a title shared by two artists ("Greatest Hits") is two albums.
// The albums of one folder that a compilation splits by artist are merged afterwards by
// consolidate_albums().
DbResult<std::int64_t> Database::get_or_create_album(std::string_view title,
                                                     std::int64_t artist_id) {
    auto found = connection_.query_row_cached(
        "SELECT id FROM albums WHERE title = ? AND artist_id = ? LIMIT 1",
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, title, artist_id);
    if (found || found.error().kind != sqlite::ErrorKind::no_rows) {
        return found;
    }
    KESTU_TRY(connection_.execute_cached("INSERT INTO albums (title, artist_id) VALUES (?, ?)",
                                         title, artist_id));
    return connection_.last_insert_rowid();
}

DbResult<std::int64_t> Database::upsert_track(const Track& track) {
    // A row inserted or changed answers its id at once; only an unchanged row is looked up.
    static const std::string sql =
        insert_track_sql() + " ON CONFLICT(path, COALESCE(cue_track_number, 0)) DO UPDATE SET " +
        columns::join(kTrackColumns, columns::updated, "{} = excluded.{}", ", ") +
        // A row that already holds these values is left untouched, so an unchanged rescan
        // writes nothing.
        " WHERE " +
        columns::join(kTrackColumns, columns::updated, "{} IS NOT excluded.{}", " OR ") +
        " RETURNING id";
    auto written = with_track_values(track, [&](const auto&... values) {
        return connection_.query_row_cached(
            sql, [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, values...);
    });
    if (written || written.error().kind != sqlite::ErrorKind::no_rows) {
        return written;
    }
    const std::int64_t cue_number = track.cue_track_number.value_or(0);
    return connection_.query_row_cached(
        "SELECT id FROM tracks WHERE path = ? AND COALESCE(cue_track_number, 0) = ?",
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, path_text(track.path),
        cue_number);
}

DbResult<std::int64_t> Database::insert_new_track(const Track& track) {
    // Without RETURNING (which SQLite runs as a trigger): a plain insert of one row needs no
    // statement journal, which would copy every page the row touches. No conflict clause
    // either: refused, the insert uses up no id, so the upsert after it gives the id it gives
    // alone.
    auto inserted = with_track_values(track, [&](const auto&... values) {
        return connection_.execute_cached(insert_track_sql(), values...);
    });
    if (inserted) {
        return connection_.last_insert_rowid();
    }
    if (inserted.error().extended_code != SQLITE_CONSTRAINT_UNIQUE) {
        return std::unexpected(std::move(inserted.error()));
    }
    return upsert_track(track);  // the row is there already
}

DbResult<bool> Database::delete_track_by_path(const std::filesystem::path& path) {
    auto deleted = connection_.execute("DELETE FROM tracks WHERE path = ?", path_text(path));
    KESTU_TRY(deleted);
    return *deleted > 0;
}

DbResult<bool> Database::delete_plain_track_by_path(const std::filesystem::path& path) {
    auto deleted = connection_.execute(
        "DELETE FROM tracks WHERE path = ? AND cue_track_number IS NULL", path_text(path));
    KESTU_TRY(deleted);
    return *deleted > 0;
}

DbResult<PathTimeMap> Database::get_path_mtimes() {
    auto statement = connection_.prepare("SELECT path, modified_at FROM tracks");
    KESTU_TRY(statement);
    PathTimeMap times;
    KESTU_TRY(detail::for_each_row(*statement, [&](const sqlite::Row& row) -> DbResult<void> {
        auto path = row.get<std::string>(0);
        KESTU_TRY(path);
        auto modified_at = row.get<std::int64_t>(1);
        KESTU_TRY(modified_at);
        times.insert_or_assign(std::move(*path), *modified_at);
        return {};
    }));
    return times;
}

}  // namespace kestu::library
