// The removals of tracks whose files are gone: only a file reported not found, under a folder
// that can still be reached, loses its rows; prefixes match whole components, letter case
// included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "library/scanner/scanner.hpp"
#include "library/tests/matchers.hpp"
#include "scan_support.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Runs the removals against a temporary database whose rows name files that may or may not exist
// on disk. The helpers insert libraries and tracks directly, without a scan, then a removal is
// called and paths() shows which files still have rows. remove_missing_tracks judges a library's
// stored paths by the disk and its root folders, remove_tracks_under_path goes by the path text,
// and remove_missing_tracks_under compares the rows below one root with a walk's result. A library
// has to be added before its tracks, because add_track needs its id.
class RemovalTest : public ::testing::Test {
  protected:
    void SetUp() override { db_ = testing::open_shared(dir_.path() / "library.db"); }

    std::int64_t add_library(const std::string& name, const std::vector<fs::path>& roots) {
        // The roots are stored as a JSON array, put together by hand: /a and /b give ["/a","/b"],
        // and no roots give []. Nothing is escaped, so a root must not contain quotes or
        // backslashes.
        std::string paths = "[";
        for (const auto& root : roots) {
            // A length above 1 means that an entry already follows the bracket, so a comma is
            // needed first.
            paths += (paths.size() > 1 ? ",\"" : "\"") + root.string() + "\"";
        }
        paths += "]";
        testing::must(
            db_->execute("INSERT INTO libraries (name, paths) VALUES (?, ?)", name, paths),
            "library");
        // Must be read right after the insert on the same connection, as a later insert would
        // change it.
        return db_->last_insert_rowid();
    }

    // With different cue numbers, several rows can share one path, as the tracks of a single album
    // file do.
    void add_track(const std::string& path, std::int64_t library_id,
                   std::optional<std::uint32_t> cue_number = std::nullopt) {
        Track track;
        track.path = path;
        track.title = "t";
        track.codec = "FLAC";
        track.library_id = library_id;
        track.cue_track_number = cue_number;
        testing::must(db_->upsert_track(track), "track");
    }

    std::vector<std::string> paths() {
        // DISTINCT folds cue tracks and rows of different libraries into one entry per path, so a
        // path is listed as long as one row still has it.
        return testing::texts(*db_, "SELECT DISTINCT path FROM tracks");
    }

    // Declared before db_, so it is destroyed after it and the fixture lets go of the database
    // before the folder.
    testing::TempFolder dir_;
    std::shared_ptr<Database> db_;
};

TEST_F(RemovalTest, MissingTracksGoOnlyWhenTheirFolderCanBeReached) {
    const fs::path music = dir_.path() / "music";
    const fs::path unmounted = dir_.path() / "usb";  // a root that is not there now
    const fs::path bare = dir_.path() / "share";      // a mount point with nothing mounted
    fs::create_directories(bare);
    const fs::path present = testing::write_file(music / "here.flac");
    // The link points to itself, so looking up a file below it ends in an error other than "not
    // found", and that must not count as a missing file.
    fs::create_directory_symlink(music / "loop", music / "loop");  // stat fails with ELOOP
    fs::create_directories(dir_.path() / "outside");
    const auto lib = add_library("Music", {music, unmounted, bare});
    const auto other = add_library("Other", {});

    add_track(present.string(), lib);
    add_track((music / "gone.flac").string(), lib);
    add_track((music / "sub" / "gone-too.flac").string(), lib);
    add_track((unmounted / "away.flac").string(), lib);
    add_track((bare / "remote.flac").string(), lib);
    add_track((music / "loop" / "x.flac").string(), lib);
    for (std::uint32_t n = 1; n <= 12; ++n) {
        // Twelve rows for one file that was never written: they all go, yet add just one to the
        // count.
        add_track((music / "live.flac").string(), lib, n);
    }
    // This row goes as well, although the call names the first library: gone.flac is absent from
    // the paths expected below.
    add_track((music / "gone.flac").string(), other, 1);  // the same file in another library
    // Outside the roots, the file's own folder decides: "outside" exists, so w.flac is taken as
    // deleted, while "absent" does not, so v.flac is kept.
    add_track((dir_.path() / "outside" / "w.flac").string(), lib);  // under no root
    add_track((dir_.path() / "absent" / "v.flac").string(), lib);   // under no root, folder gone

    log::testing::Capture capture;
    // The result counts paths, not rows. gone-too.flac is included although its folder "sub" is
    // missing, because the root above it is there and not empty.
    EXPECT_EQ(remove_missing_tracks(*db_, lib), 4U);  // gone, gone-too, live (once), w
    EXPECT_THAT(paths(), UnorderedElementsAre(present.string(), (unmounted / "away.flac").string(),
                                              (bare / "remote.flac").string(),
                                              (music / "loop" / "x.flac").string(),
                                              (dir_.path() / "absent" / "v.flac").string()));
    EXPECT_TRUE(capture.contains("Removed 4 missing tracks from library"));

    // A new capture, since the first one already holds the message from the earlier call.
    log::testing::Capture quiet;
    EXPECT_EQ(remove_missing_tracks(*db_, lib), 0U);
    EXPECT_FALSE(quiet.contains("missing tracks"));
}

