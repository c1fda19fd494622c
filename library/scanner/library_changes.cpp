/*
 * Records what a scan writes, so that later steps can look at those rows instead of the whole
 * library. Temporary triggers on tracks, albums and artists put one row or more into
 * temp.scan_changes for each write made through the same connection. ChangeRecorder installs them,
 * uses the touched albums and artists to narrow the clean-up, and at the end turns the rest into a
 * LibraryChanges and removes table and triggers. The clean-up has to run before collect. When
 * recording could not start, the same methods fall back to the whole library. The free functions
 * here are look-ups by track id or folder, and a way to record a first load in bulk.
 */
#include "library/scanner/library_changes.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"
#include "library/database/row_reader.hpp"
#include "library/scanner/scanner.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

namespace {

// kind: 1 track, 2 album, 3 artist; 5 an album whose tracks came, went or changed their year or
// genre, 6 an artist that lost a track or an album (the clean-up after the scan looks only at
// those). caches: 1 the album list, 2 the artist list, 4 the folder tree. A track row counts for
// the album list by its album, duration and path (count, length, sample path, folder groups),
// for the artist list by its artist and album (track and album counts), for the tree by its
// path. An artist's name is shown with each of its albums, in the
// album list and in their search documents, so a renamed artist records its albums as well.
constexpr std::string_view kStartSql = R"sql(
CREATE TEMP TABLE IF NOT EXISTS scan_changes (kind INTEGER NOT NULL, id INTEGER NOT NULL,
    path TEXT, caches INTEGER NOT NULL);
DELETE FROM temp.scan_changes;
CREATE TEMP TRIGGER IF NOT EXISTS scan_changes_track_delete AFTER DELETE ON main.tracks BEGIN
    INSERT INTO scan_changes VALUES (1, OLD.id, OLD.path, 7);
    INSERT INTO scan_changes SELECT 5, OLD.album_id, NULL, 0 WHERE OLD.album_id IS NOT NULL;
    INSERT INTO scan_changes SELECT 6, OLD.artist_id, NULL, 0 WHERE OLD.artist_id IS NOT NULL;
END;
CREATE TEMP TRIGGER IF NOT EXISTS scan_changes_track_update AFTER UPDATE ON main.tracks BEGIN
    INSERT INTO scan_changes VALUES (1, NEW.id,
        CASE WHEN OLD.path IS NOT NEW.path THEN NEW.path END,
        (CASE WHEN OLD.album_id IS NOT NEW.album_id OR OLD.duration_ms IS NOT NEW.duration_ms
              OR OLD.path IS NOT NEW.path THEN 1 ELSE 0 END)
        | (CASE WHEN OLD.artist_id IS NOT NEW.artist_id OR OLD.album_id IS NOT NEW.album_id
                THEN 2 ELSE 0 END)
        | (CASE WHEN OLD.path IS NOT NEW.path THEN 4 ELSE 0 END));
    INSERT INTO scan_changes SELECT 1, OLD.id, OLD.path, 7
        WHERE OLD.path IS NOT NEW.path OR OLD.id IS NOT NEW.id;
    INSERT INTO scan_changes SELECT 5, OLD.album_id, NULL, 0 WHERE OLD.album_id IS NOT NULL
        AND (OLD.album_id IS NOT NEW.album_id OR OLD.year IS NOT NEW.year
             OR OLD.genre IS NOT NEW.genre);
    INSERT INTO scan_changes SELECT 5, NEW.album_id, NULL, 0 WHERE NEW.album_id IS NOT NULL
        AND (OLD.album_id IS NOT NEW.album_id OR OLD.year IS NOT NEW.year
             OR OLD.genre IS NOT NEW.genre);
    INSERT INTO scan_changes SELECT 6, OLD.artist_id, NULL, 0
        WHERE OLD.artist_id IS NOT NULL AND OLD.artist_id IS NOT NEW.artist_id;
END;
CREATE TEMP TRIGGER IF NOT EXISTS scan_changes_album_insert AFTER INSERT ON main.albums BEGIN
    INSERT INTO scan_changes VALUES (2, NEW.id, NULL, 1);
END;
CREATE TEMP TRIGGER IF NOT EXISTS scan_changes_album_delete AFTER DELETE ON main.albums BEGIN
    INSERT INTO scan_changes VALUES (2, OLD.id, NULL, 1);
    INSERT INTO scan_changes SELECT 6, OLD.artist_id, NULL, 0 WHERE OLD.artist_id IS NOT NULL;
END;
CREATE TEMP TRIGGER IF NOT EXISTS scan_changes_album_update AFTER UPDATE ON main.albums BEGIN
    INSERT INTO scan_changes VALUES (2, NEW.id, NULL, 1);
    INSERT INTO scan_changes SELECT 2, OLD.id, NULL, 1 WHERE OLD.id IS NOT NEW.id;
    INSERT INTO scan_changes SELECT 6, OLD.artist_id, NULL, 0
        WHERE OLD.artist_id IS NOT NULL AND OLD.artist_id IS NOT NEW.artist_id;
END;
CREATE TEMP TRIGGER IF NOT EXISTS scan_changes_artist_insert AFTER INSERT ON main.artists BEGIN
    INSERT INTO scan_changes VALUES (3, NEW.id, NULL, 3);
END;
CREATE TEMP TRIGGER IF NOT EXISTS scan_changes_artist_delete AFTER DELETE ON main.artists BEGIN
    INSERT INTO scan_changes VALUES (3, OLD.id, NULL, 3);
END;
CREATE TEMP TRIGGER IF NOT EXISTS scan_changes_artist_update AFTER UPDATE ON main.artists BEGIN
    INSERT INTO scan_changes VALUES (3, NEW.id, NULL, 3);
    INSERT INTO scan_changes SELECT 3, OLD.id, NULL, 3 WHERE OLD.id IS NOT NEW.id;
    INSERT INTO scan_changes SELECT 2, id, NULL, 1 FROM main.albums
        WHERE artist_id IN (OLD.id, NEW.id) AND OLD.name IS NOT NEW.name;
END;
)sql";

