// The album-artwork pass and the removal of orphaned artwork.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "base/testing/file_bytes.hpp"
#include "library/scanner/scanner.hpp"
#include "library/tests/matchers.hpp"
#include "scan_support.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Answers an empty path when the variable is not set, which also avoids building a path from a
// null pointer. SetUp turns that into a clear failure.
fs::path fixtures() {
    const char* dir = std::getenv("KESTU_FIXTURES");
    return dir != nullptr ? fs::path(dir) : fs::path();
}

// Gives each test its own folder, database and scanner, so album ids, stored paths and cached
// files do not leak from one test to another. A test adds albums and lays out images, runs the
// pass, then reads the stored path back from the database and the log from a capture.
class AlbumArtworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to look
        // for fixtures relative to the working directory.
        ASSERT_FALSE(fixtures().empty()) << "KESTU_FIXTURES is not set";
        db_ = testing::open_shared(dir_.path() / "library.db");
        // The scanner works on the same database object the test inspects, and shares the cancel
        // flag, so a test can set it from outside.
        scanner_.db = db_;
        scanner_.cancel_flag = cancel_;
        cache_ = dir_.path() / "artwork_cache";
    }

    // An album with one track at `track_path`; answers the album id.
    std::int64_t add_album(const std::string& title, const fs::path& track_path) {
        // All albums share the artist "A", because the call answers the existing row after the
        // first time.
        const auto artist = testing::must(db_->get_or_create_artist("A"), "artist");
        const auto album = testing::must(db_->get_or_create_album(title, artist), "album");
        Track track;
        track.path = track_path;
        track.title = title;
        track.codec = "FLAC";
        track.library_id = kDefaultLibraryId;
        // The album has no folder of its own; the pass finds it through the path of a track linked
        // here.
        track.album_id = album;
        testing::must(db_->upsert_track(track), "track");
        return album;
    }

    // An empty result means the column is NULL, that is, the album has no artwork. A failed query
    // is reported by must() and is not mistaken for that.
    std::optional<std::string> artwork_of(std::int64_t album) {
        return testing::must(
            db_->query_row(
                "SELECT artwork_path FROM albums WHERE id = ?",
                [](const base::sqlite::Row& row) { return row.get<std::optional<std::string>>(0); },
                album),
            "artwork");
    }

    fs::path copy_fixture(const char* name, const fs::path& to) {
        // copy_file does not create missing folders, and it throws if the target already exists,
        // so each copy needs a fresh name.
        fs::create_directories(to.parent_path());
        fs::copy_file(fixtures() / name, to);
        return to;
    }

    // Declared first so that it is destroyed last: members go in reverse order, and the database
    // file lies inside this folder.
    testing::TempFolder dir_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    Scanner scanner_;
    fs::path cache_;
};

