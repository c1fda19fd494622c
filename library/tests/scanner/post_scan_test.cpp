#include "library/scanner/post_scan.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "database/fixture_library.hpp"

namespace kestu::library {
namespace {

using namespace testing;

class PostScan : public ::testing::Test {
  protected:
    testing::TempFolder dir;
    Database db = testing::open_database(dir.path() / "library.db");
    testing::FixtureLibrary fixture = testing::build_fixture_library(db);
    std::shared_ptr<SearchIndex> index = open_index(dir.path() / "search_index");
    WithDatabase with_db = [this](const std::function<void(Database&)>& work) { work(db); };

    static std::shared_ptr<SearchIndex> open_index(const std::filesystem::path& folder) {
        auto opened = SearchIndex::open_or_create(folder);
        EXPECT_TRUE(opened) << opened.error().text();
        return opened ? *opened : nullptr;
    }

    std::size_t tracks_found(std::string_view text) {
        auto found = index->search_tracks(text, 100);
        EXPECT_TRUE(found) << found.error().text();
        return found ? found->size() : 0;
    }
};

TEST_F(PostScan, BringsTheIndexTheTreeAndTheCachesUpToDate) {
    const PostScanRefresh first = refresh_after_scan(with_db, index.get(), true);
    ASSERT_TRUE(first.folder_tree_text);
    EXPECT_EQ(must(db.get_setting("folder_tree_cache"), "tree"), first.folder_tree_text);
    EXPECT_TRUE(first.folder_tree);
    EXPECT_TRUE(first.caches.albums);
    EXPECT_TRUE(first.caches.artists);
    EXPECT_EQ(tracks_found("dusk"), 1U);

    // Nothing new: the stored texts stand and there is nothing to take over.
    const PostScanRefresh again = refresh_after_scan(with_db, index.get(), true);
    EXPECT_EQ(again.folder_tree_text, first.folder_tree_text);
    EXPECT_FALSE(again.folder_tree);
    EXPECT_FALSE(again.caches.albums);
    EXPECT_FALSE(again.caches.artists);

    // A scan that changed nothing answers the stored tree and rebuilds nothing.
    must(db.set_setting("folder_tree_cache", "[]"), "tree");
    const PostScanRefresh unchanged = refresh_after_scan(with_db, index.get(), false);
    EXPECT_EQ(unchanged.folder_tree_text, "[]");
    EXPECT_FALSE(unchanged.folder_tree);
}

// With the scan's connection the index's update reads on it while the rest runs beside it:
// what is stored, answered and written is what the library's own reads give.
TEST_F(PostScan, StepsBesideTheIndexGiveWhatTheLibraryHolds) {
    Database scans = testing::open_database(dir.path() / "library.db");
    const PostScanRefresh refreshed =
        refresh_after_scan(with_db, index.get(), true, std::nullopt, &scans);

    const auto tree = must(db.get_folder_tree(), "tree");
    const auto albums = must(db.get_albums(), "albums");
    const auto artists = must(db.get_artists(), "artists");
    EXPECT_EQ(refreshed.folder_tree_text, to_json_text(tree));
    EXPECT_EQ(refreshed.folder_tree, tree);
    EXPECT_EQ(refreshed.caches.albums, albums);
    EXPECT_EQ(refreshed.caches.artists, artists);
    EXPECT_EQ(must(db.get_setting("folder_tree_cache"), "tree"), to_json_text(tree));
    EXPECT_EQ(must(db.get_setting("album_cache"), "albums"), to_json_text(albums));
    EXPECT_EQ(must(db.get_setting("artist_cache"), "artists"), to_json_text(artists));
    // "Smart Rock" had never been filled: the refresh gave it the rock tracks.
    EXPECT_FALSE(must(db.get_playlist_tracks(fixture.playlist("Smart Rock")), "smart").empty());
    EXPECT_EQ(tracks_found("dusk"), 1U);

    // What the scan's connection cannot read leaves the index as it was.
    must(db.execute_sql("ALTER TABLE tracks RENAME TO tracks_elsewhere"), "hide the tracks");
    const PostScanRefresh unreadable =
        refresh_after_scan(with_db, index.get(), true, std::nullopt, &scans);
    EXPECT_EQ(tracks_found("dusk"), 1U);
    EXPECT_FALSE(unreadable.folder_tree_text);
}

TEST_F(PostScan, WhatCannotBeReadLeavesWhatWasBuiltFromIt) {
    const PostScanRefresh first = refresh_after_scan(with_db, index.get(), true);
    ASSERT_EQ(tracks_found("dusk"), 1U);
    // Every read of the tracks now fails.
    must(db.execute_sql("ALTER TABLE tracks RENAME TO tracks_elsewhere"), "hide the tracks");
    ASSERT_FALSE(db.get_tracks(std::nullopt));
    ASSERT_FALSE(db.get_folder_tree());

    const PostScanRefresh refreshed = refresh_after_scan(with_db, index.get(), true);
    // Not rebuilt from empty lists: the index finds what it found, the stored tree stands and
    // no tree is sent.
    EXPECT_EQ(tracks_found("dusk"), 1U);
    EXPECT_FALSE(refreshed.folder_tree_text);
    EXPECT_FALSE(refreshed.folder_tree);
    EXPECT_EQ(must(db.get_setting("folder_tree_cache"), "tree"), first.folder_tree_text);
}

// A scan on a full disk stores its tracks, but what finds them cannot be saved: the refresh
// answers what failed, so the scan does not report a plain success. (A trigger that refuses the
// writes of the settings stands in for the full disk.)
TEST_F(PostScan, WhatCannotBeSavedIsAnswered) {
    EXPECT_EQ(refresh_after_scan(with_db, index.get(), true).failure, std::nullopt);
    must(db.upsert_track(
             testing::make_track("/music/new/Fresh.flac", "Fresh", fixture.music_library)),
         "a track the caches do not hold yet");
    for (const char* when : {"INSERT", "UPDATE"}) {
        must(db.execute_sql(fmt::format("CREATE TEMP TRIGGER full_{0} BEFORE {0} ON settings "
                                        "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END",
                                        when)),
             "full");
    }
    const PostScanRefresh refreshed = refresh_after_scan(with_db, index.get(), true);
    // Only the tree's text changed (the track has no album or artist).
    EXPECT_EQ(refreshed.failure, "Failed to save folder_tree_cache: database or disk is full");
    EXPECT_EQ(tracks_found("fresh"), 1U);  // the index, a file of its own, was saved
}

}  // namespace
}  // namespace kestu::library
