#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"
#include "library/database/database.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

namespace {

// The insert of a track as a scan writes it; with_track_values binds its columns in this order.
constexpr std::string_view kInsertTrackSql =
    "INSERT INTO tracks (path, title, artist, album, album_artist, album_id, artist_id, "
    "track_number, disc_number, year, genre, duration_ms, sample_rate, bit_depth, channels, "
    "bitrate, codec, file_size, library_id, modified_at, cue_sheet_path, cue_track_number, "
    "cue_start_ms, cue_end_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?)";

// Calls `with` on the track's columns, in kInsertTrackSql's order.
template <class With>
decltype(auto) with_track_values(const Track& track, With&& with) {
    const std::string path = path_text(track.path);
    std::optional<std::string> cue_sheet_path;
    if (track.cue_sheet_path) {
        cue_sheet_path = path_text(*track.cue_sheet_path);
    }
    return with(path, track.title, track.artist, track.album, track.album_artist, track.album_id,
                track.artist_id, track.track_number, track.disc_number, track.year, track.genre,
                track.duration.as_millis(), track.sample_rate, track.bit_depth, track.channels,
                track.bitrate, track.codec, track.file_size, track.library_id, track.modified_at,
                cue_sheet_path, track.cue_track_number, track.cue_start_ms, track.cue_end_ms);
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
        std::string(kInsertTrackSql) +
        " ON CONFLICT(path, COALESCE(cue_track_number, 0)) DO UPDATE SET title = "
        "excluded.title, artist = excluded.artist, album = excluded.album, album_artist = "
        "excluded.album_artist, album_id = excluded.album_id, artist_id = excluded.artist_id, "
        "track_number = excluded.track_number, disc_number = excluded.disc_number, year = "
        "excluded.year, genre = excluded.genre, duration_ms = excluded.duration_ms, sample_rate = "
        "excluded.sample_rate, bit_depth = excluded.bit_depth, channels = excluded.channels, "
        "bitrate = excluded.bitrate, codec = excluded.codec, file_size = excluded.file_size, "
        "modified_at = excluded.modified_at, cue_sheet_path = excluded.cue_sheet_path, "
        "cue_start_ms = excluded.cue_start_ms, cue_end_ms = excluded.cue_end_ms "
        // A row that already holds these values is left untouched, so an unchanged rescan
        // writes nothing.
        "WHERE "
        "title IS NOT excluded.title OR artist IS NOT excluded.artist OR album IS NOT "
        "excluded.album OR album_artist IS NOT excluded.album_artist OR album_id IS NOT "
        "excluded.album_id OR artist_id IS NOT excluded.artist_id OR track_number IS NOT "
        "excluded.track_number OR disc_number IS NOT excluded.disc_number OR year IS NOT "
        "excluded.year OR genre IS NOT excluded.genre OR duration_ms IS NOT "
        "excluded.duration_ms OR sample_rate IS NOT excluded.sample_rate OR bit_depth IS "
        "NOT excluded.bit_depth OR channels IS NOT excluded.channels OR bitrate IS NOT "
        "excluded.bitrate OR codec IS NOT excluded.codec OR file_size IS NOT "
        "excluded.file_size OR modified_at IS NOT excluded.modified_at OR cue_sheet_path "
        "IS NOT excluded.cue_sheet_path OR cue_start_ms IS NOT excluded.cue_start_ms OR "
        "cue_end_ms IS NOT excluded.cue_end_ms RETURNING id";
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
        return connection_.execute_cached(kInsertTrackSql, values...);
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
    for (;;) {
        auto step = statement->step();
        KESTU_TRY(step);
        if (*step == sqlite::Step::done) {
            return times;
        }
        const sqlite::Row row = statement->row();
        auto path = row.get<std::string>(0);
        KESTU_TRY(path);
        auto modified_at = row.get<std::int64_t>(1);
        KESTU_TRY(modified_at);
        times.insert_or_assign(std::move(*path), *modified_at);
    }
}

}  // namespace kestu::library