TEST_F(AlbumArtworkTest, FolderCoversAreUsedWhereTheyLieAndEmbeddedPicturesAreCached) {
    const fs::path covers = dir_.path() / "covers";
    // The folder holds two candidates, and cover.png has to win although folder.jpg was written
    // earlier.
    testing::write_file(covers / "folder.jpg", "jpeg");
    testing::write_file(covers / "cover.png", "png");
    const auto by_folder = add_album("By Folder", testing::write_file(covers / "a.flac"));
    const auto png =
        add_album("Png", copy_fixture("tags/cover.flac", dir_.path() / "png" / "a.flac"));
    const auto jpeg =
        add_album("Jpeg", copy_fixture("tags/cover.mp3", dir_.path() / "jpg" / "a.mp3"));
    const auto nothing = add_album("Nothing", testing::write_file(dir_.path() / "bare" / "a.flac"));
    // The stale file has the very name the embedded picture will get, which makes the content
    // check below prove that the pass overwrites it.
    testing::write_file(cache_ / fmt::format("album_{}.png", png), "stale");

    log::testing::Capture capture;
    scan_album_artwork(scanner_, cache_);

    // A folder image is stored by its own path and not copied, while an embedded picture is
    // written to the cache under the album's id, with an extension that follows the picture's
    // type.
    EXPECT_EQ(artwork_of(by_folder), (covers / "cover.png").string());
    EXPECT_EQ(artwork_of(png), (cache_ / fmt::format("album_{}.png", png)).string());
    EXPECT_EQ(artwork_of(jpeg), (cache_ / fmt::format("album_{}.jpg", jpeg)).string());
    EXPECT_EQ(artwork_of(nothing), std::nullopt);
    EXPECT_EQ(base::testing::file_text(cache_ / fmt::format("album_{}.png", png)),
              base::testing::file_text(fixtures() / "tags/cover.png"));  // the stale file replaced
    EXPECT_EQ(base::testing::file_text(cache_ / fmt::format("album_{}.jpg", jpeg)),
              base::testing::file_text(fixtures() / "tags/cover.jpg"));
    EXPECT_TRUE(capture.contains("Scanning artwork for 4 albums (parallel)"));
    EXPECT_TRUE(capture.contains("Found folder artwork for 'By Folder': " +
                                 (covers / "cover.png").string()));
    // Three of the four albums count, because the one without any image is examined but not found.
    EXPECT_TRUE(capture.contains("Found artwork for 3 albums"));

    // Albums that have artwork now are not looked at again.
    log::testing::Capture again;
    scan_album_artwork(scanner_, cache_);
    // Only the album that still has no artwork is left to examine. When nothing is found the
    // summary line is left out altogether.
    EXPECT_TRUE(again.contains("Scanning artwork for 1 albums (parallel)"));
    EXPECT_FALSE(again.contains("Found artwork for"));
}

TEST_F(AlbumArtworkTest, TheFolderIsTheFirstTrackByDiscAndNumber) {
    // Written first, so the first by row order, but the album's second disc.
    const auto album = add_album("Two Discs", testing::write_file(dir_.path() / "cd2" / "a.flac"));
    // The second disc's folder has the preferred name, so choosing the wrong folder would still
    // find an image and show up as a wrong path.
    testing::write_file(dir_.path() / "cd2" / "cover.jpg", "jpeg");
    testing::write_file(dir_.path() / "cd1" / "folder.png", "png");
    // The statement has no WHERE clause and must run while the album's single track is the only
    // row.
    testing::must(db_->execute_sql("UPDATE tracks SET disc_number = 2, track_number = 1"), "disc");
    Track first;
    first.path = testing::write_file(dir_.path() / "cd1" / "b.flac");
    first.title = "First";
    first.codec = "FLAC";
    first.library_id = kDefaultLibraryId;
    first.album_id = album;
    // Disc 1 track 2 against disc 2 track 1: sorting by track number alone would choose the other
    // folder, so the disc has to be compared first.
    first.disc_number = 1;
    first.track_number = 2;
    testing::must(db_->upsert_track(first), "track");

    scan_album_artwork(scanner_, cache_);
    EXPECT_EQ(artwork_of(album), (dir_.path() / "cd1" / "folder.png").string());
}