// Apart, so that a first load can take it off and record its rows at once.
constexpr std::string_view kTrackInsertSql = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS scan_changes_track_insert AFTER INSERT ON main.tracks BEGIN
    INSERT INTO scan_changes VALUES (1, NEW.id, NEW.path, 7);
    INSERT INTO scan_changes SELECT 5, NEW.album_id, NULL, 0 WHERE NEW.album_id IS NOT NULL;
END;
)sql";

// What that trigger records of each row, for every row of the table.
constexpr std::string_view kEveryTrackInsertedSql =
    "INSERT INTO temp.scan_changes SELECT 1, id, path, 7 FROM main.tracks; "
    "INSERT INTO temp.scan_changes SELECT DISTINCT 5, album_id, NULL, 0 FROM main.tracks "
    "WHERE album_id IS NOT NULL";

// The triggers go before the table they write to: one left behind without it would make the writes
// that fire it fail. IF EXISTS lets the batch also clean up a start that stopped halfway, or a
// paused insert trigger.
constexpr std::string_view kStopSql = R"sql(
DROP TRIGGER IF EXISTS temp.scan_changes_track_insert;
DROP TRIGGER IF EXISTS temp.scan_changes_track_delete;
DROP TRIGGER IF EXISTS temp.scan_changes_track_update;
DROP TRIGGER IF EXISTS temp.scan_changes_album_insert;
DROP TRIGGER IF EXISTS temp.scan_changes_album_delete;
DROP TRIGGER IF EXISTS temp.scan_changes_album_update;
DROP TRIGGER IF EXISTS temp.scan_changes_artist_insert;
DROP TRIGGER IF EXISTS temp.scan_changes_artist_delete;
DROP TRIGGER IF EXISTS temp.scan_changes_artist_update;
DROP TABLE IF EXISTS temp.scan_changes;
)sql";

// unique only drops equal neighbours, hence the sort: {7, 3, 7} becomes {3, 7, 7} and then {3, 7}.
void sort_unique(auto& values) {
    std::ranges::sort(values);
    const auto [first, last] = std::ranges::unique(values);
    values.erase(first, last);
}

// One row of the recorder's table.
struct ChangeRow {
    std::int64_t kind = 0;
    std::int64_t id = 0;
    // Empty for albums and artists, and for a track update that kept its path.
    std::optional<std::string> path;
    // A bit mask, zero for the clean-up kinds 5 and 6.
    std::int64_t caches = 0;
};

// The select list and the reader are both built from this tuple, so the column positions cannot
// drift apart.
constexpr std::tuple kChangeRowColumns{
    columns::Selected<&ChangeRow::kind>{"kind"},
    columns::Selected<&ChangeRow::id>{"id"},
    columns::Selected<&ChangeRow::path>{"path"},
    columns::Selected<&ChangeRow::caches>{"caches"},
};

DbResult<ChangeRow> change_row(const sqlite::Row& row) {
    return columns::read_by_position<ChangeRow>(row, kChangeRowColumns);
}

