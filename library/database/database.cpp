#include "library/database/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {
namespace {

namespace sqlite = base::sqlite;

constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -64000;"
    // Debian's SQLite leaves foreign keys off; the schema's cascades and checks need them.
    "PRAGMA foreign_keys = ON;";

// The script up to the column list of `tracks`, which kTrackColumns gives.
constexpr std::string_view kSchemaBeforeTracks = R"sql(
CREATE TABLE IF NOT EXISTS libraries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    paths TEXT NOT NULL,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);

CREATE TABLE IF NOT EXISTS artists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    sort_name TEXT,
    image_path TEXT
);
CREATE INDEX IF NOT EXISTS idx_artists_name ON artists(name);
CREATE INDEX IF NOT EXISTS idx_artists_sort_name ON artists(sort_name);

CREATE TABLE IF NOT EXISTS albums (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    artist_id INTEGER REFERENCES artists(id),
    year INTEGER,
    genre TEXT,
    artwork_path TEXT,
    UNIQUE(title, artist_id)
);
CREATE INDEX IF NOT EXISTS idx_albums_title ON albums(title);
CREATE INDEX IF NOT EXISTS idx_albums_artist ON albums(artist_id);
CREATE INDEX IF NOT EXISTS idx_albums_year ON albums(year);

CREATE TABLE IF NOT EXISTS tracks (
)sql";

// The end of the tracks table and its unique index on (path, CUE number).
constexpr std::string_view kSchemaTracksEnd = R"sql(
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tracks_path_cue ON tracks(path, COALESCE(cue_track_number, 0));
)sql";

struct TrackIndex {
    std::string_view name;
    std::string_view on;  // the table, its columns and any condition
};

// The indexes of `tracks` that only speed up look-ups. A first load into an empty table leaves
// them out and has the schema build them once at its end: kept up row by row, they cost more
// than the rows themselves. The unique (path, CUE number) index stays, as the upsert's conflict
// target.
constexpr std::array<TrackIndex, 14> kTrackLookupIndexes{{
    {"idx_tracks_path", "tracks(path)"},
    // The few paths not written in their normal form ("//", "/./", a trailing "/" or "/."): a
    // scan of one folder finds those that may lie below it without reading every path.
    {"idx_tracks_irregular_path",
     "tracks(path) WHERE instr(path, '//') > 0\n"
     "    OR instr(path, '/./') > 0 OR substr(path, -2) = '/.' OR substr(path, -1) = '/'"},
    // By title, with the artist and album: the track search reads its three columns here, in
    // the order it answers, and only the rows it answers from the table.
    {"idx_tracks_title_artist_album", "tracks(title, artist, album)"},
    {"idx_tracks_artist", "tracks(artist)"},
    {"idx_tracks_album", "tracks(album)"},
    // By album, with the path: the album merge's first path of each album is one look-up here.
    {"idx_tracks_album_id_path", "tracks(album_id, path)"},
    {"idx_tracks_artist_id", "tracks(artist_id)"},
    {"idx_tracks_library", "tracks(library_id)"},
    {"idx_tracks_genre", "tracks(genre)"},
    {"idx_tracks_year", "tracks(year)"},
    {"idx_tracks_rating", "tracks(rating)"},
    {"idx_tracks_added_at", "tracks(added_at)"},
    {"idx_tracks_play_count", "tracks(play_count)"},
    {"idx_tracks_last_played", "tracks(last_played)"},
}};

// From the playlists to the end.
constexpr std::string_view kSchemaAfterTracks = R"sql(
CREATE TABLE IF NOT EXISTS playlists (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    is_smart INTEGER NOT NULL DEFAULT 0,
    smart_rules TEXT,
    created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))
);

