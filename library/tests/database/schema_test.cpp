/*
 * Checks how opening a database file creates, upgrades or refuses it, and which rules the finished
 * tables enforce. The upgrade tests write an older file with raw SQL, start a log capture, open
 * the file through Database and compare the logged migration lines with the tables that result.
 * The capture has to begin after the file is prepared and before the open under test, or it would
 * hold the wrong lines. Further tests use in-memory databases for foreign keys, uniqueness and the
 * parameter checks of the SQL helpers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "fixture_library.hpp"
#include "library/database/database.hpp"
#include "library/tests/matchers.hpp"
#include "sql_probe.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// An older layout with one row of user data. Its tracks table lacks the four CUE columns, its
// artists table lacks image_path, and its unique index covers the path alone, which would refuse a
// second CUE track of the same file. The ids 42, 7 and 3 are not what a fresh table would hand
// out, so a row that was copied under a new id would be noticed.
constexpr std::string_view kOldTracks = R"sql(
CREATE TABLE libraries (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
    paths TEXT NOT NULL, created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));
CREATE TABLE artists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
    sort_name TEXT);
CREATE TABLE albums (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,
    artist_id INTEGER REFERENCES artists(id), year INTEGER, genre TEXT, artwork_path TEXT,
    UNIQUE(title, artist_id));
CREATE TABLE tracks (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL,
    title TEXT NOT NULL, artist TEXT, album TEXT, album_artist TEXT,
    album_id INTEGER REFERENCES albums(id), artist_id INTEGER REFERENCES artists(id),
    track_number INTEGER, disc_number INTEGER, year INTEGER, genre TEXT,
    duration_ms INTEGER NOT NULL, sample_rate INTEGER NOT NULL, bit_depth INTEGER NOT NULL,
    channels INTEGER NOT NULL, bitrate INTEGER, codec TEXT NOT NULL, file_size INTEGER NOT NULL,
    library_id INTEGER NOT NULL REFERENCES libraries(id),
    added_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')), modified_at INTEGER NOT NULL,
    play_count INTEGER NOT NULL DEFAULT 0, last_played INTEGER, rating INTEGER);
CREATE UNIQUE INDEX idx_tracks_path_unique ON tracks(path);
INSERT INTO libraries (id, name, paths) VALUES (1, 'Old Default', '[]');
INSERT INTO artists (id, name, sort_name) VALUES (7, 'Old Artist', 'Artist, Old');
INSERT INTO albums (id, title, artist_id, year) VALUES (3, 'Old Album', 7, 1990);
INSERT INTO tracks (id, path, title, artist, album, album_id, artist_id, duration_ms,
    sample_rate, bit_depth, channels, codec, file_size, library_id, added_at, modified_at,
    play_count, rating)
    VALUES (42, '/old/a.flac', 'Old Song', 'Old Artist', 'Old Album', 3, 7, 123456, 44100, 16, 2,
    'FLAC', 1000, 1, 1500000000, 1500000001, 9, 4);
)sql";

TEST(SchemaTest, NewFileHasEveryTableIndexAndTheDefaultLibrary) {
    TempFolder dir;
    // Starts before the open, since the migration lines are logged while the file is being opened.
    log::testing::Capture capture;
    auto db = testing::open_database(dir.path() / "library.db");

    // The sqlite_ filter hides the sqlite_sequence table that AUTOINCREMENT brings along. Sorting
    // by rowid lists the tables in the order they were created, so that order is part of the
    // check.
    EXPECT_THAT(texts(db,
                      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                      "'sqlite_%' ORDER BY rowid"),
                ElementsAre("libraries", "artists", "albums", "tracks", "playlists",
                            "playlist_tracks", "settings"));
    // Indexes that SQLite makes itself for a UNIQUE constraint have no SQL text, so this condition
    // leaves only those created by a CREATE INDEX statement.
    EXPECT_THAT(
        texts(db,
              "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY "
              "rowid"),
        ElementsAre("idx_artists_name", "idx_artists_sort_name", "idx_albums_title",
                    "idx_albums_artist", "idx_albums_year", "idx_tracks_path_cue",
                    "idx_tracks_path", "idx_tracks_irregular_path", "idx_tracks_title_artist_album",
                    "idx_tracks_artist", "idx_tracks_album", "idx_tracks_album_id_path", "idx_tracks_artist_id", "idx_tracks_library",
                    "idx_tracks_genre", "idx_tracks_year", "idx_tracks_rating",
                    "idx_tracks_added_at", "idx_tracks_play_count", "idx_tracks_last_played",
                    "idx_playlist_tracks_playlist"));
    EXPECT_THAT(texts(db, "SELECT name || ' ' || paths FROM libraries"), ElementsAre("Default []"));
    EXPECT_THAT(texts(db, "PRAGMA journal_mode"), ElementsAre("wal"));
    // The journal mode is kept in the file, but this setting and the three after it belong to the
    // connection, so each open has to apply them again.
    EXPECT_EQ(number(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(number(db, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(number(db, "PRAGMA temp_store"), 2);   // MEMORY
    // A negative cache size is in KiB, not pages: 64000 KiB is 62.5 MiB whatever the page size.
    EXPECT_EQ(number(db, "PRAGMA cache_size"), -64000);
    // A new file gets the current tables straight away, so no upgrade step may report anything.
    EXPECT_THAT(migration_lines(capture), IsEmpty());
    ASSERT_TRUE(db.path());
    EXPECT_EQ(*db.path(), dir.path() / "library.db");
}

TEST(SchemaTest, MissingFoldersAre0700AndTheDatabaseFiles0600) {
    TempFolder dir;
    const auto file = dir.path() / "data" / "kestu" / "library.db";
    auto db = testing::open_database(file);
    must(db.set_setting("artwork_fetch_fanart_key", "secret"), "write");  // makes the -wal file

    // Masking with 0777 drops the file type bits that st_mode also carries, leaving just the
    // permissions to compare.
    auto mode = [](const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    };
    // Neither folder existed before, so both levels are checked: a mode set on the innermost
    // folder alone would not cover its parent.
    EXPECT_EQ(mode(dir.path() / "data"), 0700U);
    EXPECT_EQ(mode(dir.path() / "data" / "kestu"), 0700U);
    EXPECT_EQ(mode(file), 0600U);
    EXPECT_EQ(mode(file.string() + "-wal"), 0600U);
    EXPECT_EQ(mode(file.string() + "-shm"), 0600U);
}

TEST(SchemaTest, ReopeningAnUpToDateFileChangesNothing) {
    TempFolder dir;
    const auto file = dir.path() / "library.db";
    {
        auto db = testing::open_database(file);
        // The new name serves as a marker: if a reopen put the default library in again, the list
        // below would show Default, alone or beside it.
        must(db.execute("UPDATE libraries SET name = 'Renamed' WHERE id = 1"), "rename");
    }
    // Placed after the first open, so only what the second one logs is counted.
    log::testing::Capture capture;
    auto db = testing::open_database(file);
    EXPECT_THAT(texts(db, "SELECT name FROM libraries"), ElementsAre("Renamed"));
    EXPECT_THAT(migration_lines(capture), IsEmpty());
}

// A field declared after a file was stored (here the last one, taken out of a current file)
// reaches that file at its next open, with no step and no new version.
TEST(SchemaTest, ADeclaredColumnAStoredTableLacksIsAddedAtTheNextOpen) {
    TempFolder dir;
    const auto file = dir.path() / "library.db";
    {
        auto db = testing::open_database(file);
        must(db.upsert_track(testing::make_track("/music/a.flac", "Kept", 1)), "track");
    }
    {
        // The raw connection skips the upgrade that Database::open runs, so the column is still
        // gone when the file is next opened.
        auto raw = must(base::sqlite::Connection::open(file), "raw");
        must(raw.execute_batch("ALTER TABLE tracks DROP COLUMN cue_end_ms"), "drop");
    }
    log::testing::Capture capture;
    auto db = testing::open_database(file);
    EXPECT_THAT(migration_lines(capture), ElementsAre(testing::migration_line::cue_end_ms));
    const auto columns = texts(db, "SELECT name FROM pragma_table_info('tracks')");
    ASSERT_FALSE(columns.empty());
    // ALTER TABLE adds a column at the end, and cue_end_ms is the last one declared, so the
    // upgraded table has its columns in the same order as before the drop.
    EXPECT_EQ(columns.back(), "cue_end_ms");
    EXPECT_THAT(texts(db, "SELECT title FROM tracks"), ElementsAre("Kept"));
    auto fresh = testing::open_database(dir.path() / "fresh.db");
    // Compared with a fresh file and not with a fixed number, so the test keeps its meaning when
    // the schema version moves on.
    EXPECT_EQ(number(db, "PRAGMA user_version"), number(fresh, "PRAGMA user_version"));
}

TEST(SchemaTest, OldFileGainsCueColumnsLosesThePathIndexAndKeepsItsRows) {
    TempFolder dir;
    const auto file = dir.path() / "library.db";
    write_raw(file, kOldTracks);

    log::testing::Capture capture;
    auto db = testing::open_database(file);
    EXPECT_THAT(migration_lines(capture), ElementsAreArray(kEveryMigrationLine));

    auto columns = texts(db, "SELECT name FROM pragma_table_info('tracks')");
    // The 25 columns of the old table and the four CUE columns.
    ASSERT_EQ(columns.size(), 29U);
    EXPECT_THAT(std::vector(columns.end() - 4, columns.end()),
                ElementsAre("cue_sheet_path", "cue_track_number", "cue_start_ms", "cue_end_ms"));
    EXPECT_THAT(texts(db, "SELECT name FROM pragma_table_info('artists')"),
                ElementsAre("id", "name", "sort_name", "image_path"));
    // The old index has to go, not just be joined by the new ones: while it stands, a path can
    // have only one row and the tracks of a CUE sheet cannot be stored.
    EXPECT_THAT(texts(db, "SELECT name FROM sqlite_master WHERE name = 'idx_tracks_path_unique'"),
                IsEmpty());
    EXPECT_THAT(texts(db,
                      "SELECT name FROM sqlite_master WHERE name IN ('idx_tracks_path', "
                      "'idx_tracks_path_cue') ORDER BY name"),
                ElementsAre("idx_tracks_path", "idx_tracks_path_cue"));

    // Nothing lost, and the old row maps as a plain track.
    auto tracks = must(db.query_row("SELECT * FROM tracks", Track::from_row), "track");
    EXPECT_EQ(tracks.id, 42);
    EXPECT_EQ(tracks.title, "Old Song");
    EXPECT_EQ(tracks.duration, core::Duration::from_millis(123456));
    EXPECT_EQ(tracks.play_count, 9U);
    EXPECT_EQ(tracks.rating, 4);
    EXPECT_EQ(tracks.added_at, 1500000000);
    EXPECT_FALSE(tracks.cue_track_number);
    // The last field is the added image_path, which is null for a row from before the column; the
    // old sort name stays.
    EXPECT_THAT(testing::artist_rows(db), ElementsAre("Old Artist|Artist, Old|null"));
    EXPECT_THAT(texts(db, "SELECT name FROM libraries"), ElementsAre("Old Default"));
    testing::expect_upgrade_complete(db, file, "/old/a.flac", "Part 1");
}

TEST(SchemaTest, UpgradeTable) {
    // One older file and the exact migration lines, in order, that its first open should log. An
    // empty list means that the open succeeds without any step.
    struct Case {
        const char* name;
        std::string setup;  // after kOldTracks, or on its own when `alone`
        bool alone;
        std::vector<std::string> expected_lines;
    };
    namespace line = testing::migration_line;
    // In the first case two CUE columns and image_path are already there and the old index is
    // gone, so just the two missing columns are reported. In the second, the index is really named
    // odd "name"; x, and a DROP INDEX without quoting would break on it.
    const std::vector<Case> cases = {
        {"only some CUE columns missing",
         "ALTER TABLE tracks ADD COLUMN cue_sheet_path TEXT;"
         "ALTER TABLE tracks ADD COLUMN cue_start_ms INTEGER;"
         "ALTER TABLE artists ADD COLUMN image_path TEXT;"
         "DROP INDEX idx_tracks_path_unique;",
         false,
         {line::cue_track_number, line::cue_end_ms}},
        // A name that needs quoting is dropped all the same.
        {"index name needing quotes",
         "DROP INDEX idx_tracks_path_unique;"
         "CREATE UNIQUE INDEX \"odd \"\"name\"\"; x\" ON tracks(path);",
         false, kEveryMigrationLine},
        // Another holder added the column between our look and our ALTER. (A generated column
        // is left out of table_info, so the ALTER meets "duplicate column name" here too.)
        {"column added meanwhile",
         "ALTER TABLE tracks ADD COLUMN cue_end_ms INTEGER GENERATED ALWAYS AS (NULL) VIRTUAL;",
         false, kEveryMigrationLine},
        // A column-level UNIQUE has an automatic index without SQL: nothing to find or drop.
        {"unique inside the column definition",
         "CREATE TABLE tracks (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE,"
         " title TEXT NOT NULL, artist TEXT, album TEXT, album_artist TEXT, album_id INTEGER,"
         " artist_id INTEGER, track_number INTEGER, disc_number INTEGER, year INTEGER,"
         " genre TEXT, duration_ms INTEGER NOT NULL, sample_rate INTEGER NOT NULL,"
         " bit_depth INTEGER NOT NULL, channels INTEGER NOT NULL, bitrate INTEGER,"
         " codec TEXT NOT NULL, file_size INTEGER NOT NULL, library_id INTEGER NOT NULL,"
         " added_at INTEGER NOT NULL DEFAULT 0, modified_at INTEGER NOT NULL,"
         " play_count INTEGER NOT NULL DEFAULT 0, last_played INTEGER, rating INTEGER,"
         " cue_sheet_path TEXT, cue_track_number INTEGER, cue_start_ms INTEGER,"
         " cue_end_ms INTEGER);",
         true,
         {}},
        // The artist step sits behind the test for the tracks table.
        {"artists without image_path but no tracks table",
         "CREATE TABLE artists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,"
         " sort_name TEXT);",
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder and capture are made anew for each case, so neither a file nor a log line carries
        // over to the next.
        TempFolder dir;
        const auto file = dir.path() / "library.db";
        write_raw(file, c.alone ? c.setup : std::string(kOldTracks) + c.setup);
        log::testing::Capture capture;
        // Opened directly, so that a failure prints its error text next to the case name from the
        // trace.
        auto db = Database::open(file);
        ASSERT_TRUE(db) << db.error().text();
        EXPECT_THAT(migration_lines(capture), ElementsAreArray(c.expected_lines));
    }
}

// Each open drops at most one unique index that covers the path, so a file with two of them needs
// two opens. The second index here also includes the title, which shows that the path need not be
// its only column.
TEST(SchemaTest, TwoOldUniqueIndexesGoOnePerOpen) {
    TempFolder dir;
    const auto file = dir.path() / "library.db";
    write_raw(file,
              std::string(kOldTracks) + "CREATE UNIQUE INDEX idx_second ON tracks(path, title);");
    // Counts over a raw connection, because going through Database::open would itself drop an
    // index and spoil the count.
    auto count_old = [&] {
        auto raw = must(base::sqlite::Connection::open(file), "raw");
        return must(
            raw.query_row("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                          "('idx_tracks_path_unique', 'idx_second')",
                          [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }),
            "count");
    };
    (void)testing::open_database(file);
    // Only the number is checked, not which of the two indexes went first.
    EXPECT_EQ(count_old(), 1);
    (void)testing::open_database(file);
    EXPECT_EQ(count_old(), 0);
}

TEST(SchemaTest, BadPathsFailBeforeAnythingIsOpened) {
    TempFolder dir;
    // The explicit length of 11 keeps the bytes after the NUL; without it the string would end at
    // /tmp/a. Counted from zero, the six characters of /tmp/a fill positions 0 to 5, so the NUL is
    // at 6.
    auto nul = Database::open(std::string("/tmp/a\0b.db", 11));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text(), "nul byte found in provided data at position: 6");

    // The byte E9 alone is not valid UTF-8, so the path is refused, and the message shows U+FFFD
    // in its place.
    const auto bad = dir.path() / "caf\xE9.db";
    auto invalid = Database::open(bad);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), "Invalid path: " + (dir.path() / "caf\uFFFD.db").string());
    // Opening would normally create a missing file, so its absence shows that the path was turned
    // down first.
    EXPECT_FALSE(std::filesystem::exists(bad));
}

TEST(SchemaTest, ForeignKeysCascadeAndRefuse) {
    auto db = must(Database::open_in_memory(), "open");
    // An in-memory database has no file behind it, so path() is empty.
    EXPECT_FALSE(db.path());
    auto f = testing::build_fixture_library(db);

    // Deleting a track removes its playlist entries; deleting a playlist removes its entries.
    must(db.execute("DELETE FROM tracks WHERE id = ?", f.track("Dusk")), "delete track");
    // Two entries outlive the track, and both belong to Road Trip, as deleting that playlist
    // brings the count to 0.
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM playlist_tracks"), 2);
    must(db.execute("DELETE FROM playlists WHERE id = ?", f.playlist("Road Trip")), "delete");
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM playlist_tracks"), 0);

    // A referenced album, artist or library cannot go; a track needs an existing library.
    for (const char* sql :
         {"DELETE FROM albums WHERE title = 'First Light'",
          "DELETE FROM artists WHERE name = 'Alpha Band'", "DELETE FROM libraries WHERE id = 1"}) {
        // Other fixture rows still refer to each of these three, and here the schema refuses the
        // delete instead of cascading as it does for playlist entries.
        auto refused = db.execute_sql(sql);
        ASSERT_FALSE(refused) << sql;
        EXPECT_EQ(refused.error().text(), "FOREIGN KEY constraint failed");
    }
    auto orphan = db.upsert_track(testing::make_track("/x.flac", "X", 999));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
}

TEST(SchemaTest, PathAndCueNumberAreUnique) {
    auto db = must(Database::open_in_memory(), "open");
    // Everything but the CUE number is fixed, so two inserts can differ in that value alone and a
    // refusal must come from the pair of path and number.
    constexpr std::string_view kInsert =
        "INSERT INTO tracks (path, title, duration_ms, sample_rate, bit_depth, channels, codec, "
        "file_size, library_id, modified_at, cue_track_number) VALUES ('/a.flac', 't', 0, 44100, "
        "16, 2, 'FLAC', 0, 1, 0, ?)";
    EXPECT_TRUE(db.execute(kInsert, nullptr));
    // SQLite counts NULLs as distinct in a unique index, so an index on the two bare columns would
    // let this row in. That it is refused, and number 0 after it, shows that NULL and 0 are
    // treated as one value.
    EXPECT_FALSE(db.execute(kInsert, nullptr));          // a second plain row
    EXPECT_FALSE(db.execute(kInsert, std::int64_t{0}));  // CUE number 0 is the plain row
    EXPECT_TRUE(db.execute(kInsert, std::int64_t{1}));
    EXPECT_TRUE(db.execute(kInsert, std::int64_t{2}));
    // NULL artists do not collide in UNIQUE(title, artist_id).
    EXPECT_TRUE(db.execute_sql("INSERT INTO albums (title) VALUES ('Same')"));
    EXPECT_TRUE(db.execute_sql("INSERT INTO albums (title) VALUES ('Same')"));
}

TEST(SchemaTest, ConnectionHelpers) {
    auto db = must(Database::open_in_memory(), "open");
    // execute_sql takes no parameters, so a statement with a placeholder has to fail even though
    // no settings row would match.
    auto refused = db.execute_sql("UPDATE settings SET value = ? WHERE key = 'x'");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "Wrong number of parameters passed to query. Got 0, needed 1");

    // Values are bound in order, k to key and v to value, and the call answers the number of rows
    // changed, here 1.
    const SqlParam params[] = {std::string("k"), std::string("v")};
    EXPECT_EQ(
        must(db.execute_with_params("INSERT INTO settings (key, value) VALUES (?, ?)", params),
             "insert"),
        1);
    // SQLite itself reads an unbound placeholder as NULL, so the helper has to compare the counts
    // to report a missing value as an error.
    const SqlParam too_few[] = {std::string("k")};
    EXPECT_FALSE(
        db.execute_with_params("INSERT INTO settings (key, value) VALUES (?, ?)", too_few));

    // query_texts skips rows that are not text.
    EXPECT_THAT(must(db.query_texts("SELECT 'a' UNION ALL SELECT 5 UNION ALL SELECT 'b'"), "texts"),
                ElementsAre("a", "b"));
}

}  // namespace
}  // namespace kestu::library