// Kinds 5 and 6 are filtered out in the query, because the loop takes every kind other than 1 and
// 2 for an artist.
DbResult<LibraryChanges> read_changes(sqlite::Connection& connection) {
    auto rows = detail::collect<ChangeRow>(
        connection,
        "SELECT " + columns::select_list(kChangeRowColumns) +
            " FROM temp.scan_changes WHERE kind <= 3",
        detail::mapped_step<ChangeRow>(change_row));
    KESTU_TRY(rows);
    LibraryChanges changes;
    for (ChangeRow& row : *rows) {
        (row.kind == 1   ? changes.tracks
         : row.kind == 2 ? changes.albums
                         : changes.artists)
            .push_back(row.id);
        // A moved track has two rows. When track 9 goes from "/a/x" to "/b/x" with the same album
        // and artist, the trigger writes the new path with caches 5 (1 | 4) and the old path with
        // 7. The result holds id 9 once after sort_unique, both paths, and all three cache flags
        // set.
        if (row.path) {
            changes.paths.push_back(std::move(*row.path));
        }
        changes.album_cache = changes.album_cache || (row.caches & 1) != 0;
        changes.artist_cache = changes.artist_cache || (row.caches & 2) != 0;
        changes.folder_tree = changes.folder_tree || (row.caches & 4) != 0;
    }
    sort_unique(changes.tracks);
    sort_unique(changes.albums);
    sort_unique(changes.artists);
    sort_unique(changes.paths);
    return changes;
}

}  // namespace

// An id without a track gives no entry, and the query sets no order, so callers must match the
// results by what they contain and not by their position in `ids`.
DbResult<std::vector<TrackSearchText>> get_track_search_texts_by_ids(
    Database& db, std::span<const std::int64_t> ids) {
    return detail::collect_by_ids<TrackSearchText>(
        detail::connection_of(db),
        "SELECT " + columns::select_list(kTrackSearchTextColumns) + " FROM tracks WHERE id IN ({})",
        next_track_search_text, detail::distinct_ids(ids));
}

// Compares the folder as text with the folders of each candidate path, so it has to be spelled the
// way folder_of_path returns them. The answer comes with the first match; only a "no" reads the
// whole range.
DbResult<bool> has_tracks_below(Database& db, std::string_view folder) {
    if (folder.empty()) {
        return false;
    }
    // Every path below the folder starts with it and a separator ('0' is the byte after '/');
    // the folders of each such path are then followed up, so that "/a//b/x" counts for "/a"
    // and "/a/b/" (no file below "/a/b") does not.
    std::string low(folder);
    // The root already ends in its separator; a second one would give "//" and miss "/x".
    if (low != "/") {
        low.push_back('/');
    }
    // For "/a" the range runs from "/a/" up to but not including "/a0": "/a.b/x" sorts before it
    // and "/ab/x" after it, so neither is read.
    std::string high = low;
    high.back() = '0';
    auto statement = detail::connection_of(db).prepare_cached(
        "SELECT path FROM tracks WHERE path >= ? AND path < ?");
    KESTU_TRY(statement);
    sqlite::Statement& query = **statement;
    KESTU_TRY(query.bind_all(low, high));
    DbResult<bool> found = false;
    while (!*found) {
        auto step = query.step();
        if (!step) {
            // Leaves the loop instead of returning, so that the reset below is reached on errors
            // too.
            found = std::unexpected(std::move(step.error()));
            break;
        }
        if (*step == sqlite::Step::done) {
            break;
        }
        auto path = query.row().get<std::string>(0);
        if (!path) {
            found = std::unexpected(std::move(path.error()));
            break;
        }
        // Each step up gives a shorter folder, and one shorter than the wanted folder can no
        // longer equal it.
        for (auto above = folder_of_path(*path); above && above->size() >= folder.size();
             above = folder_of_path(*above)) {
            if (*above == folder) {
                found = true;
                break;
            }
        }
    }
    // The statement stays in the connection's cache; without the reset it would keep its read open
    // after this function returns.
    query.reset();
    return found;
}

// True only when the trigger was there and is now gone. Track inserts then go unrecorded until
// record_every_track_inserted runs, so the caller owes that call after true. After false there is
// nothing to make up for: either the trigger still records, or no recording is going on.
bool pause_track_insert_records(Database& db) {
    sqlite::Connection& connection = detail::connection_of(db);
    auto recording = connection.query_row(
        "SELECT COUNT(*) > 0 FROM temp.sqlite_master WHERE type = 'trigger' AND name = "
        "'scan_changes_track_insert'",
        [](const sqlite::Row& row) { return row.get<bool>(0); });
    return recording && *recording &&
           connection.execute_batch("DROP TRIGGER temp.scan_changes_track_insert");
}