CREATE TABLE IF NOT EXISTS playlist_tracks (
    playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
    track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    added_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (playlist_id, track_id)
);
CREATE INDEX IF NOT EXISTS idx_playlist_tracks_playlist ON playlist_tracks(playlist_id);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Tables and indexes in creation order, each made only when missing.
const std::string& schema() {
    static const std::string script = [] {
        std::string text = std::string(kSchemaBeforeTracks) + columns::definitions(kTrackColumns) +
                           std::string(kSchemaTracksEnd);
        // Indexes that wider ones above replace (by title alone, by album alone).
        text += "DROP INDEX IF EXISTS idx_tracks_title;\n"
                "DROP INDEX IF EXISTS idx_tracks_album_id;\n";
        for (const TrackIndex& index : kTrackLookupIndexes) {
            text += fmt::format("CREATE INDEX IF NOT EXISTS {} ON {};\n", index.name, index.on);
        }
        return text + std::string(kSchemaAfterTracks);
    }();
    return script;
}

constexpr std::string_view kDefaultLibrary =
    "INSERT OR IGNORE INTO libraries (id, name, paths) VALUES (1, 'Default', '[]')";

DbResult<bool> query_flag(sqlite::Connection& connection, std::string_view sql) {
    return connection.query_row(sql, [](const sqlite::Row& row) { return row.get<bool>(0); });
}

DbResult<std::vector<std::string>> column_names(sqlite::Connection& connection,
                                                std::string_view pragma) {
    return detail::collect<std::string>(
        connection, pragma, detail::mapped_step<std::string>([](const sqlite::Row& row) {
            return row.get<std::string>(1);
        }));
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    for (const std::string& candidate : names) {
        if (candidate == name) {
            return true;
        }
    }
    return false;
}

// Another holder opening the same old file may have added the column a moment ago.
DbResult<void> add_column(sqlite::Connection& connection, std::string_view statement) {
    auto added = connection.execute(statement);
    if (!added) {
        const DatabaseError& error = added.error();
        if (error.kind == sqlite::ErrorKind::sqlite_failure && error.message &&
            error.message->starts_with("duplicate column name")) {
            return {};
        }
        return std::unexpected(added.error());
    }
    return {};
}

