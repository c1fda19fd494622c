// Libraries stored by earlier builds, one script per layout in layouts/: each opens, is brought
// to the current layout and keeps every row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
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

// Loads a script from the source tree, so KESTU_SOURCE_DIR must point at its root when the tests
// run. Both failures throw, which GoogleTest reports as a failed test; returning empty text would
// instead create a file with no tables and hide the real cause.
std::string read_layout(std::string_view name) {
    const char* source = std::getenv("KESTU_SOURCE_DIR");
    if (source == nullptr) {
        throw std::runtime_error("KESTU_SOURCE_DIR is not set");
    }
    std::ifstream in(std::filesystem::path(source) / "library/tests/database/layouts" /
                     (std::string(name) + ".sql"));
    if (!in) {
        throw std::runtime_error("no layout " + std::string(name));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes its own copy to sort. Index names are compared this way because an upgraded file may have
// created its indexes in another order than a new one.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::ranges::sort(names);
    return names;
}

// Takes the names from the declaration the library uses, so the expected list follows when a
// column is added.
std::vector<std::string> declared_track_columns() {
    std::vector<std::string> names;
    columns::for_each(kTrackColumns, [&](const auto& column) { names.emplace_back(column.name); });
    return names;
}

// The rows every layout's script writes, as they read after the upgrade.
Track dawn() {
    return Track{.id = 42,
                 .path = "/music/first/01.flac",
                 .title = "Dawn",
                 .artist = "The Sparrows",
                 .album = "First Light",
                 .album_artist = "The Sparrows",
                 .album_id = 3,
                 .artist_id = 7,
                 .track_number = 1,
                 .disc_number = 1,
                 .year = 1990,
                 .genre = "Folk",
                 .duration = core::Duration::from_millis(123456),
                 .sample_rate = 44100,
                 .bit_depth = 16,
                 .channels = 2,
                 .bitrate = 900,
                 .codec = "FLAC",
                 .file_size = 13000000,
                 .library_id = 1,
                 .added_at = 1500000200,
                 .modified_at = 1500000201,
                 .play_count = 9,
                 .last_played = 1500000300,
                 .rating = 4};
}

// Fields not named here keep Track's defaults. The tests compare whole tracks, so this row also
// checks that values the script leaves out read back as those defaults.
Track loose() {
    return Track{.id = 43,
                 .path = "/music/loose.mp3",
                 .title = "Loose",
                 .duration = core::Duration::from_millis(5000),
                 .sample_rate = 48000,
                 .bit_depth = 0,
                 .channels = 1,
                 .codec = "MP3",
                 .file_size = 80000,
                 .library_id = 1,
                 .added_at = 1500000210,
                 .modified_at = 1500000211};
}

// Builds one track of a CUE sheet; all of them share a single audio file and path. The duration is
// end minus start, so 0 to 60000 gives 60000 ms. Without an end it is 30000 ms, which has to agree
// with what the scripts store for that row.
Track live(std::int64_t id, std::string title, std::uint32_t number, std::uint64_t start,
           std::optional<std::uint64_t> end) {
    return Track{.id = id,
                 .path = "/music/live.flac",
                 .title = std::move(title),
                 .duration = core::Duration::from_millis(end ? *end - start : 30000),
                 .sample_rate = 96000,
                 .bit_depth = 24,
                 .channels = 2,
                 .codec = "FLAC",
                 .file_size = 99000000,
                 .library_id = 1,
                 .added_at = 1500000220,
                 .modified_at = 1500000221,
                 .cue_sheet_path = std::filesystem::path("/music/live.cue"),
                 .cue_track_number = number,
                 .cue_start_ms = start,
                 .cue_end_ms = end};
}

TEST(StoredLayoutsTest, EachEarlierLayoutOpensUpgradedWithItsRows) {
    struct Case {
        const char* layout;
        std::vector<std::string> lines;
        std::vector<Track> tracks;
        const char* artist;  // name|sort name|image path
    };
    // The newer the layout, the fewer steps it logs: all six, then just the artist image column,
    // then none. The last one still has to end at the current version. The oldest case lists no
    // CUE tracks, as its table has no columns for them yet.
    const std::vector<Case> cases = {
        {"before_cue_tracks",
         testing::kEveryMigrationLine,
         {dawn(), loose()},
         "The Sparrows|Sparrows, The|null"},
        {"before_artist_images",
         {testing::migration_line::artist_image_path},
         {dawn(), loose(), live(44, "Live 1", 1, 0, 60000), live(45, "Live 2", 2, 60000, {})},
         "The Sparrows|Sparrows, The|null"},
        {"before_versions",
         {},
         {dawn(), loose(), live(44, "Live 1", 1, 0, 60000), live(45, "Live 2", 2, 60000, {})},
         "The Sparrows|Sparrows, The|/art/sparrows.jpg"},
    };

    // A newly created file serves as the reference for version and indexes, so the test needs no
    // edit when either changes.
    TempFolder fresh_dir;
    auto fresh = testing::open_database(fresh_dir.path() / "library.db");
    // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY constraints have a null sql
    // column; this leaves them out.
    constexpr std::string_view kIndexes =
        "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL";
    const auto current_indexes = sorted(texts(fresh, kIndexes));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        TempFolder dir;
        const auto file = dir.path() / "library.db";
        write_raw(file, read_layout(c.layout));

        // Starts after the raw write and before the open, so it records what this open logs.
        log::testing::Capture capture;
        auto opened = Database::open(file);
        ASSERT_TRUE(opened) << opened.error().text();
        Database& db = *opened;
        EXPECT_THAT(migration_lines(capture), ::testing::ElementsAreArray(c.lines));

        // The layout of a new file: the declared columns in their order, the same indexes.
        EXPECT_EQ(number(db, "PRAGMA user_version"), number(fresh, "PRAGMA user_version"));
        // The order is compared too. ALTER TABLE puts a new column at the end of the table, so an
        // upgraded file can match only if later columns also come last in the declaration.
        EXPECT_EQ(texts(db, "SELECT name FROM pragma_table_info('tracks')"),
                  declared_track_columns());
        EXPECT_THAT(texts(db, "SELECT name FROM pragma_table_info('artists')"),
                    ElementsAre("id", "name", "sort_name", "image_path"));
        EXPECT_EQ(sorted(texts(db, kIndexes)), current_indexes);
        // An index of this name may exist but must not be unique: tracks 44 and 45 have the same
        // path, and a unique index would refuse the second.
        EXPECT_EQ(number(db,
                         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tracks_path' "
                         "AND sql LIKE '%UNIQUE%'"),
                  0);

        // Every row kept.
        auto tracks = must(db.get_tracks(std::nullopt), "tracks");
        // Sorted by id to match the case lists, whatever order get_tracks returns.
        std::ranges::sort(tracks, {}, &Track::id);
        EXPECT_EQ(tracks, c.tracks);
        // Playlist entries point at tracks by id, so the upgrade has to keep the ids and not just
        // the rows. Here the order of the entries counts.
        auto entries = must(db.get_playlist_tracks(5), "entries");
        ASSERT_EQ(entries.size(), 2U);
        EXPECT_EQ(entries[0].id, 42);
        EXPECT_EQ(entries[1].id, 43);
        EXPECT_THAT(texts(db,
                          "SELECT name || '|' || description || '|' || created_at FROM "
                          "playlists"),
                    ElementsAre("Mornings|Early|1500000400"));
        EXPECT_THAT(texts(db, "SELECT name || '|' || paths || '|' || created_at FROM libraries"),
                    ElementsAre("Home|[\"/music\"]|1500000000"));
        EXPECT_THAT(testing::artist_rows(db), ElementsAre(c.artist));
        EXPECT_THAT(texts(db, "SELECT title || '|' || year || '|' || artwork_path FROM albums"),
                    ElementsAre("First Light|1990|/music/first/cover.jpg"));
        EXPECT_EQ(must(db.get_setting("volume"), "setting"), "0.5");
        // Has to come last, because it stores one more track over Dawn's path, which would break
        // the row comparison above.
        testing::expect_upgrade_complete(db, file, "/music/first/01.flac", "Dawn, part 1");
    }
}

