#include "library/scanner/post_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "database/fixture_library.hpp"

namespace kestu::library {
namespace {

using testing::must;

class PostScan : public ::testing::Test {
  protected:
    testing::TempDir dir;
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

// The index's update runs beside the rest, each on a connection of its own (a second one for the
// rest, or the scan's for the index): what is stored, answered and written is what the library's
// own reads give.
TEST_F(PostScan, StepsBesideTheIndexGiveWhatTheLibraryHolds) {
    for (const bool on_the_scans : {false, true}) {
        SCOPED_TRACE(on_the_scans ? "the index on the scan's connection" : "a second connection");
        testing::TempDir other;
        Database library = testing::open_database(other.path() / "library.db");
        const testing::FixtureLibrary built = testing::build_fixture_library(library);
        std::shared_ptr<SearchIndex> own_index = open_index(other.path() / "search_index");
        Database scans = testing::open_database(other.path() / "library.db");
        const WithDatabase on_library = [&](const std::function<void(Database&)>& work) {
            work(library);
        };

        const PostScanRefresh refreshed = refresh_after_scan(
            on_library, own_index.get(), true, std::nullopt, on_the_scans ? &scans : nullptr);

        const auto tree = must(library.get_folder_tree(), "tree");
        const auto albums = must(library.get_albums(), "albums");
        const auto artists = must(library.get_artists(), "artists");
        EXPECT_EQ(refreshed.folder_tree_text, to_json_text(tree));
        EXPECT_EQ(refreshed.folder_tree, tree);
        EXPECT_EQ(refreshed.caches.albums, albums);
        EXPECT_EQ(refreshed.caches.artists, artists);
        EXPECT_EQ(must(library.get_setting("folder_tree_cache"), "tree"), to_json_text(tree));
        EXPECT_EQ(must(library.get_setting("album_cache"), "albums"), to_json_text(albums));
        EXPECT_EQ(must(library.get_setting("artist_cache"), "artists"), to_json_text(artists));
        // "Smart Rock" had never been filled: the refresh gave it the rock tracks.
        EXPECT_FALSE(
            must(library.get_playlist_tracks(built.playlist("Smart Rock")), "smart").empty());
        auto found = own_index->search_tracks("dusk", 100);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(found->size(), 1U);
    }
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

}  // namespace
}  // namespace kestu::library