// An identifier in double quotes, inner quotes doubled: names read from the file are data.
std::string quote_identifier(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"') {
            quoted.push_back('"');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

// The schema version, PRAGMA user_version. Builds before versions left 0 in every file.
constexpr std::int64_t kSchemaVersion = 1;

DbResult<std::int64_t> query_version(sqlite::Connection& connection) {
    return connection.query_row("PRAGMA user_version",
                                [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
}

DbResult<void> set_version(sqlite::Connection& connection, std::int64_t version) {
    return connection.execute_batch(fmt::format("PRAGMA user_version = {}", version));
}

// Drops one unique index on the track path alone, which refuses the CUE tracks of one file.
// Its look-ups never fail the open: an error skips the step. Answers whether such an index may
// still be there.
DbResult<bool> drop_old_unique_path_index(sqlite::Connection& connection) {
    constexpr std::string_view kOldIndexTest =
        "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='index' AND tbl_name='tracks' AND sql "
        "LIKE '%UNIQUE%path%' AND sql NOT LIKE '%cue_track_number%'";
    auto has_old_index = query_flag(connection, kOldIndexTest);
    if (!has_old_index || !*has_old_index) {
        return !has_old_index;
    }
    KLOG_INFO(kDatabaseLogTarget,
              "Migration: Dropping old unique index on tracks.path to support CUE virtual "
              "tracks");
    auto name = connection.query_row(
        "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='tracks' AND sql LIKE "
        "'%UNIQUE%path%' AND sql NOT LIKE '%cue_track_number%'",
        [](const sqlite::Row& row) { return row.get<std::string>(0); });
    if (!name) {
        return true;
    }
    KESTU_TRY(connection.execute_batch("DROP INDEX IF EXISTS " + quote_identifier(*name)));
    // One per open: a second such index waits for the next.
    auto left = query_flag(connection, kOldIndexTest);
    return !left || *left;
}

// The declared columns that the stored `tracks` lacks, added at its end in declared order: a
// field appended to kTrackColumns reaches every stored library at its next open without a step
// of its own (files stored before schema versions lack the CUE columns, say). ALTER TABLE asks
// that such a column allow NULL or have a default.
DbResult<void> add_missing_track_columns(sqlite::Connection& connection) {
    auto stored = column_names(connection, "PRAGMA table_info(tracks)");
    KESTU_TRY(stored);
    DbResult<void> added;
    bool marked = false;
    columns::all_of(kTrackColumns, [&](const auto& column) {
        if (contains(*stored, column.name)) {
            return true;
        }
        // Before the column is there: the rows stored so far are read again to fill it.
        if (!marked) {
            added = detail::mark_stored_places_for_reading(connection);
            marked = added.has_value();
            if (!marked) {
                return false;
            }
        }
        KLOG_INFO(kDatabaseLogTarget, "Migration: Adding {} column to tracks table", column.name);
        added = add_column(connection,
                           fmt::format("ALTER TABLE tracks ADD COLUMN {} {}", column.name,
                                       column.sql));
        return added.has_value();
    });
    return added;
}

// Files stored before schema versions: any of them may have a unique index on the path alone
// and lack the artist image column. Each part tests for what it changes, so an open that failed
// part-way is finished by the next. Answers whether the file now has the version 1 layout.
DbResult<bool> upgrade_unversioned(sqlite::Connection& connection) {
    auto old_index_left = drop_old_unique_path_index(connection);
    KESTU_TRY(old_index_left);

    auto has_artists = query_flag(
        connection, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='artists'");
    KESTU_TRY(has_artists);
    if (*has_artists) {
        auto artist_columns = column_names(connection, "PRAGMA table_info(artists)");
        KESTU_TRY(artist_columns);
        if (!contains(*artist_columns, "image_path")) {
            KLOG_INFO(kDatabaseLogTarget, "Migration: Adding image_path column to artists table");
            KESTU_TRY(add_column(connection, "ALTER TABLE artists ADD COLUMN image_path TEXT"));
        }
    }
    // Without an artists table the script makes it whole.
    return !*old_index_left;
}

// The steps from one version to the next, in order. A step answers false when it has to be
// finished by a later open; the version is raised only past finished steps. A column added to
// `tracks` needs none: see add_missing_track_columns.
struct UpgradeStep {
    std::int64_t version;  // the version the file has after it
    DbResult<bool> (*run)(sqlite::Connection&);
};
constexpr std::array<UpgradeStep, 1> kUpgradeSteps{{
    {1, upgrade_unversioned},
}};
static_assert(kUpgradeSteps.back().version == kSchemaVersion);

// Creates the missing folders above the database 0700 and a missing database file 0600, so
// that the library (and the API keys among its settings) is readable by its owner only. SQLite
// gives the -wal and -shm files the mode of the database file.
void create_private_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || ec) {
        return;
    }
    std::vector<std::filesystem::path> missing;
    for (auto folder = path.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        if (std::filesystem::exists(folder, ec) || ec) {
            break;
        }
        missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return;  // SQLite's own open reports the failure
        }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);  // the umask may have taken bits away, never added them
        ::close(fd);
    }
}

}  // namespace

DbResult<Database> Database::open(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (!base::is_valid_utf8(bytes)) {
        return std::unexpected(DatabaseError{.kind = sqlite::ErrorKind::invalid_path,
                                             .name = base::utf8_lossy(bytes),
                                             .call = "open"});
    }
    if (const auto nul = bytes.find('\0'); nul != std::string::npos) {
        return std::unexpected(DatabaseError{.kind = sqlite::ErrorKind::nul_in_data,
                                             .index = static_cast<std::int64_t>(nul),
                                             .call = "open"});
    }
    create_private_file(path);
    auto connection = sqlite::Connection::open(path);
    KESTU_TRY(connection);
    const std::string file = connection->file_name();
    auto database = set_up(path, std::move(*connection));
    // Damage met later, by any statement, names the file and how to start afresh.
    if (database && !file.empty()) {
        sqlite::explain_damage(file, damaged_library_text(path));
    }
    return database;
}

std::string damaged_library_text(const std::filesystem::path& db_path) {
    // The log files hold committed changes not yet in the file: moved without them, or beside
    // another file's, those changes are lost.
    return fmt::format("The library file {0} is damaged. Nothing has been deleted. To start afresh "
                       "with an empty library, quit Kestu and move {0} aside together with "
                       "{0}-wal and {0}-shm, those of them that exist (for example, rename them "
                       "to {0}.damaged, {0}.damaged-wal and {0}.damaged-shm), then start Kestu "
                       "again; your music files are not touched.",
                       path_text(db_path));
}

