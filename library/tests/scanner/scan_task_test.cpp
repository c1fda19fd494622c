// The folder scan task: its library, its progress records and answer, and the clean-up after the
// scan (missing tracks, orphan rows and images, duplicate albums).

#include "library/scanner/scan_task.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "library/tests/matchers.hpp"
#include "scan_support.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class ScanTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* fixtures = std::getenv("KESTU_FIXTURES");
        ASSERT_NE(fixtures, nullptr) << "KESTU_FIXTURES is not set";
        music_ = dir_.path() / "music";
        fs::copy(fs::path(fixtures) / "library", music_, fs::copy_options::recursive);
        db_path_ = dir_.path() / "data" / "library.db";
        artwork_ = dir_.path() / "data" / "artwork_cache";
    }

    FolderScanRequest request(std::string folder) {
        FolderScanRequest request;
        request.progress = sink_;
        request.db_path = db_path_;
        request.folder = folder;
        request.folder_path = folder;
        request.artwork_dir = artwork_;
        request.cancel_flag = cancel_;
        return request;
    }

    Database db() { return testing::must(Database::open(db_path_), "open"); }

    std::vector<Library> libraries() {
        auto database = db();
        return testing::must(database.get_libraries(), "libraries");
    }

    testing::TempFolder dir_;
    fs::path music_;
    fs::path db_path_;
    fs::path artwork_;
    std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(ScanTaskTest, ADatabaseThatCannotBeOpenedIsTheAnswerAndNothingElseHappens) {
    testing::write_file(dir_.path() / "data");  // a file where the data folder should be
    auto answer = scan_folder_task(request(music_.string()));
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
    EXPECT_TRUE(cancel_->load());  // a cancel request still stands
    EXPECT_THAT(sink_->records(), IsEmpty());
}

TEST_F(ScanTaskTest, AScanFilesTheFolderUnderANewLibraryAndAnswersTheFinalRecord) {
    const std::string folder = music_.string();
    auto answer = testing::must(scan_folder_task(request(folder)), "scan").progress;

    EXPECT_FALSE(cancel_->load());  // cleared before the scan
    EXPECT_EQ(answer.folder, folder);
    EXPECT_EQ(answer.files_found, 7U);  // the sheet and the six files it does not cover
    EXPECT_EQ(answer.files_scanned, 6U);
    EXPECT_EQ(answer.files_added, 6U);
    EXPECT_EQ(answer.files_failed, 0U);
    EXPECT_TRUE(answer.is_complete);
    EXPECT_EQ(answer.current_file, std::nullopt);

    const auto records = sink_->records();
    ASSERT_EQ(records.size(), 2U);  // when the file phase starts, and after its one chunk
    EXPECT_EQ(records[0].files_scanned, 0U);
    EXPECT_EQ(records[1].files_added, 6U);
    for (const auto& record : records) {
        EXPECT_EQ(record.folder, folder);
        EXPECT_FALSE(record.is_complete);
    }

    const auto libs = libraries();
    ASSERT_EQ(libs.size(), 2U);  // "Default" and the new one
    const Library& created = libs[0].name == folder ? libs[0] : libs[1];
    EXPECT_EQ(created.name, folder);
    EXPECT_THAT(created.paths, ElementsAre(music_));
    auto database = db();
    EXPECT_EQ(testing::number(database, fmt::format("SELECT COUNT(*) FROM tracks WHERE "
                                                    "library_id = {}",
                                                    created.id)),
              9);
    EXPECT_EQ(
        testing::number(database, "SELECT COUNT(*) FROM albums WHERE artwork_path IS NOT NULL"), 2);
}

TEST_F(ScanTaskTest, ARescanRemovesWhatIsGoneAndCleansUpAfterIt) {
    const std::string folder = music_.string();
    testing::must(scan_folder_task(request(folder)), "first scan");
    auto database = db();
    const auto gamma = testing::must(database.get_or_create_artist("Gamma"), "gamma");
    testing::write_file(artwork_ / fmt::format("artist_{}.png", gamma), "image");
    const auto libraries_before = libraries();

    fs::remove(music_ / "Alpha Artist" / "Second Album" / "02 - Evening.mp3");
    fs::remove_all(music_ / "Various Artists");
    log::testing::Capture capture("info");
    auto answer = testing::must(scan_folder_task(request(folder + "/")), "rescan").progress;
    EXPECT_EQ(answer.folder, folder + "/");
    EXPECT_EQ(answer.files_added, 0U);

    // The trailing separator finds the same library; no library is created.
    EXPECT_EQ(libraries().size(), libraries_before.size());

    std::vector<std::string> removals;
    std::vector<std::string> artwork_lines;
    for (const auto& record : capture.records()) {
        if (record.message.starts_with("Removed 3 missing tracks")) {
            removals.push_back(record.target + ": " + record.message);
        }
        if (record.message == "Removed 1 orphaned artwork files") {
            artwork_lines.push_back(record.target);
        }
    }
    EXPECT_THAT(removals,
                ElementsAre("kestu_library::scanner: Removed 3 missing tracks from library",
                            "kestu_app_lib::commands: Removed 3 missing tracks"));
    EXPECT_THAT(artwork_lines, ElementsAre("kestu_library::scanner", "kestu_app_lib::commands"));
    EXPECT_FALSE(fs::exists(artwork_ / fmt::format("artist_{}.png", gamma)));
    EXPECT_EQ(testing::number(database,
                              "SELECT COUNT(*) FROM albums WHERE title = "
                              "'Compilation'"),
              0);
    EXPECT_EQ(testing::number(database,
                              "SELECT COUNT(*) FROM artists WHERE name IN ('Gamma', "
                              "'Delta', 'Various Artists')"),
              0);
}

