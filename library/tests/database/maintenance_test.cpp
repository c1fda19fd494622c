/*
 * Exercises the calls that remove or merge rows: deleting a library, clearing orphans and
 * consolidating albums. Each test fills a database, from the shared fixture or through add_albums,
 * runs one of these calls and then reads the tables with plain SQL to see what is left. The calls
 * overlap, because deleting a library and consolidating albums also clean up albums and artists
 * that have lost their tracks. The tests therefore check the surviving rows as closely as the
 * removed ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_library.hpp"
#include "library/database/database.hpp"
#include "library/tests/matchers.hpp"

namespace kestu::library {
namespace {

using namespace testing;

TEST(MaintenanceTest, DeletingALibraryTakesItsTracksEntriesAndOrphans) {
    // This database lies on disk because the test later looks at the size of its write-ahead log,
    // which an in-memory database does not have.
    testing::TempFolder dir;
    auto db = testing::open_database(dir.path() / "library.db");
    auto f = testing::build_fixture_library(db);

    EXPECT_TRUE(must(db.delete_library(f.podcast_library), "delete"));
    EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM tracks WHERE title = 'Episode 1'"), 0);
    // Its playlist entry went with it; the playlist and the other entries stay.
    EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM playlist_tracks"), 2);
    EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM playlists"), 3);
    // Zeta Trio still has its album and CUE tracks.
    EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM artists"), 3);

    // With the music gone, only "Single" in the default library is left. It keeps the artist Alpha
    // Band alive but belongs to no album, so the albums table ends up empty.
    EXPECT_TRUE(must(db.delete_library(f.music_library), "delete music"));
    EXPECT_THAT(testing::texts(db, "SELECT title FROM tracks"), ElementsAre("Single"));
    EXPECT_THAT(testing::texts(db, "SELECT title FROM albums"), IsEmpty());
    EXPECT_THAT(testing::texts(db, "SELECT name FROM artists"), ElementsAre("Alpha Band"));
    EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM playlist_tracks"), 0);
    // The checkpoint emptied the log.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "library.db-wal"), 0U);

    // Again: no row, but the clean-up still runs.
    EXPECT_FALSE(must(db.delete_library(f.music_library), "again"));
}

TEST(MaintenanceTest, TheDefaultLibraryAlwaysExists) {
    auto db = must(Database::open_in_memory(), "open");
    auto f = testing::build_fixture_library(db);
    // Name and paths are changed first, so that the reset below can be told from a row that was
    // never touched.
    must(db.execute_sql("UPDATE libraries SET name = 'Mine', paths = '[\"/x\"]' WHERE id = 1"), "");

    EXPECT_TRUE(must(db.delete_library(kDefaultLibraryId), "delete default"));
    EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM tracks WHERE title = 'Single'"), 0);
    // Emptied and back to its first state, so scans falling back to it keep working.
    EXPECT_THAT(testing::texts(db, "SELECT name || ' ' || paths FROM libraries WHERE id = 1"),
                ElementsAre("Default []"));
    EXPECT_TRUE(db.upsert_track(make_track("/elsewhere/x.flac", "X", kDefaultLibraryId)));
    (void)f;
}

TEST(MaintenanceTest, OrphansGoAlbumsFirst) {
    auto db = must(Database::open_in_memory(), "open");
    // Lonely is used only by an album that has no tracks. A single delete_orphans call must clear
    // both: an artist pass that ran first would still find the album pointing at Lonely. Busy has
    // no album, but its track is enough to keep it.
    const std::int64_t lonely = must(db.get_or_create_artist("Lonely"), "artist");
    must(db.get_or_create_album("Empty Album", lonely), "album");
    const std::int64_t busy = must(db.get_or_create_artist("Busy"), "artist");
    Track track = make_track("/m/a.flac", "A", 1);
    track.artist_id = busy;
    must(db.upsert_track(track), "track");

    must(db.delete_orphans(), "orphans");
    EXPECT_THAT(testing::texts(db, "SELECT title FROM albums"), IsEmpty());
    EXPECT_THAT(testing::texts(db, "SELECT name FROM artists"), ElementsAre("Busy"));
}

// Albums of one title, each with its tracks' paths; answers the album ids in order.
struct AlbumSpec {
    std::string artist;
    std::vector<std::string> paths;
    // The flag is separate from the text so that a case can store an empty artwork text, which
    // differs from leaving the column unset.
    bool artwork = false;
    std::string artwork_text = "/cover.jpg";
};

std::vector<std::int64_t> add_albums(Database& db, const std::string& title,
                                     const std::vector<AlbumSpec>& specs) {
    // The ids keep the order of the specs, because the consolidation table names the expected
    // survivor by its index in that list.
    std::vector<std::int64_t> ids;
    for (const AlbumSpec& spec : specs) {
        const std::int64_t artist = must(db.get_or_create_artist(spec.artist), "artist");
        const std::int64_t album = must(db.get_or_create_album(title, artist), "album");
        if (spec.artwork) {
            must(db.execute("UPDATE albums SET artwork_path = ? WHERE id = ?", spec.artwork_text,
                            album),
                 "artwork");
        }
        for (const std::string& path : spec.paths) {
            Track track = make_track(path, path, 1);
            track.album_id = album;
            track.artist_id = artist;
            must(db.upsert_track(track), "track");
        }
        ids.push_back(album);
    }
    return ids;
}

TEST(MaintenanceTest, ConsolidationTable) {
    struct Case {
        const char* name;
        std::vector<AlbumSpec> albums;
        std::uint64_t merged;
        int keeper;  // index into the albums, -1 when they all stay
    };
    // Albums of one title merge when their tracks lie in the same folder. The first one with
    // artwork survives, or the first of the list when none has any. The answer counts the albums
    // merged away, so three in one folder give 2. Folders compare exactly: "/m/x/CD1" and
    // "/m/x/CD2" stay apart although they share a parent.
    const std::vector<Case> cases = {
        {"one folder, two artists", {{"A", {"/m/x/1.flac"}}, {"B", {"/m/x/2.flac"}}}, 1, 0},
        {"only the second has artwork",
         {{"A", {"/m/x/1.flac"}}, {"B", {"/m/x/2.flac"}, true}},
         1,
         1},
        {"both have artwork", {{"A", {"/m/x/1.flac"}, true}, {"B", {"/m/x/2.flac"}, true}}, 1, 0},
        {"empty artwork text counts",
         {{"A", {"/m/x/1.flac"}}, {"B", {"/m/x/2.flac"}, true, ""}},
         1,
         1},
        {"three in one folder",
         {{"A", {"/m/x/1.flac"}}, {"B", {"/m/x/2.flac"}}, {"C", {"/m/x/3.flac"}}},
         2,
         0},
        {"two folders", {{"A", {"/m/x/1.flac"}}, {"B", {"/m/y/2.flac"}}}, 0, -1},
        {"one folder per disc", {{"A", {"/m/x/CD1/1.flac"}}, {"B", {"/m/x/CD2/1.flac"}}}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = must(Database::open_in_memory(), "open");
        const auto ids = add_albums(db, "Same", c.albums);
        EXPECT_EQ(must(db.consolidate_albums(), "consolidate"), c.merged);
        if (c.keeper < 0) {
            EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM albums"),
                      static_cast<std::int64_t>(ids.size()));
            continue;
        }
        const std::int64_t keeper = ids[static_cast<std::size_t>(c.keeper)];
        EXPECT_THAT(testing::texts(db, "SELECT CAST(id AS TEXT) FROM albums"),
                    ElementsAre(std::to_string(keeper)));
        // IS NOT also counts a NULL album_id, which a plain != would skip, so a track that lost
        // its album in the merge would be noticed.
        EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM tracks WHERE album_id IS NOT " +
                                          std::to_string(keeper)),
                  0);
        // The moved tracks keep their own artists, and so those artists stay.
        EXPECT_EQ(testing::number(db, "SELECT COUNT(DISTINCT artist_id) FROM tracks"),
                  static_cast<std::int64_t>(c.albums.size()));
    }
}

TEST(MaintenanceTest, ConsolidationLeavesOtherTitlesAndTracklessAlbums) {
    auto db = must(Database::open_in_memory(), "open");
    add_albums(db, "Case", {{"A", {"/m/x/1.flac"}}});
    add_albums(db, "case", {{"B", {"/m/x/2.flac"}}});
    // An album without tracks shares the title of others but takes no part; the clean-up at
    // the end removes it.
    add_albums(db, "Shared", {{"A", {"/m/s/1.flac"}}, {"B", {"/m/s/2.flac"}}, {"C", {}}});
    // Only the two "Shared" albums with tracks merge, which makes 1; the trackless one disappears
    // without being counted. "Case" and "case" share a folder but stay two albums, because titles
    // compare with case.
    EXPECT_EQ(must(db.consolidate_albums(), "consolidate"), 1U);
    EXPECT_THAT(testing::texts(db, "SELECT title FROM albums ORDER BY title"),
                ElementsAre("Case", "Shared", "case"));

    auto plain = must(Database::open_in_memory(), "open");
    testing::build_fixture_library(plain);
    // The fixture's two "Greatest Hits" lie in different folders.
    EXPECT_EQ(must(plain.consolidate_albums(), "consolidate"), 0U);
    EXPECT_EQ(testing::number(plain, "SELECT COUNT(*) FROM albums"), 4);
}

}  // namespace
}  // namespace kestu::library