DbResult<Database> Database::open_in_memory() {
    auto connection = sqlite::Connection::open_in_memory();
    KESTU_TRY(connection);
    return set_up(std::nullopt, std::move(*connection));
}

DbResult<Database> Database::set_up(std::optional<std::filesystem::path> path,
                                    sqlite::Connection connection) {
    // On any failure `connection` goes out of scope here and is closed.
    KESTU_TRY(connection.busy_timeout(std::chrono::milliseconds(5000)));
    KESTU_TRY(connection.execute_batch(kPragmas));
    KESTU_TRY(detail::add_contains_function(connection));
    Database database(std::move(path), std::move(connection));
    KESTU_TRY(database.upgrade());
    // A new file gets its schema in one transaction: statement by statement, each table, index
    // and trigger would be a commit of its own.
    auto is_new = query_flag(database.connection_, "SELECT COUNT(*) = 0 FROM sqlite_master");
    KESTU_TRY(is_new);
    const auto make_schema = [&database, new_file = *is_new]() -> DbResult<void> {
        KESTU_TRY(database.connection_.execute_batch(schema()));
        if (new_file) {
            KESTU_TRY(set_version(database.connection_, kSchemaVersion));
        }
        return database.connection_.execute_batch(kDefaultLibrary);
    };
    KESTU_TRY(*is_new ? sqlite::transaction(database.connection_, make_schema,
                                            sqlite::TransactionKind::immediate)
                      : make_schema());
    return database;
}

DbResult<void> Database::upgrade() {
    auto has_tracks = query_flag(
        connection_, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='tracks'");
    KESTU_TRY(has_tracks);
    if (!*has_tracks) {
        return {};  // new or empty: the schema script makes the current layout
    }
    // Before the steps and the schema script, whose indexes name the CUE columns.
    KESTU_TRY(add_missing_track_columns(connection_));
    auto version = query_version(connection_);
    KESTU_TRY(version);
    for (const UpgradeStep& step : kUpgradeSteps) {
        if (*version >= step.version) {
            continue;
        }
        auto finished = step.run(connection_);
        KESTU_TRY(finished);
        if (!*finished) {
            return {};  // the next open goes on from here
        }
        KESTU_TRY(set_version(connection_, step.version));
        *version = step.version;
    }
    return {};
}

DbResult<void> Database::drop_track_lookup_indexes() {
    for (const TrackIndex& index : kTrackLookupIndexes) {
        KESTU_TRY(
            connection_.execute_batch(fmt::format("DROP INDEX IF EXISTS main.{}", index.name)));
    }
    return {};
}

DbResult<void> Database::complete_schema() {
    return connection_.execute_batch(schema());
}

base::sqlite::Connection& detail::connection_of(Database& db) {
    return db.connection_;
}

DbResult<std::int64_t> Database::execute_sql(std::string_view sql) {
    return connection_.execute(sql);
}

DbResult<std::int64_t> Database::execute_with_params(std::string_view sql,
                                                     std::span<const SqlParam> params) {
    auto statement = connection_.prepare(sql);
    KESTU_TRY(statement);
    KESTU_TRY(statement->bind_list(params));
    return statement->run();
}

DbResult<void> Database::execute_batch(std::string_view sql) {
    return connection_.execute_batch(sql);
}

DbResult<std::vector<std::string>> Database::query_texts(std::string_view sql,
                                                         std::span<const SqlParam> params) {
    auto statement = connection_.prepare(sql);
    KESTU_TRY(statement);
    KESTU_TRY(statement->bind_list(params));
    std::vector<std::string> texts;
    for (;;) {
        auto step = statement->step();
        if (!step || *step == sqlite::Step::done) {
            return texts;
        }
        if (auto text = statement->row().get<std::string>(0)) {
            texts.push_back(std::move(*text));
        }
    }
}

}  // namespace kestu::library