// The version is raised only once its step is finished: of two old unique indexes one goes per
// open, and the file stays unversioned until the second has gone.
TEST(StoredLayoutsTest, VersionIsSetWhenTheUpgradeIsComplete) {
    TempFolder dir;
    auto fresh = testing::open_database(dir.path() / "new.db");
    const std::int64_t current = number(fresh, "PRAGMA user_version");
    // If the current version were 0, the check after the first open could not tell an unfinished
    // upgrade from a finished one.
    EXPECT_GT(current, 0);

    const auto file = dir.path() / "library.db";
    // The layout already has one unique index on path, and this adds a second that also covers it.
    // The first open adds the columns and drops one index, leaving the version at 0. The second
    // open finds the other index, logs that single drop, and sets the version.
    write_raw(file, read_layout("before_cue_tracks") +
                        "CREATE UNIQUE INDEX idx_second ON tracks(path, title);");
    {
        // The inner scope ends the first Database before the file is opened again, so the second
        // open starts from what was stored on disk.
        auto db = testing::open_database(file);
        EXPECT_EQ(number(db, "PRAGMA user_version"), 0);
    }
    log::testing::Capture capture;
    auto db = testing::open_database(file);
    EXPECT_THAT(migration_lines(capture), ElementsAre(testing::migration_line::drop_path_index));
    EXPECT_EQ(number(db, "PRAGMA user_version"), current);
}

}  // namespace
}  // namespace kestu::library