// Without its library's folders nothing tells whether a missing file's drive is there at all.
TEST_F(RemovalTest, AFailedReadOfTheLibrariesRemovesNothing) {
    const fs::path music = dir_.path() / "music";
    fs::create_directories(music);
    const auto lib = add_library("Music", {music});
    add_track((music / "gone.flac").string(), lib);
    // Queries that name libraries now fail, while tracks can still be read, as the check of
    // paths() shows.
    ASSERT_TRUE(db_->execute_sql("ALTER TABLE libraries RENAME TO libraries_moved"));
    EXPECT_EQ(remove_missing_tracks(*db_, lib), 0U);
    EXPECT_THAT(paths(), UnorderedElementsAre((music / "gone.flac").string()));
}

// The read of every stored path goes around the connection's large cache and its map of the
// file; both are the connection's own again afterwards (the window's reads depend on the map).
TEST_F(RemovalTest, TheReadOfEveryPathGivesTheConnectionItsCacheAndMapBack) {
    const fs::path music = dir_.path() / "music";
    // A real file keeps the root from being empty; an empty root is treated like an unmounted one
    // and would keep gone.flac.
    const fs::path present = testing::write_file(music / "here.flac");
    const auto lib = add_library("Music", {music});
    add_track(present.string(), lib);
    add_track((music / "gone.flac").string(), lib);
    // Sets a known map size that is not zero, so a map switched off and never restored would show
    // up below.
    ASSERT_TRUE(db_->execute_sql("PRAGMA mmap_size = 1048576"));
    const auto pragma = [this](const char* sql) {
        return db_->query_row(
            sql, [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); });
    };
    const auto cache = pragma("PRAGMA cache_size");
    ASSERT_TRUE(cache);
    EXPECT_EQ(remove_missing_tracks(*db_, lib), 1U);
    EXPECT_EQ(pragma("PRAGMA cache_size"), *cache);
    EXPECT_EQ(pragma("PRAGMA mmap_size"), 1048576);
}

TEST_F(RemovalTest, StalePathsRemoveThemselvesAndWhatLiesBelowOnly) {
    // _ and % are wildcards in SQL's LIKE, so a naive pattern for /m/a_b%^ would also catch
    // /m/axb%^/2.flac. The other near misses differ in letter case, in a longer name or in a
    // backslash where the separator should be.
    for (const char* path :
         {"/m/Old", "/m/Old/a.flac", "/m/Old/b/c.flac", "/m/Older/x.flac", "/m/old/y.flac",
          "/m/Old\\x.flac", "/m/a_b%^/1.flac", "/m/axb%^/2.flac", "/m/a_b%^x/3.flac", "/m/a_b%^"}) {
        add_track(path, kDefaultLibraryId);
    }
    log::testing::Capture capture;
    // The closing slash does not matter: the row for /m/Old itself goes along with the two files
    // below it.
    EXPECT_EQ(remove_tracks_under_path(*db_, "/m/Old/"), 3U);
    EXPECT_TRUE(capture.contains("Removed 3 tracks under stale path: /m/Old/"));
    EXPECT_EQ(remove_tracks_under_path(*db_, "/m/a_b%^"), 2U);
    EXPECT_EQ(remove_tracks_under_path(*db_, "/m/nothing"), 0U);
    EXPECT_THAT(paths(), UnorderedElementsAre("/m/Older/x.flac", "/m/old/y.flac", "/m/Old\\x.flac",
                                              "/m/axb%^/2.flac", "/m/a_b%^x/3.flac"));
}

