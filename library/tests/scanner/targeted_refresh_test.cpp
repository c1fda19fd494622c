/*
 * Checks that refreshing the search index and the stored album, artist and folder tree caches from
 * a list of recorded changes ends in the same state as refreshing them in full. The main test runs
 * each change on two fresh libraries, refreshes one with the recorded list and one without it, and
 * compares what is left. The order of steps matters: the recorder starts after the first full
 * refresh and before the write, and is collected before the next refresh. Further tests show that
 * an index marked for rebuild overrides the list, and pin down what the recorder collects, also
 * after a rollback or past its limit.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/fixture_library.hpp"
#include "library/scanner/library_changes.hpp"
#include "library/scanner/post_scan.hpp"
#include "search/index_contents.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// Everything a refresh leaves behind: the index's documents, the stored caches and what the
// refresh answered the application.
struct Refreshed {
    std::vector<std::string> documents;
    // An empty optional is kept as a value, so a cache stored on one side and absent on the other
    // counts as a difference.
    std::map<std::string, std::optional<std::string>> stored;
    std::optional<std::string> tree_text;
    // The flags keep only whether the refresh handed a result back; the content is compared
    // through the stored texts.
    bool tree_taken = false;
    bool albums_taken = false;
    bool artists_taken = false;

    bool operator==(const Refreshed&) const = default;
};

using Change = std::function<void(Database&, const testing::FixtureLibrary&)>;

// Track `title` as stored, changed by `adjust` and written back as a scan writes it.
void rewrite_track(Database& db, std::int64_t id, const std::function<void(Track&)>& adjust) {
    // Starting from the stored row means that only what `adjust` touches can differ from what is
    // already there.
    auto track = must(db.get_track_by_id(id), "track");
    // A failed ASSERT returns from this helper only, so the calling test goes on without the
    // write.
    ASSERT_TRUE(track);
    adjust(*track);
    must(db.upsert_track(*track), "upsert");
}

// The fixture library in a folder of its own with its search index, refreshed in full as after
// a first scan.
struct RefreshedFixture {
    // The members are built in this order and destroyed in reverse: the folder comes first, the
    // fixture needs the open database, and both the database and the index are gone before the
    // folder is.
    testing::TempFolder dir;
    Database db = testing::open_database(dir.path() / "library.db");
    testing::FixtureLibrary fixture = testing::build_fixture_library(db);
    std::shared_ptr<SearchIndex> index =
        must(SearchIndex::open_or_create(dir.path() / "search_index"), "search index");
    // Holds `this`, so a copy of the struct would still work on the database of the one it was
    // copied from.
    WithDatabase with_db = [this](const std::function<void(Database&)>& work) { work(db); };

    // The result is dropped: only the index and the stored caches it leaves behind are needed as
    // the starting point.
    RefreshedFixture() { (void)refresh_after_scan(with_db, index.get(), true); }
};

// The fixture library scanned and refreshed in full, then `change` written under a change
// recorder and refreshed: with the recorded changes, or (targeted false) as if they were unknown.
Refreshed refresh_after(const Change& change, bool targeted) {
    // Each call gets its own folder, database and index, so neither way of refreshing sees what
    // the other wrote.
    RefreshedFixture refreshed_fixture;
    // Bound by reference, because `with_db` points back into this object.
    auto& [dir, db, fixture, index, with_db] = refreshed_fixture;

    // Started only now, so the rows written while building the fixture are not among the changes.
    ChangeRecorder recorder(db);
    change(db, fixture);
    // Runs while the recorder still listens, so the rows this clean-up deletes are in the list
    // along with those of `change`.
    must(db.delete_orphans(), "orphans");
    const std::optional<LibraryChanges> changes = recorder.collect();
    EXPECT_TRUE(changes);
    if (targeted && changes) {
        // The targeted update itself must take it (no fall-back to the rebuild inside).
        auto update = read_index_update(db, *changes);
        // The error text is read only when the check fails, which is the one case where `update`
        // holds an error.
        EXPECT_TRUE(update) << update.error().text();
        if (update) {
            // Two things can go wrong here, an error or an answer of false, and both must fail the
            // test.
            auto applied = index->update(*update);
            EXPECT_TRUE(applied && *applied);
        }
    }
    // In the targeted run the index has already taken these changes once, so handing them over
    // again must not show, for instance as doubled documents.
    const PostScanRefresh out =
        refresh_after_scan(with_db, index.get(), true, targeted ? changes : std::nullopt);

    Refreshed refreshed;
    refreshed.documents = testing::stored_documents(dir.path() / "search_index");
    for (const char* key : {"album_cache", "artist_cache", "folder_tree_cache"}) {
        refreshed.stored[key] = must(db.get_setting(key), key);
    }
    refreshed.tree_text = out.folder_tree_text;
    refreshed.tree_taken = out.folder_tree.has_value();
    refreshed.albums_taken = out.caches.albums.has_value();
    refreshed.artists_taken = out.caches.artists.has_value();
    return refreshed;
}

struct Case {
    const char* name;
    // Called twice, each time on a new database, so it looks ids up in the fixture it is given and
    // keeps no state between calls.
    Change change;
};

TEST(TargetedRefresh, EndsWhereAFullRebuildEnds) {
    const Case cases[] = {
        {"nothing written", [](Database&, const testing::FixtureLibrary&) {}},
        {"a track added to an album",
         [](Database& db, const testing::FixtureLibrary& f) {
             // Artist, album and folder exist already, so no row but the track's own is new.
             Track track = testing::make_track("/music/Alpha Band/First Light/03 Eve.flac", "Eve",
                                               f.music_library);
             track.artist = "Alpha Band";
             track.artist_id = f.artist("Alpha Band");
             track.album = "First Light";
             track.album_id = f.album("First Light", "Alpha Band");
             must(db.upsert_track(track), "add");
         }},
        {"a track of a new artist in new folders",
         [](Database& db, const testing::FixtureLibrary& f) {
             // The ids come from the calls below, so the order is artist, then album under that
             // artist, then the track. The orphan clean-up runs after the whole change, when the
             // track already holds on to both.
             Track track = testing::make_track("/music/Omega/Far Out/01 Orbit.flac", "Orbit",
                                               f.music_library);
             track.artist = "Omega";
             track.artist_id = must(db.get_or_create_artist("Omega"), "artist");
             track.album = "Far Out";
             track.album_id = must(db.get_or_create_album("Far Out", *track.artist_id), "album");
             track.genre = "Space";
             must(db.upsert_track(track), "add");
         }},
        {"a track retitled",
         [](Database& db, const testing::FixtureLibrary& f) {
             rewrite_track(db, f.track("Noon"), [](Track& t) { t.title = "High Noon"; });
         }},
        {"a track's genre and length changed",
         [](Database& db, const testing::FixtureLibrary& f) {
             rewrite_track(db, f.track("Hit Two"), [](Track& t) {
                 t.genre = "Synth";
                 t.duration = core::Duration::from_secs(321);
             });
         }},
        {"a track moved to another album",
         [](Database& db, const testing::FixtureLibrary& f) {
             // Title and id of the album move together. Two albums are called Greatest Hits, so
             // the lookup needs the artist as well.
             rewrite_track(db, f.track("Dusk"), [&](Track& t) {
                 t.album = "Greatest Hits";
                 t.album_id = f.album("Greatest Hits", "Alpha Band");
             });
         }},
        {"the last track of a folder removed",
         [](Database& db, const testing::FixtureLibrary&) {
             must(db.delete_track_by_path("/music/misc/untitled.wav"), "remove");
         }},
        {"the only track of an artist removed",
         [](Database& db, const testing::FixtureLibrary&) {
             must(db.delete_track_by_path("/music/beta singer/Greatest Hits/01 Beta Hit.flac"),
                  "remove");
         }},
        {"CUE tracks removed",
         [](Database& db, const testing::FixtureLibrary&) {
             must(db.delete_track_by_path("/music/Zeta Trio/Live Set/live.flac"), "remove");
         }},
        {"an album renamed",
         [](Database& db, const testing::FixtureLibrary& f) {
             // Written straight to the album's row: no track is written, so the recorder has to
             // notice the album by itself.
             must(db.execute("UPDATE albums SET title = 'First Light (Deluxe)' WHERE id = ?",
                             f.album("First Light", "Alpha Band")),
                  "rename");
         }},
        {"an artist renamed",
         [](Database& db, const testing::FixtureLibrary& f) {
             must(db.execute("UPDATE artists SET name = 'Alpha Band & Co' WHERE id = ?",
                             f.artist("Alpha Band")),
                  "rename");
         }},
        {"an artist's sort name changed",
         [](Database& db, const testing::FixtureLibrary& f) {
             // The name stays as it is, so a list ordered by sort name can change its order while
             // its names do not.
             must(db.execute("UPDATE artists SET sort_name = 'Trio' WHERE id = ?",
                             f.artist("Zeta Trio")),
                  "sort name");
         }},
        {"a folder moved",
         [](Database& db, const testing::FixtureLibrary& f) {
             // As a scan sees it: the old paths gone, the same files found under the new folder.
             for (const char* title : {"Hit One", "Hit Two"}) {
                 // Read before the removal, since this copy is what is written back under the new
                 // path.
                 auto track = must(db.get_track_by_id(f.track(title)), "track");
                 ASSERT_TRUE(track);
                 must(db.delete_track_by_path(track->path), "remove");
                 track->path = "/music/Moved/Hits/" + track->path.filename().string();
                 must(db.upsert_track(*track), "add");
             }
         }},
        {"artwork found for an album",
         [](Database& db, const testing::FixtureLibrary& f) {
             must(db.execute("UPDATE albums SET artwork_path = '/art/gh.jpg' WHERE id = ?",
                             f.album("Greatest Hits", "beta singer")),
                  "artwork");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The full refresh supplies the expected values. The tracks' paths lie under a fixed
        // /music and not in the temporary folder, so the texts of the two runs can be compared as
        // they are.
        const Refreshed full = refresh_after(c.change, false);
        const Refreshed targeted = refresh_after(c.change, true);
        EXPECT_EQ(targeted.documents, full.documents);
        EXPECT_EQ(targeted.stored, full.stored);
        EXPECT_EQ(targeted.tree_text, full.tree_text);
        // A result must be handed to the application exactly where the full refresh hands one
        // over, also for a list the change did not reach.
        EXPECT_EQ(targeted.tree_taken, full.tree_taken);
        EXPECT_EQ(targeted.albums_taken, full.albums_taken);
        EXPECT_EQ(targeted.artists_taken, full.artists_taken);
    }
}

TEST(TargetedRefresh, WritesPastTheScansMakeTheNextRefreshAFullOne) {
    RefreshedFixture refreshed_fixture;
    auto& [dir, db, fixture, index, with_db] = refreshed_fixture;
    const auto stored_albums = [&] { return must(db.get_setting("album_cache"), "albums"); };
    const std::optional<std::string> before = stored_albums();

    // An artwork fetch writes on its own connection, past any recorder, and marks the index.
    must(db.execute("UPDATE albums SET artwork_path = '/art/gh.jpg' WHERE id = ?",
                    fixture.album("Greatest Hits", "beta singer")),
         "artwork");
    // The recorder below starts after the artwork was written, so this mark is what tells the
    // refresh about it.
    index->mark_needs_rebuild();

    // A later scan's own change reaches no list; the refresh still takes the fetch's artwork in.
    ChangeRecorder recorder(db);
    rewrite_track(db, fixture.track("Noon"), [](Track& t) { t.title = "High Noon"; });
    const std::optional<LibraryChanges> changes = recorder.collect();
    ASSERT_TRUE(changes);
    // By the list alone the album cache needs no new text, so its change below has to come from
    // the mark.
    EXPECT_FALSE(changes->album_cache);
    const PostScanRefresh out = refresh_after_scan(with_db, index.get(), true, changes);
    EXPECT_TRUE(out.caches.albums);
    EXPECT_NE(stored_albums(), before);
    EXPECT_THAT(stored_albums().value_or(""), ::testing::HasSubstr("/art/gh.jpg"));
    // The refresh must clear the mark, or the next one would be a full one again.
    EXPECT_FALSE(index->needs_rebuild());
}

class Recording : public ::testing::Test {
  protected:
    testing::TempFolder dir;
    Database db = testing::open_database(dir.path() / "library.db");
    testing::FixtureLibrary fixture = testing::build_fixture_library(db);
};

// Each block's recorder is gone before the next one starts, so it sees its own write only. The
// writes themselves stay, and later blocks work on the changed library.
TEST_F(Recording, NamesTheRowsAndTheCachesTheWritesReach) {
    {
        // A row written again with the values it holds is no change.
        ChangeRecorder recorder(db);
        rewrite_track(db, fixture.track("Dawn"), [](Track&) {});
        EXPECT_EQ(recorder.collect(), LibraryChanges{});
    }
    {
        // A new title reaches the track's document only.
        ChangeRecorder recorder(db);
        rewrite_track(db, fixture.track("Dawn"), [](Track& t) { t.title = "Daybreak"; });
        // Members left out keep their defaults, so the comparison also checks that no other row or
        // cache is named. The fixture still knows the track as Dawn, the title it was built with.
        const LibraryChanges retitled{.tracks = {fixture.track("Dawn")}};
        EXPECT_EQ(recorder.collect(), retitled);
    }
    {
        // A renamed artist reaches its albums' documents and both lists.
        ChangeRecorder recorder(db);
        must(db.execute("UPDATE artists SET name = 'Trio Z' WHERE id = ?",
                        fixture.artist("Zeta Trio")),
             "rename");
        const LibraryChanges renamed{.albums = {fixture.album("Live Set", "Zeta Trio")},
                                     .artists = {fixture.artist("Zeta Trio")},
                                     .album_cache = true,
                                     .artist_cache = true};
        EXPECT_EQ(recorder.collect(), renamed);
    }
    {
        // A removal reaches the path's folders and every list.
        ChangeRecorder recorder(db);
        must(db.delete_track_by_path("/music/misc/untitled.wav"), "remove");
        // The row is gone and its id no longer leads to a path, so the path is listed too. No
        // orphan clean-up runs here, so no album or artist is named.
        const LibraryChanges removed{.tracks = {fixture.track("Untitled")},
                                     .paths = {"/music/misc/untitled.wav"},
                                     .album_cache = true,
                                     .artist_cache = true,
                                     .folder_tree = true};
        EXPECT_EQ(recorder.collect(), removed);
    }
    // What a rolled-back transaction wrote is not there, so it is no change.
    ChangeRecorder recorder(db);
    // The recorder is already running when the transaction begins, so the removal happens under it
    // and the rollback has to take it out of the list again.
    must(db.execute_sql("BEGIN"), "begin");
    must(db.delete_track_by_path("/music/Alpha Band/First Light/01 Dawn.flac"), "remove");
    must(db.execute_sql("ROLLBACK"), "rollback");
    EXPECT_EQ(recorder.collect(), LibraryChanges{});
}

TEST_F(Recording, TooManyChangesAreLeftUnknown) {
    ChangeRecorder recorder(db);
    // Counts k from 1 to the limit plus one and inserts the artists A1, A2 and so on, passing the
    // limit by exactly one row.
    must(db.execute_sql(fmt::format("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM "
                                    "n WHERE k < {}) INSERT INTO artists (name) SELECT 'A' || k "
                                    "FROM n",
                                    kMostRecordedChanges + 1)),
         "artists");
    // No list at all, which differs from an empty one: empty means that nothing changed.
    EXPECT_FALSE(recorder.collect());
    // Collected once, the recorder has stopped.
    must(db.get_or_create_artist("Another"), "artist");
    // One more artist would fit under the limit, but a recorder is not used twice: the next scan
    // needs a new one.
    EXPECT_FALSE(recorder.collect());
}

}  // namespace
}  // namespace kestu::library