// What follows a scan (the index and the caches) is left alone when the scan changed nothing;
// the CUE sheet, stored again on every scan, must not count as a change.
TEST_F(ScanTaskTest, OnlyAScanThatWritesSomethingReportsTheLibraryChanged) {
    const std::string folder = music_.string();
    EXPECT_TRUE(testing::must(scan_folder_task(request(folder)), "first").library_changed);
    EXPECT_FALSE(testing::must(scan_folder_task(request(folder)), "unchanged").library_changed);
    fs::remove(music_ / "Alpha Artist" / "Second Album" / "02 - Evening.mp3");
    EXPECT_TRUE(testing::must(scan_folder_task(request(folder)), "removal").library_changed);
    // Another folder of its own becomes a library: a change even with nothing in it.
    const fs::path empty = dir_.path() / "empty";
    fs::create_directories(empty);
    EXPECT_TRUE(testing::must(scan_folder_task(request(empty.string())), "new").library_changed);
}

TEST_F(ScanTaskTest, AlbumsOfOneFolderSplitByAlbumArtistAreMerged) {
    const fs::path split = music_ / "Split";
    fs::create_directories(split);
    const fs::path source = music_ / "Alpha Artist" / "First Album" / "01 - Opening.flac";
    for (const char* artist : {"A", "B"}) {
        const fs::path copy = split / fmt::format("{}.flac", artist);
        fs::copy_file(source, copy);
        const std::string retag = fmt::format(
            "metaflac --remove-tag=ALBUM --remove-tag=ALBUMARTIST --set-tag=ALBUM=Split "
            "--set-tag=ALBUMARTIST={} '{}'",
            artist, copy.string());
        ASSERT_EQ(std::system(retag.c_str()), 0);
    }
    log::testing::Capture capture("info");
    testing::must(scan_folder_task(request(music_.string())), "scan");
    EXPECT_TRUE(capture.contains("Consolidated 1 duplicate albums"));
    auto database = db();
    EXPECT_EQ(testing::number(database, "SELECT COUNT(*) FROM albums WHERE title = 'Split'"), 1);
}