TEST_F(AlbumArtworkTest, AFolderNamedLikeACoverIsNoArtworkAndAStoredOneIsCleared) {
    const fs::path folder = dir_.path() / "album";
    // Creates a directory that has the name of a cover image.
    fs::create_directories(folder / "cover.jpg");
    const auto album = add_album("Folder Cover", testing::write_file(folder / "a.flac"));
    const auto away = add_album("Away", testing::write_file(dir_.path() / "away" / "a.flac"));

    scan_album_artwork(scanner_, cache_);
    EXPECT_EQ(artwork_of(album), std::nullopt);

    // What an earlier pass stored is cleared, and a real image found in its place; a path that
    // cannot be looked at now stays.
    const std::string gone = (dir_.path() / "unmounted" / "cover.jpg").string();
    // Puts the directory's path straight into the database, since the pass itself no longer stores
    // such a path.
    testing::must(db_->execute("UPDATE albums SET artwork_path = ? WHERE id = ?",
                               (folder / "cover.jpg").string(), album),
                  "stored folder");
    testing::must(db_->execute("UPDATE albums SET artwork_path = ? WHERE id = ?", gone, away),
                  "stored missing");
    // Gives the pass something to find once the stored path is cleared, so that clearing and
    // finding are shown to happen in the same run.
    testing::write_file(folder / "folder.png", "png");
    log::testing::Capture capture;
    scan_album_artwork(scanner_, cache_);
    EXPECT_EQ(artwork_of(album), (folder / "folder.png").string());
    // The stored path lies in a folder that does not exist, as when a drive is not mounted.
    // Keeping it means the artwork is there again when the folder returns.
    EXPECT_EQ(artwork_of(away), gone);
    EXPECT_TRUE(capture.contains("Cleared album artwork that is not a file: " +
                                 (folder / "cover.jpg").string()));
}

TEST_F(AlbumArtworkTest, AnEmptyLibraryOnlyCountsItsAlbums) {
    log::testing::Capture capture;
    scan_album_artwork(scanner_, cache_);
    std::vector<std::string> messages;
    for (const auto& record : capture.records()) {
        // Other parts of the program may log during the pass, so only the scanner's own records
        // are compared with the exact list.
        if (record.target == "kestu_library::scanner") {
            messages.push_back(record.message);
        }
    }
    EXPECT_THAT(messages, ElementsAre("Scanning artwork for 0 albums (parallel)"));
    // The cache folder is made even when there are no albums to put in it.
    EXPECT_TRUE(fs::is_directory(cache_));
}

TEST_F(AlbumArtworkTest, CancelledBeforeTheStartWritesNothing) {
    testing::write_file(dir_.path() / "c" / "cover.jpg");
    const auto album = add_album("C", testing::write_file(dir_.path() / "c" / "a.flac"));
    // The album has a usable cover beside it, so the NULL below can only come from the flag. The
    // album count is still logged, which places the first check of the flag after it.
    cancel_->store(true);
    log::testing::Capture capture;
    scan_album_artwork(scanner_, cache_);
    EXPECT_TRUE(capture.contains("Scanning artwork for 1 albums (parallel)"));
    EXPECT_EQ(artwork_of(album), std::nullopt);
}

TEST_F(AlbumArtworkTest, AFailedBatchUpdateIsLoggedAndTheSummaryStillComes) {
    testing::write_file(dir_.path() / "c" / "cover.jpg");
    add_album("C", testing::write_file(dir_.path() / "c" / "a.flac"));
    // The trigger lets the pass read albums but aborts any update of them. A temporary trigger
    // belongs to the connection that created it, so the pass must write through that same
    // connection to meet it.
    ASSERT_TRUE(
        db_->execute_sql("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON albums BEGIN "
                         "SELECT RAISE(ABORT, 'refused by test'); END"));
    log::testing::Capture capture;
    scan_album_artwork(scanner_, cache_);
    EXPECT_TRUE(capture.contains("Failed to batch update album artwork: "));
    // The summary counts images found, not rows stored, so it still says 1 after the update was
    // refused.
    EXPECT_TRUE(capture.contains("Found artwork for 1 albums"));
}

TEST_F(AlbumArtworkTest, ACacheFolderThatCannotBeMadeEndsThePass) {
    testing::write_file(dir_.path() / "file");
    log::testing::Capture capture;
    // A regular file stands where the parent folder should be, so creating the directory fails
    // whatever the user's permissions are.
    scan_album_artwork(scanner_, dir_.path() / "file" / "cache");
    EXPECT_TRUE(capture.contains("Failed to create artwork cache directory: "));
    EXPECT_FALSE(capture.contains("Scanning artwork"));
}