// Adds one library with a single root, and replaces the walk by a hand-made ScanResult, so a test
// decides what was found and what could not be listed.
class ScopedRemovalTest : public RemovalTest {
  protected:
    void SetUp() override {
        // Has to run first, because add_library needs the open database.
        RemovalTest::SetUp();
        root_ = dir_.path() / "music";
        lib_ = add_library("Music", {root_});
    }

    ScanResult found(std::vector<fs::path> audio) {
        ScanResult scan;
        scan.audio_files = std::move(audio);
        return scan;
    }

    fs::path root_;
    std::int64_t lib_ = 0;
};

TEST_F(ScopedRemovalTest, StoredPathsTheWalkDidNotFindAreRemoved) {
    const fs::path kept = testing::write_file(root_ / "a.flac");
    const fs::path real_case = testing::write_file(root_ / "case" / "y.flac");
    // On disk but left out of the found files below: being absent from the walk is not enough to
    // lose a row, the file must be gone too.
    const fs::path unfound = testing::write_file(root_ / ".hidden" / "z.flac");
    add_track(kept.string(), lib_);
    add_track((root_ / "gone.flac").string(), lib_);
    add_track((root_ / "Case" / "y.flac").string(), lib_);  // another folder on this system
    add_track(unfound.string(), lib_);                      // not walked, but there
    add_track((root_ / "locked" / "x.flac").string(), lib_);
    add_track((dir_.path() / "musicx" / "s.flac").string(), lib_);  // a sibling folder
    add_track((root_ / "other.flac").string(), kDefaultLibraryId);  // not this library's

    ScanResult scan = found({root_ / "." / "a.flac", real_case});
    // Neither this folder nor its x.flac exists, yet the row stays, because the walk could not
    // tell what the folder holds.
    scan.unlisted_folders = {root_ / "locked"};
    log::testing::Capture capture;
    // Five of the library's rows lie under the root: a, gone, Case/y, .hidden/z and locked/x. Two
    // are found or still on disk and one is in the unlisted folder, which leaves gone and Case/y.
    EXPECT_EQ(remove_missing_tracks_under(*db_, lib_, root_, scan), 2U);
    EXPECT_THAT(paths(), UnorderedElementsAre(kept.string(), unfound.string(),
                                              (root_ / "locked" / "x.flac").string(),
                                              (dir_.path() / "musicx" / "s.flac").string(),
                                              (root_ / "other.flac").string()));
    EXPECT_TRUE(capture.contains(fmt::format(
        "Removed 2 missing tracks under {} (set diff, 2 on disk, 5 in DB)", root_.string())));
}

TEST_F(ScopedRemovalTest, ACancelledWalkOrAnUnlistedRootRemovesNothing) {
    add_track((root_ / "gone.flac").string(), lib_);
    ScanResult cancelled = found({});
    // An unfinished walk also yields a short list, and reading that as the full content would
    // remove rows of files it never reached.
    cancelled.walk_cancelled = true;
    EXPECT_EQ(remove_missing_tracks_under(*db_, lib_, root_, cancelled), 0U);

    ScanResult unlisted = found({});
    // An unlisted root covers everything below it, so no row can be judged.
    unlisted.unlisted_folders = {root_};
    EXPECT_EQ(remove_missing_tracks_under(*db_, lib_, root_, unlisted), 0U);
    EXPECT_THAT(paths(), UnorderedElementsAre((root_ / "gone.flac").string()));
}

TEST_F(ScopedRemovalTest, TheStoredPathsUnderAFolderAreMatchedByWholeComponents) {
    for (const auto& path : {"/m/Rock/a.flac", "/m/Rock/b/c.flac", "/m/Rock", "/m/rock/d.flac",
                             "/m/Rockabilly/e.flac", "/m/Rock\\f.flac"}) {
        add_track(path, lib_);
    }
    // Unlike remove_tracks_under_path, this leaves out the row for /m/Rock itself and returns just
    // what lies below it.
    EXPECT_THAT(testing::must(query_track_paths_under(*db_, lib_, "/m/Rock/"), "paths"),
                UnorderedElementsAreArray({"/m/Rock/a.flac", "/m/Rock/b/c.flac"}));
}

}  // namespace
}  // namespace kestu::library