// Takes every row now in tracks for an insert of this scan, so it fits only when the table was
// empty at the time of the pause; older tracks would be reported as changes as well. It needs the
// recorder's table, which exists only while recording.
DbResult<void> record_every_track_inserted(Database& db) {
    sqlite::Connection& connection = detail::connection_of(db);
    KESTU_TRY(connection.execute_batch(kEveryTrackInsertedSql));
    return connection.execute_batch(kTrackInsertSql);
}

ChangeRecorder::ChangeRecorder(Database& db) : db_(db) {
    auto started = detail::connection_of(db_).execute_batch(kStartSql);
    if (started) {
        started = detail::connection_of(db_).execute_batch(kTrackInsertSql);
    }
    // Some of the triggers may already exist, so the whole set is dropped. recording_ is not set
    // on this path, which sends the other methods to the whole library and makes collect answer
    // nothing.
    if (!started) {
        KLOG_WARN(kScannerLogTarget, "Failed to record the scan's changes: {}",
                  started.error().text());
        (void)detail::connection_of(db_).execute_batch(kStopSql);
        return;
    }
    recording_ = true;
}

namespace {

// Passed on as sub-queries, so they also see rows that earlier clean-up steps recorded. They may
// name an id several times, or one that is already deleted, and they work only while the table
// exists.
constexpr std::string_view kTouchedAlbumsSql = "SELECT id FROM temp.scan_changes WHERE kind = 5";
constexpr std::string_view kTouchedArtistsSql = "SELECT id FROM temp.scan_changes WHERE kind = 6";

}  // namespace

// While recording, only albums and artists that a write touched are looked at. Deleting an album
// adds its artist to the touched ones, so an artist left empty that way is recorded too.
DbResult<void> ChangeRecorder::delete_orphans() {
    if (!recording_) {
        return db_.delete_orphans();
    }
    return db_.delete_orphans_among(kTouchedAlbumsSql, kTouchedArtistsSql);
}

DbResult<std::uint64_t> ChangeRecorder::consolidate_albums() {
    if (!recording_) {
        auto merged = db_.consolidate_albums();
        KESTU_TRY(merged);
        KESTU_TRY(derive_album_details());
        return merged;
    }
    // Only albums touched by this scan start a merge. A track moved from album 8 to album 3
    // records both under kind 5, so the details derived at the end cover the album that received
    // it.
    auto merged = db_.merge_albums_titled_as(kTouchedAlbumsSql);
    KESTU_TRY(merged);
    if (*merged > 0) {
        // The albums merged away are recorded as deleted, their artists as touched.
        KESTU_TRY(delete_orphans());
    }
    // Last, so that year and genre come from the tracks an album holds after merging.
    KESTU_TRY(derive_album_details());
    return merged;
}

DbResult<std::uint64_t> ChangeRecorder::derive_album_details() {
    if (!recording_) {
        return db_.derive_album_details();
    }
    return db_.derive_album_details(kTouchedAlbumsSql);
}

// Ends the recording and can answer only once: the exchange makes a second call return nothing,
// and any clean-up called later works on the whole library.
std::optional<LibraryChanges> ChangeRecorder::collect() {
    if (!std::exchange(recording_, false)) {
        return std::nullopt;
    }
    sqlite::Connection& connection = detail::connection_of(db_);
    // Counted first, so that a very large scan does not load all its rows into memory. This counts
    // rows and not distinct ids: a track updated three times counts three times.
    auto count =
        connection.query_row("SELECT COUNT(*) FROM temp.scan_changes WHERE kind <= 3",
                             [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
    // Stays empty when the count or the read fails or there are too many rows. That means the
    // changes are unknown, unlike an empty LibraryChanges, which means nothing was written.
    std::optional<LibraryChanges> out;
    if (!count) {
        KLOG_WARN(kScannerLogTarget, "Failed to read the scan's changes: {}", count.error().text());
    } else if (*count <= kMostRecordedChanges) {
        if (auto changes = read_changes(connection); !changes) {
            KLOG_WARN(kScannerLogTarget, "Failed to read the scan's changes: {}",
                      changes.error().text());
        } else {
            out = std::move(*changes);
        }
    }
    // Runs whatever happened above, since the triggers would otherwise go on adding rows for later
    // writes of this connection.
    if (auto stopped = connection.execute_batch(kStopSql); !stopped) {
        KLOG_WARN(kScannerLogTarget, "Failed to stop recording the scan's changes: {}",
                  stopped.error().text());
    }
    return out;
}

}  // namespace kestu::library