// ---- Orphan artwork ----

class OrphanArtworkTest : public AlbumArtworkTest {
  protected:
    // Lists folders as well as files, and the set makes the comparison independent of directory
    // order.
    std::set<std::string> cached() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(cache_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    // The content does not matter, since removal goes by name and by the rows in the database.
    void cache(std::initializer_list<std::string> names) {
        for (const auto& name : names) {
            testing::write_file(cache_ / name, "x");
        }
    }
};

TEST_F(OrphanArtworkTest, OnlyRecognisedNamesOfVanishedRowsGo) {
    // The track's file does not exist; only the album's row decides whether its artwork is kept.
    const auto album = add_album("Kept", "/m/a.flac");
    const auto artist = testing::must(db_->get_or_create_artist("A"), "artist");
    const std::string a = std::to_string(album);
    const std::string r = std::to_string(artist);
    // Five of these go: the remote and embedded images of album 999, artist_998.png, and the
    // signed forms album_+997_x.jpg and album_-5, whose numbers still parse. The rest stay because
    // their row exists or their name does not match: an artist's id must be followed directly by
    // the extension, and the twenty-digit id does not fit in 64 bits.
    cache({"album_" + a + "_remote.jpg", "album_" + a + "_embedded.png", "album_999_remote.jpg",
           "album_999_embedded.png", "album_999.jpg", "artist_" + r + ".png", "artist_998.png",
           "artist_998_old.png", "album__x.jpg", "albumcover.jpg", "album_+997_x.jpg", "album_-5",
           "artist_99999999999999999999.png"});
    fs::create_directories(cache_ / "album_996_embedded.png");  // a folder: left alone

    log::testing::Capture capture;
    EXPECT_EQ(remove_orphan_artwork(*db_, cache_), 5U);
    EXPECT_EQ(cached(),
              (std::set<std::string>{"album_" + a + "_remote.jpg", "album_" + a + "_embedded.png",
                                     "album_999.jpg", "artist_" + r + ".png", "artist_998_old.png",
                                     "album__x.jpg", "albumcover.jpg",
                                     "artist_99999999999999999999.png", "album_996_embedded.png"}));
    EXPECT_TRUE(capture.contains("Removed orphan album artwork: album_999_remote.jpg"));
    EXPECT_TRUE(capture.contains("Removed orphan artist image: artist_998.png"));
    EXPECT_TRUE(capture.contains("Removed 5 orphaned artwork files"));

    log::testing::Capture quiet;
    // A second run finds nothing more to remove and logs no summary.
    EXPECT_EQ(remove_orphan_artwork(*db_, cache_), 0U);
    EXPECT_FALSE(quiet.contains("orphaned artwork files"));
}

TEST_F(OrphanArtworkTest, AFailedReadIsNoEmptyLibrary) {
    cache({"album_1_remote.jpg", "artist_1.png"});
    // With the table renamed the album ids cannot be read. Taking that failure for an empty list
    // would make each cached file look orphaned, so the whole removal is skipped, the artist's
    // image included.
    ASSERT_TRUE(db_->execute_sql("ALTER TABLE albums RENAME TO albums_moved"));
    log::testing::Capture capture;
    EXPECT_EQ(remove_orphan_artwork(*db_, cache_), 0U);
    EXPECT_THAT(cached(), UnorderedElementsAre("album_1_remote.jpg", "artist_1.png"));
    EXPECT_TRUE(capture.contains("Skipping orphan artwork removal: "));
}

TEST_F(OrphanArtworkTest, AMissingCacheFolderRemovesNothing) {
    // SetUp only names the cache folder and does not create it, so listing it has to end in a
    // count of zero rather than an exception.
    EXPECT_EQ(remove_orphan_artwork(*db_, cache_), 0U);
}

}  // namespace
}  // namespace kestu::library
