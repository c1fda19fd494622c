/*
 * Checks how libraries are listed, found and created for a folder, and how playlists are listed,
 * filled and named. The tests start from the shared fixture or an empty in-memory database, call
 * one method and compare its answer with what plain SQL reads from the tables. Several of them
 * watch updated_at, since whether a call touches its row is part of the behaviour. Failing calls
 * are checked for their error and, for playlists, for leaving the entries as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "fixture_library.hpp"
#include "library/database/database.hpp"
#include "library/tests/matchers.hpp"

namespace kestu::library {
namespace {

using namespace testing;

TEST(LibrariesTest, ListedByName) {
    auto db = must(Database::open_in_memory(), "open");
    auto f = testing::build_fixture_library(db);
    const auto libraries = must(db.get_libraries(), "libraries");
    ASSERT_EQ(libraries.size(), 3U);
    EXPECT_EQ(libraries[0].name, "Default");
    EXPECT_EQ(libraries[1].id, f.music_library);
    EXPECT_THAT(libraries[1].paths, ElementsAre("/music"));
    EXPECT_EQ(libraries[2].name, "Podcasts");

    EXPECT_EQ(must(db.find_library_id_by_name("Music"), "find"), f.music_library);
    // Names compare with case, and a name that is not there is a no_rows error, not an empty
    // answer.
    auto missing = db.find_library_id_by_name("music");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, base::sqlite::ErrorKind::no_rows);
}

TEST(LibrariesTest, FolderScanFindsOrMakesItsLibrary) {
    struct Case {
        const char* name;
        const char* folder;
        const char* expected_library;  // name of the library answered
        const char* expected_paths;    // its paths afterwards
        std::int64_t library_count;
    };
    // A folder is looked up among the libraries' paths first, ignoring a trailing separator and
    // leaving the stored spelling alone. Failing that, a library of the same name takes the folder
    // in, and otherwise a new one is made. The fixture has three libraries, so a count of 4 means
    // that one was created.
    const std::vector<Case> cases = {
        {"listed without separator, given with one", "/music/", "Music", R"(["/music"])", 3},
        {"listed with separator, given without", "/podcasts", "Podcasts", R"(["/podcasts/"])", 3},
        // Matching by name adds the folder to the library's folders, keeping the old ones.
        {"named like the folder", "Podcasts", "Podcasts", R"(["/podcasts/","Podcasts"])", 3},
        {"new folder", "/audiobooks", "/audiobooks", R"(["/audiobooks"])", 4},
        {"case differs", "/Music", "/Music", R"(["/Music"])", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = must(Database::open_in_memory(), "open");
        testing::build_fixture_library(db);
        const std::int64_t id =
            must(db.get_or_create_library_for_folder(c.folder, c.folder), "file");
        EXPECT_THAT(testing::texts(db, "SELECT name || ' ' || paths FROM libraries WHERE id = " +
                                           std::to_string(id)),
                    ElementsAre(std::string(c.expected_library) + " " + c.expected_paths));
        EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM libraries"), c.library_count);
        if (c.library_count == 3) {
            // Touched: the fixture wrote updated_at 1000.
            EXPECT_GT(testing::number(
                          db, "SELECT updated_at FROM libraries WHERE id = " + std::to_string(id)),
                      1000);
        }
    }
}

// Filing the folder under library 1 instead would mix its tracks into the default library.
TEST(LibrariesTest, AFolderThatCannotBeFiledIsAnError) {
    auto db = must(Database::open_in_memory(), "open");
    // The paths column reads leniently, so break the table instead.
    must(db.execute_sql("DROP TABLE libraries"), "drop");
    // The database's own message must reach the caller; an id answered here would look like a
    // successful filing.
    auto filed = db.get_or_create_library_for_folder("/x", "/x");
    ASSERT_FALSE(filed);
    EXPECT_THAT(filed.error().text(), HasSubstr("no such table: libraries"));
}

TEST(LibrariesTest, NamedLibraryIsCreatedOnce) {
    auto db = must(Database::open_in_memory(), "open");
    const std::int64_t first = must(db.get_or_create_named_library("Individual Files"), "first");
    EXPECT_EQ(must(db.get_or_create_named_library("Individual Files"), "again"), first);
    EXPECT_THAT(testing::texts(db, "SELECT paths FROM libraries WHERE name = 'Individual Files'"),
                ElementsAre("[]"));
}

TEST(PlaylistsTest, ListedByNameWithCountsAndDurations) {
    auto db = must(Database::open_in_memory(), "open");
    auto f = testing::build_fixture_library(db);
    // The smart playlist gets one stored entry. Its expected count of 1 below shows that the
    // listing counts the rows of playlist_tracks and does not evaluate smart_rules.
    must(
        db.execute("INSERT INTO playlist_tracks (playlist_id, track_id, position) VALUES (?, ?, 0)",
                   f.playlist("Smart Rock"), f.track("Noon")),
        "smart row");
    const auto playlists = must(db.get_playlists(), "playlists");
    ASSERT_EQ(playlists.size(), 3U);
    EXPECT_EQ(playlists[0].name, "Empty");
    // A playlist without entries is still listed, with zeros for its sums.
    EXPECT_EQ(playlists[0].track_count, 0U);
    EXPECT_EQ(playlists[0].duration, core::Duration::zero());
    EXPECT_FALSE(playlists[0].description);
    EXPECT_EQ(playlists[1].name, "Road Trip");
    EXPECT_EQ(playlists[1].description, "For the car");
    EXPECT_EQ(playlists[1].track_count, 3U);
    // Dusk 202 s, Episode 1 210 s, Dawn 200 s.
    EXPECT_EQ(playlists[1].duration, core::Duration::from_secs(612));
    EXPECT_TRUE(playlists[2].is_smart);
    EXPECT_EQ(playlists[2].track_count, 1U);
    EXPECT_TRUE(playlists[2].smart_rules);
}

TEST(PlaylistsTest, AppendingKeepsOrderAndLeavesGaps) {
    auto db = must(Database::open_in_memory(), "open");
    auto f = testing::build_fixture_library(db);
    const std::int64_t empty = f.playlist("Empty");
    auto positions = [&] {
        return testing::texts(db,
                              "SELECT track_id || '@' || position FROM playlist_tracks WHERE "
                              "playlist_id = " +
                                  std::to_string(empty) + " ORDER BY position");
    };
    auto at = [](std::int64_t id, int position) {
        return std::to_string(id) + "@" + std::to_string(position);
    };
    // Any real time is greater than 5, so a later value above 5 proves a touch and exactly 5
    // proves there was none.
    auto set_updated = [&] {
        must(db.execute("UPDATE playlists SET updated_at = 5 WHERE id = ?", empty), "reset");
    };
    auto updated = [&] {
        return testing::number(
            db, "SELECT updated_at FROM playlists WHERE id = " + std::to_string(empty));
    };

    const std::int64_t a = f.track("Dawn");
    const std::int64_t b = f.track("Noon");
    const std::int64_t batch[] = {a, a, b};
    // The second `a` is skipped but still uses up its position: `a` gets 0, the repeat passes over
    // 1, and `b` gets 2. The answer counts the rows really added, hence 2 for a list of three.
    EXPECT_EQ(must(db.add_tracks_to_playlist(empty, batch), "batch"), 2U);
    EXPECT_THAT(positions(), ElementsAre(at(a, 0), at(b, 2)));

    set_updated();
    EXPECT_EQ(must(db.add_tracks_to_playlist(empty, batch), "again"), 0U);
    EXPECT_EQ(updated(), 5);  // nothing added, not touched
    EXPECT_EQ(must(db.add_tracks_to_playlist(empty, {}), "none"), 0U);

    // The single call differs from the batch here: it adds no second row for a track already
    // present, yet updates the playlist's time.
    must(db.add_track_to_playlist(empty, a), "single duplicate");
    EXPECT_GT(updated(), 5);  // touched even so
    // The next position is one above the highest stored one, 2 + 1. The duplicates tried in
    // between leave no further gap.
    must(db.add_track_to_playlist(empty, f.track("Dusk")), "single");
    EXPECT_THAT(positions(), ElementsAre(at(a, 0), at(b, 2), at(f.track("Dusk"), 3)));

    // A missing track fails the whole call: none of the list is added, and no touch.
    set_updated();
    // The unknown id stands in the middle on purpose: "Single" before it would be accepted by
    // itself, so its absence afterwards shows that the call undoes its earlier inserts.
    const std::int64_t broken[] = {f.track("Single"), 424242, f.track("Untitled")};
    auto failed = db.add_tracks_to_playlist(empty, broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(positions().size(), 3U);
    EXPECT_EQ(updated(), 5);
}

TEST(PlaylistsTest, CreateAndUniqueNames) {
    auto db = must(Database::open_in_memory(), "open");
    const std::int64_t id = must(db.create_playlist("Mix", std::nullopt), "create");
    EXPECT_EQ(id, db.last_insert_rowid());
    // IFNULL tells a missing description from an empty text.
    EXPECT_THAT(testing::texts(db, "SELECT IFNULL(description, 'null') FROM playlists"),
                ElementsAre("null"));

    struct Case {
        std::vector<const char*> existing;
        const char* wanted;
        const char* answer;
    };
    // A free name is answered unchanged; otherwise the lowest free number from 2 up is appended.
    // Names compare with case, so "MIX_2" does not occupy "Mix_2", and the gap before "Mix_3" is
    // used. The signs % and _ are plain characters here, not wildcards, and the empty name is free
    // like any other.
    const std::vector<Case> cases = {
        {{"Mix", "Mix_2"}, "Mix", "Mix_3"},
        {{"Mix_2"}, "Mix", "Mix"},
        {{"mix"}, "Mix", "Mix"},
        {{"Mix", "MIX_2", "Mix_3"}, "Mix", "Mix_2"},
        {{"50%", "50%_2"}, "50%", "50%_3"},
        {{"a_b", "aXb"}, "a_b", "a_b_2"},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        // The cases share one database, so names left by the previous case would change the
        // answer.
        must(db.execute_sql("DELETE FROM playlists"), "clear");
        for (const char* name : c.existing) {
            must(db.create_playlist(name, "d"), "existing");
        }
        EXPECT_EQ(must(db.unique_playlist_name(c.wanted), "unique"), c.answer);
    }
}

}  // namespace
}  // namespace kestu::library