// An album's year and genre are its tracks' most common ones (a tie goes to the earliest year),
// kept right as tracks change or move to another album; CUE tracks are linked to their artist.
TEST_F(ScanTaskTest, AlbumsTakeTheirYearAndGenreFromTheirTracksAndCueTracksTheirArtist) {
    const std::string folder = music_.string();
    testing::must(scan_folder_task(request(folder)), "scan");
    auto database = db();
    const auto albums = [&] {
        auto fresh = db();
        return testing::texts(fresh,
                              "SELECT title || ' ' || COALESCE(year, '-') || ' ' || "
                              "COALESCE(genre, '-') FROM albums ORDER BY title");
    };
    EXPECT_THAT(albums(), ElementsAre("Compilation 2010 Various", "First Album 2001 Rock",
                                      "Live Set - -", "Second Album 2003 Pop"));
    const auto artists = testing::must(database.get_artists(), "artists");
    const auto beta = std::ranges::find(artists, "Beta Artist", &Artist::name);
    ASSERT_NE(beta, artists.end());
    EXPECT_EQ(beta->track_count, 3);  // the three tracks of its CUE sheet
    EXPECT_EQ(testing::number(database, "SELECT COUNT(*) FROM tracks WHERE artist_id IS NULL"), 0);

    // (CUE tracks carry no year or genre of their own, so neither does their album.)
    // Closing moves to Second Album and Opening is retagged 1999 Jazz: First Album now has only
    // Opening; Second Album has 2003, 2003 and 2001, two Pop and one Rock.
    const fs::path first = music_ / "Alpha Artist" / "First Album";
    // Later than the copies' own times, so that the rescans read the files again.
    const std::int64_t later = std::time(nullptr) + 1000;
    const auto retag = [](const fs::path& file, const std::string& tags, std::int64_t mtime) {
        ASSERT_EQ(std::system(fmt::format("metaflac {} '{}'", tags, file.string()).c_str()), 0);
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    retag(first / "02 - Closing.flac", "--remove-tag=ALBUM --set-tag='ALBUM=Second Album'", later);
    retag(first / "01 - Opening.flac",
          "--remove-tag=DATE --remove-tag=GENRE --set-tag=DATE=1999 --set-tag=GENRE=Jazz", later);
    testing::must(scan_folder_task(request(folder)), "rescan");
    EXPECT_THAT(albums(), ElementsAre("Compilation 2010 Various", "First Album 1999 Jazz",
                                      "Live Set - -", "Second Album 2003 Pop"));

    // One track each of 1999 and 2001: the earlier year wins the tie.
    retag(first / "01 - Opening.flac", "--remove-tag=ALBUM --set-tag='ALBUM=Lone'", later + 100);
    retag(first / "02 - Closing.flac",
          "--remove-tag=ALBUM --remove-tag=DATE --set-tag=ALBUM=Lone --set-tag=DATE=2001",
          later + 100);
    testing::must(scan_folder_task(request(folder)), "rescan");
    EXPECT_THAT(albums(), ElementsAre("Compilation 2010 Various", "Live Set - -", "Lone 1999 Jazz",
                                      "Second Album 2003 Pop"));
}

// The library named like the folder gains it as one more folder; the folders it had stay.
TEST_F(ScanTaskTest, ALibraryFoundByNameKeepsItsOtherFolders) {
    const std::string folder = music_.string();
    {
        auto database = db();
        testing::must(database.execute("INSERT INTO libraries (name, paths) VALUES (?, ?)", folder,
                                       std::string(R"(["/elsewhere"])")),
                      "library");
    }
    testing::must(scan_folder_task(request(folder)), "scan");
    const auto libs = libraries();
    ASSERT_EQ(libs.size(), 2U);
    const Library& named = libs[0].name == folder ? libs[0] : libs[1];
    EXPECT_THAT(named.paths, ElementsAre(fs::path("/elsewhere"), music_));
}

// A drive that is not plugged in leaves its mount point behind, empty: the rescan keeps every
// track and playlist entry, says why, and the tracks keep their ids when the drive is back. A
// folder that still holds files loses the tracks whose files went.
TEST_F(ScanTaskTest, AFolderWithNoFilesLeftIsTakenForAnUnmountedDriveAndLosesNothing) {
    const std::string folder = music_.string();
    testing::must(scan_folder_task(request(folder)), "first scan");
    const auto ids = [&] {
        auto database = db();
        return testing::must(database.query_texts("SELECT id || ' ' || path FROM tracks ORDER BY id"),
                             "ids");
    };
    const auto before = ids();
    ASSERT_FALSE(before.empty());
    {
        auto database = db();
        const auto playlist = testing::must(database.create_playlist("A", std::nullopt), "list");
        testing::must(database.execute("INSERT INTO playlist_tracks (playlist_id, track_id, "
                                       "position) SELECT ?, id, id FROM tracks",
                                       playlist),
                      "entries");
    }
    const auto entries = [&] {
        auto database = db();
        return testing::number(database, "SELECT COUNT(*) FROM playlist_tracks");
    };
    const auto stored_entries = entries();

    const fs::path away = dir_.path() / "unplugged";
    fs::rename(music_, away);
    fs::create_directory(music_);  // the bare mount point
    log::testing::Capture capture;
    auto answer = testing::must(scan_folder_task(request(folder)), "unmounted").progress;
    EXPECT_EQ(answer.files_found, 0U);
    EXPECT_EQ(answer.notice,
              fmt::format("The folder {} is empty or not mounted: its {} tracks were kept", folder,
                          before.size()));
    EXPECT_TRUE(capture.contains(fmt::format("Kept {} tracks under {}", before.size(), folder)));
    EXPECT_EQ(ids(), before);
    EXPECT_EQ(entries(), stored_entries);

    // Something else under the mount point, but no music: still not a reason to remove any.
    testing::write_file(music_ / "lost+found" / "notes.txt");
    EXPECT_TRUE(testing::must(scan_folder_task(request(folder)), "no music").progress.notice);
    EXPECT_EQ(ids(), before);

    fs::remove_all(music_);
    fs::rename(away, music_);
    answer = testing::must(scan_folder_task(request(folder)), "back").progress;
    EXPECT_EQ(answer.notice, std::nullopt);
    EXPECT_EQ(answer.files_added, 0U);
    EXPECT_EQ(ids(), before);
    EXPECT_EQ(entries(), stored_entries);
}

}  // namespace
}  // namespace kestu::library
