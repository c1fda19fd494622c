// The folder scan with a stand-in tag reader: chunks and reports, the change test, the CUE
// phase, linking, failures, cancellation and what a failed write does to the counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log_testing.hpp"
#include "library/scanner/library_changes.hpp"
#include "library/scanner/post_scan.hpp"
#include "library/scanner/scanner.hpp"
#include "library/search/search_index.hpp"
#include "library/tests/matchers.hpp"
#include "scan_support.hpp"
#include "search/index_contents.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class ParallelScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_.path() / "music";
        fs::create_directories(root_);
        db_ = testing::open_shared(dir_.path() / "library.db");
        scanner_.db = db_;
        scanner_.cancel_flag = cancel_;
        scanner_.library_id = kDefaultLibraryId;
        scanner_.read_file = reader_.reader();
    }

    // `count` empty files in folders of 100, named so walk order does not matter.
    std::vector<fs::path> make_files(int count, std::string_view extension = "wav") {
        std::vector<fs::path> paths;
        for (int i = 0; i < count; ++i) {
            paths.push_back(testing::write_file(
                root_ / fmt::format("d{:02}", i / 100) / fmt::format("t{:04}.{}", i, extension), "",
                1'600'000'000));
        }
        return paths;
    }

    ScanResult scan() { return parallel_scan(scanner_, root_, log_.callback()); }

    std::int64_t tracks() { return testing::number(*db_, "SELECT COUNT(*) FROM tracks"); }

    testing::TempFolder dir_;
    fs::path root_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    testing::FakeReader reader_;
    testing::SnapshotLog log_;
    Scanner scanner_;
};

TEST_F(ParallelScanTest, AnEmptyFolderReportsOnceAndAddsNothing) {
    log::testing::Capture capture;
    const ScanResult result = scan();
    ASSERT_EQ(log_.snapshots.size(), 1U);
    EXPECT_EQ(log_.snapshots[0].files_found, 0U);
    EXPECT_TRUE(result.progress.is_complete);
    EXPECT_THAT(result.audio_files, IsEmpty());
    EXPECT_TRUE(capture.contains("added, 0 updated, 0 failed"));
    EXPECT_TRUE(capture.contains(": 0 added, 0 updated, 0 failed"));
}

TEST_F(ParallelScanTest, NewFilesGoInChunksOfFiveHundredWithOneReportEach) {
    make_files(1001);
    log::testing::Capture capture;
    const ScanResult result = scan();

    ASSERT_EQ(log_.snapshots.size(), 4U);
    EXPECT_EQ(log_.snapshots[0].files_scanned, 0U);
    // The next chunk may be read already while one is written; only written tracks count as added.
    EXPECT_GE(log_.snapshots[1].files_scanned, 500U);
    EXPECT_EQ(log_.snapshots[1].files_added, 500U);
    EXPECT_EQ(log_.snapshots[2].files_added, 1000U);
    EXPECT_EQ(log_.snapshots[3].files_added, 1001U);
    for (const auto& snapshot : log_.snapshots) {
        EXPECT_EQ(snapshot.files_found, 1001U);
        EXPECT_FALSE(snapshot.is_complete);
    }
    EXPECT_EQ(result.progress.files_added, 1001U);
    EXPECT_EQ(result.progress.files_scanned, 1001U);
    EXPECT_TRUE(result.progress.is_complete);
    EXPECT_EQ(result.progress.current_file, std::nullopt);
    EXPECT_EQ(result.audio_files.size(), 1001U);
    EXPECT_EQ(tracks(), 1001);
    EXPECT_EQ(reader_.calls(), 1001);
    EXPECT_TRUE(capture.contains("Found 0 CUE files and 1001 audio files"));
    EXPECT_TRUE(capture.contains(": 1001 added, 0 updated, 0 failed"));
}

TEST_F(ParallelScanTest, AnUnchangedRescanReadsNothingAndChangesNothing) {
    make_files(620);
    scan();
    const auto before = testing::must(db_->get_tracks(std::nullopt), "tracks");
    log_.snapshots.clear();

    testing::FakeReader second;
    scanner_.read_file = second.reader();
    const ScanResult result = scan();
    EXPECT_EQ(second.calls(), 0);
    EXPECT_EQ(result.progress.files_scanned, 620U);
    EXPECT_EQ(result.progress.files_updated, 620U);
    EXPECT_EQ(result.progress.files_added, 0U);
    EXPECT_EQ(log_.snapshots.size(), 3U);
    EXPECT_EQ(testing::must(db_->get_tracks(std::nullopt), "tracks"), before);
}

// A library stored before a field was declared gains its column empty at the next open; the
// next scan reads every file again to fill it, and the scan after that reads none.
TEST_F(ParallelScanTest, AFieldAddedToAStoredLibraryFillsAtTheNextScan) {
    const std::vector<fs::path> files = make_files(3);
    for (const fs::path& file : files) {
        reader_.tag(file, {.artist = "Band", .album_artist = "Band"});
    }
    testing::must(db_->execute("UPDATE libraries SET paths = json_array(?) WHERE id = 1",
                               root_.native()),
                  "library folder");
    scan();
    // As a build without the field left the file: no such column at all.
    testing::must(db_->execute_sql("ALTER TABLE tracks DROP COLUMN album_artist"), "drop");
    db_.reset();
    scanner_.db = db_ = testing::open_shared(dir_.path() / "library.db");
    EXPECT_THAT(testing::must(db_->get_reread_paths(), "marked"), ElementsAre(root_.native()));
    EXPECT_EQ(testing::number(*db_, "SELECT COUNT(*) FROM tracks WHERE album_artist IS NULL"), 3);

    log::testing::Capture capture;
    const ScanResult filling = scan();
    EXPECT_EQ(reader_.calls(), 6);
    EXPECT_EQ(filling.progress.files_scanned, 3U);
    EXPECT_EQ(filling.progress.files_updated, 3U);
    EXPECT_EQ(filling.progress.files_failed, 0U);
    EXPECT_TRUE(capture.contains("the library's track fields grew"));
    EXPECT_EQ(testing::number(*db_, "SELECT COUNT(*) FROM tracks WHERE album_artist = 'Band'"), 3);
    EXPECT_THAT(testing::must(db_->get_reread_paths(), "marked"), IsEmpty());

    scan();
    EXPECT_EQ(reader_.calls(), 6);
}

// A scan of one folder knows the stored rows below it however their paths are spelt, and its
// own spelling does not matter either: nothing unchanged is read again.
TEST_F(ParallelScanTest, ARescanOfOneFolderKnowsItsRowsUnderEverySpelling) {
    make_files(150);
    scan();
    const std::string folder = (root_ / "d00").string();
    for (const auto& [from, to] : {std::pair{folder + "/t0001.wav", folder + "//t0001.wav"},
                                   std::pair{folder + "/t0002.wav", folder + "/./t0002.wav"},
                                   std::pair{folder + "/t0003.wav", folder + "/t0003.wav/"}}) {
        ASSERT_TRUE(db_->execute("UPDATE tracks SET path = ? WHERE path = ?", to, from));
    }
    for (const fs::path& spelling :
         {root_ / "d00", fs::path(folder + "/"), fs::path(root_.string() + "//d00/.")}) {
        testing::FakeReader again;
        scanner_.read_file = again.reader();
        const ScanResult result = parallel_scan(scanner_, spelling, log_.callback());
        EXPECT_EQ(again.calls(), 0) << spelling;
        EXPECT_EQ(result.progress.files_updated, 100U) << spelling;
        EXPECT_EQ(result.present_files.size(), 100U) << spelling;
    }
    EXPECT_EQ(tracks(), 150);
}

TEST_F(ParallelScanTest, TheChangeTestComparesWholeSeconds) {
    const fs::path same = testing::write_file(root_ / "same.wav", "", 1'600'000'000);
    const fs::path older = testing::write_file(root_ / "older.wav", "", 1'600'000'000);
    const fs::path before_1970 = testing::write_file(root_ / "old.wav", "", -100);
    const fs::path stored_minus = testing::write_file(root_ / "minus.wav", "", -100);
    scan();
    (void)db_->execute("UPDATE tracks SET modified_at = modified_at - 1 WHERE path = ?",
                       older.string());
    (void)db_->execute("UPDATE tracks SET modified_at = -1 WHERE path = ?", stored_minus.string());
    EXPECT_EQ(testing::number(*db_, "SELECT COUNT(*) FROM tracks WHERE modified_at = 0"), 1);
    const fs::path fresh = testing::write_file(root_ / "fresh.wav", "", 100);

    testing::FakeReader second;
    scanner_.read_file = second.reader();
    const ScanResult result = scan();
    EXPECT_EQ(second.calls(), 3);  // older, minus, fresh
    EXPECT_EQ(result.progress.files_added, 1U);
    EXPECT_EQ(result.progress.files_updated, 4U);  // two skipped, two rewritten
    EXPECT_EQ(result.progress.files_scanned, 5U);
    EXPECT_EQ(testing::number(*db_, "SELECT COUNT(*) FROM tracks WHERE modified_at = 0"), 2);
}

TEST_F(ParallelScanTest, LinkingGivesAlbumArtistAndTrackArtistTheirOwnRows) {
    const fs::path both = testing::write_file(root_ / "both.wav");
    const fs::path album_only = testing::write_file(root_ / "album-only.wav");
    reader_.tag(both, {.artist = "Y", .album = "Hits", .album_artist = "X"});
    reader_.tag(album_only, {.album = "Nameless"});
    scan();

    const auto x = testing::must(db_->get_or_create_artist("X"), "X");
    const auto y = testing::must(db_->get_or_create_artist("Y"), "Y");
    const auto linked = testing::must(
        db_->query_row(
            "SELECT artist_id, album_id FROM tracks WHERE path = ?",
            [](const base::sqlite::Row& row) -> DbResult<std::pair<std::int64_t, std::int64_t>> {
                return std::pair{*row.get<std::int64_t>(0), *row.get<std::int64_t>(1)};
            },
            both.string()),
        "linked");
    EXPECT_EQ(linked.first, y);
    EXPECT_EQ(testing::number(*db_, "SELECT COUNT(*) FROM albums WHERE title = 'Hits'"), 1);
    EXPECT_EQ(testing::number(*db_, fmt::format("SELECT COUNT(*) FROM albums WHERE id = {} AND "
                                                "artist_id = {}",
                                                linked.second, x)),
              1);
    EXPECT_EQ(testing::number(*db_, "SELECT COUNT(*) FROM albums WHERE title = 'Nameless'"), 0);
    EXPECT_EQ(testing::number(*db_,
                              "SELECT COUNT(*) FROM tracks WHERE album = 'Nameless' AND "
                              "album_id IS NULL AND artist_id IS NULL"),
              1);
}

TEST_F(ParallelScanTest, FilesThatCannotBeReadAreCountedAndListed) {
    const auto paths = make_files(3);
    reader_.fail(paths[1], "broken header");
    log::testing::Capture capture;
    const ScanResult result = scan();
    EXPECT_EQ(result.progress.files_scanned, 3U);
    EXPECT_EQ(result.progress.files_failed, 1U);
    EXPECT_EQ(result.progress.files_added, 2U);
    EXPECT_THAT(result.progress.failures,
                ElementsAre(ScanFailure{paths[1], "Failed to parse audio file: broken header"}));
    EXPECT_TRUE(
        capture.contains(fmt::format("Failed to process {}: Failed to parse audio file: "
                                     "broken header",
                                     paths[1].string())));
    EXPECT_EQ(tracks(), 2);
}

// The system's listing, except for one folder that is refused as a folder without access is.
class RefusingLister final : public DirectoryLister {
  public:
    explicit RefusingLister(fs::path refused) : refused_(std::move(refused)) {}
    std::expected<DirectoryListing, std::error_code> list(const fs::path& folder) const override {
        if (folder == refused_) {
            return std::unexpected(std::make_error_code(std::errc::permission_denied));
        }
        return system_directory_lister()->list(folder);
    }

  private:
    fs::path refused_;
};

// The system's listing with the lister's own looks at some files replaced: the change test
// takes what the listing saw and asks the system nothing more.
class RetimingLister final : public DirectoryLister {
  public:
    void look(std::string name, std::optional<std::int64_t> modified) {
        looks_[std::move(name)] = modified;
    }
    std::expected<DirectoryListing, std::error_code> list(const fs::path& folder) const override {
        auto listing = system_directory_lister()->list(folder);
        if (listing) {
            for (DirectoryEntry& entry : listing->entries) {
                if (auto look = looks_.find(entry.name); look != looks_.end()) {
                    entry.looked = true;
                    entry.modified = look->second;
                }
            }
        }
        return listing;
    }

  private:
    std::map<std::string, std::optional<std::int64_t>> looks_;
};

TEST_F(ParallelScanTest, TheChangeTestUsesTheListingsLookAtEachFile) {
    const auto paths = make_files(4);  // t0000..t0003, all at 1,600,000,000
    scan();
    auto lister = std::make_shared<RetimingLister>();
    lister->look("t0000.wav", 1'600'000'001);  // newer than stored: read again
    lister->look("t0001.wav", std::nullopt);    // the look failed: neither read nor found there
    lister->look("t0002.wav", 1'599'999'999);  // older than stored: unchanged
    scanner_.lister = lister;                    // t0003 is not looked at: the scan asks itself
    testing::FakeReader again;
    scanner_.read_file = again.reader();
    const ScanResult result = scan();
    EXPECT_EQ(again.calls(), 1);
    EXPECT_EQ(result.progress.files_updated, 3U);
    EXPECT_EQ(result.present_files.size(), 3U);
    EXPECT_FALSE(result.present_files.contains(paths[1].native()));
    EXPECT_TRUE(result.present_files.contains(paths[3].native()));
}

// A folder that cannot be listed is no file that failed: the walk warns and goes on.
TEST_F(ParallelScanTest, AFolderThatCannotBeListedIsAWarningNotAFailedFile) {
    const auto paths = make_files(150);  // d00 and d01
    scanner_.lister = std::make_shared<RefusingLister>(root_ / "d01");
    kestu::log::testing::Capture capture("warn");
    const ScanResult result = scan();
    EXPECT_EQ(result.progress.files_added, 100U);
    EXPECT_EQ(result.progress.files_failed, 0U);
    EXPECT_THAT(result.progress.failures, IsEmpty());
    EXPECT_TRUE(capture.contains("Failed to read directory " + (root_ / "d01").string() +
                                 ": Permission denied (os error 13)"));
    EXPECT_EQ(tracks(), 100);
}

// Such a path's text would name no file: storing it would re-add and remove it on every scan.
TEST_F(ParallelScanTest, APathThatIsNotUtf8IsFailedAndNotStored) {
    const fs::path odd = testing::write_file(root_ / "caf\xe9.wav");
    const ScanResult result = scan();
    EXPECT_EQ(reader_.calls(), 0);
    EXPECT_THAT(result.progress.failures, ElementsAre(ScanFailure{odd, "path is not valid UTF-8"}));
    EXPECT_EQ(result.progress.files_failed, 1U);
    EXPECT_EQ(tracks(), 0);
}

TEST_F(ParallelScanTest, ATrackThatCannotBeStoredIsLoggedAndCountedAsFailed) {
    const auto paths = make_files(3);
    ASSERT_TRUE(db_->execute_sql(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON tracks WHEN NEW.title = 't0001' BEGIN "
        "SELECT RAISE(ABORT, 'refused by test'); END"));
    log::testing::Capture capture;
    const ScanResult result = scan();
    EXPECT_EQ(result.progress.files_added, 2U);
    EXPECT_EQ(result.progress.files_failed, 1U);
    ASSERT_EQ(result.progress.failures.size(), 1U);
    EXPECT_EQ(result.progress.failures[0].path, paths[1]);
    EXPECT_THAT(result.progress.failures[0].error, HasSubstr("refused by test"));
    EXPECT_TRUE(capture.contains("Failed to store track " + paths[1].string()));
    EXPECT_EQ(tracks(), 2);
}

// A commit that fails must not leave the transaction open (the next chunk would join it and the
// whole lot would be lost at close) nor count its tracks as added.
TEST_F(ParallelScanTest, AFailedCommitIsRolledBackAndCountedAsFailed) {
    testing::seed_other_track(*db_);  // chunk by chunk
    make_files(1000);
    std::atomic<bool> fail_commits{true};
    ::sqlite3_commit_hook(
        kestu::library::detail::connection_of(*db_).handle(),
        [](void* fail) { return static_cast<std::atomic<bool>*>(fail)->load() ? 1 : 0; },
        &fail_commits);
    int reports = 0;
    log::testing::Capture capture;
    const ScanResult result = parallel_scan(scanner_, root_, [&](const ScanProgressSnapshot&) {
        if (++reports == 2) {
            fail_commits = false;  // the first chunk's commit has failed by now
        }
    });
    ::sqlite3_commit_hook(kestu::library::detail::connection_of(*db_).handle(), nullptr, nullptr);

    EXPECT_EQ(result.progress.files_added, 500U);
    EXPECT_EQ(result.progress.files_failed, 500U);
    ASSERT_EQ(result.progress.failures.size(), 500U);
    EXPECT_THAT(result.progress.failures[0].error, HasSubstr("Failed to store track: "));
    EXPECT_TRUE(capture.contains("Failed to commit 500 tracks, rolled back: "));
    EXPECT_EQ(tracks(), 501);

    const ScanResult again = scan();  // the next scan completes the library
    EXPECT_EQ(again.progress.files_added, 500U);
    EXPECT_EQ(tracks(), 1001);
}

// ---- First load: a scan into an empty library writes in one transaction and builds the
// look-up indexes at its end ----

// Every stored column but added_at, with track ids less `offset`.
std::vector<std::string> stored_rows(Database& db, std::int64_t offset) {
    return testing::texts(
        db, fmt::format(
                "SELECT quote(id - {}) || quote(path) || quote(title) || quote(artist) || "
                "quote(album) || quote(album_artist) || quote(album_id) || quote(artist_id) || "
                "quote(track_number) || quote(duration_ms) || quote(file_size) || "
                "quote(library_id) || quote(modified_at) || quote(play_count) FROM tracks WHERE "
                "path != '/elsewhere/other.wav' ORDER BY id",
                offset));
}

class FirstLoadTest : public ParallelScanTest {
  protected:
    void SetUp() override {
        ParallelScanTest::SetUp();
        // Each load here is one whole load, however slow the machine; the test of the hold sets
        // its own.
        scanner_.first_load_hold = std::chrono::hours(1);
        fresh_schema_ = testing::schema_objects(*db_);
        paths_ = make_files(1001);
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            reader_.tag(paths_[i], {.artist = fmt::format("A{}", i % 7),
                                    .album = fmt::format("Album {}", i % 5),
                                    .album_artist = i % 3 == 0 ? std::optional<std::string>("X")
                                                               : std::nullopt});
        }
    }

    std::vector<std::string> fresh_schema_;
    std::vector<fs::path> paths_;
};

TEST_F(FirstLoadTest, StoresWhatChunkByChunkWritesStoreAndLeavesTheSchemaWhole) {
    // The same tree, scanned chunk by chunk into a library that holds one other track.
    testing::TempFolder other_dir;
    auto chunked_db = testing::open_shared(other_dir.path() / "library.db");
    testing::seed_other_track(*chunked_db);
    Scanner chunked = scanner_;
    chunked.db = chunked_db;
    testing::SnapshotLog chunked_log;
    std::optional<LibraryChanges> chunked_changes;
    {
        ChangeRecorder recorder(*chunked_db);
        parallel_scan(chunked, root_, chunked_log.callback());
        chunked_changes = recorder.collect();
    }

    std::optional<LibraryChanges> changes;
    {
        ChangeRecorder recorder(*db_);
        const ScanResult result = scan();
        changes = recorder.collect();
        EXPECT_EQ(result.progress.files_added, 1001U);
        EXPECT_EQ(result.progress.files_failed, 0U);
    }

    EXPECT_EQ(stored_rows(*db_, 0), stored_rows(*chunked_db, 1));
    ASSERT_EQ(stored_rows(*db_, 0).size(), 1001U);
    for (const char* sql : {"SELECT quote(id) || quote(title) || quote(artist_id) FROM albums "
                            "ORDER BY id",
                            "SELECT quote(id) || quote(name) FROM artists ORDER BY id"}) {
        EXPECT_EQ(testing::texts(*db_, sql), testing::texts(*chunked_db, sql)) << sql;
    }
    EXPECT_EQ(testing::schema_objects(*db_), fresh_schema_);
    EXPECT_EQ(testing::texts(*db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

    // The change record and the reports read the same (the other library's track ids one up).
    ASSERT_TRUE(changes && chunked_changes);
    for (std::int64_t& id : chunked_changes->tracks) {
        --id;
    }
    EXPECT_EQ(*changes, *chunked_changes);
    ASSERT_EQ(log_.snapshots.size(), chunked_log.snapshots.size());
    for (std::size_t i = 0; i < log_.snapshots.size(); ++i) {
        EXPECT_EQ(log_.snapshots[i].files_added, chunked_log.snapshots[i].files_added) << i;
    }
}

// With a search index made anew, the load fills it beside its writes; the refresh completes
// that fill, and the index holds what a rebuild from the stored library gives.
TEST_F(FirstLoadTest, FillsAFreshSearchIndexAsARebuildWould) {
    const fs::path filled_folder = dir_.path() / "filled";
    auto index = SearchIndex::open_or_create(filled_folder);
    ASSERT_TRUE(index);
    scanner_.search_index = *index;
    ScanResult result = scan();
    ASSERT_NE(result.index_fill, nullptr);

    // The refresh reads on the scan's connection and the commands' one side by side, as the
    // program does: two connections, never one used from two threads.
    const WithDatabase with_db = [&](const std::function<void(Database&)>& work) { work(*db_); };
    auto scanned_on = testing::open_shared(dir_.path() / "library.db");
    const PostScanRefresh refreshed = refresh_after_scan(with_db, index->get(), true, std::nullopt,
                                                         scanned_on.get(), result.index_fill.get());
    EXPECT_TRUE(result.index_fill->complete({}, {}, {}).value_or(false));  // no rebuild was needed
    result.index_fill.reset();
    EXPECT_FALSE((*index)->needs_rebuild());
    // The caches, read beside the fill, are stored and handed on as the refresh always does.
    ASSERT_TRUE(refreshed.caches.albums && refreshed.caches.artists && refreshed.folder_tree);
    EXPECT_EQ(refreshed.caches.albums, db_->get_albums().value());
    EXPECT_EQ(refreshed.caches.artists, db_->get_artists().value());
    EXPECT_EQ(db_->get_setting("album_cache").value(), to_json_text(*refreshed.caches.albums));
    EXPECT_EQ(db_->get_setting("artist_cache").value(), to_json_text(*refreshed.caches.artists));
    EXPECT_EQ(db_->get_setting("folder_tree_cache").value(), refreshed.folder_tree_text);

    const fs::path rebuilt_folder = dir_.path() / "rebuilt";
    auto rebuilt = SearchIndex::open_or_create(rebuilt_folder);
    ASSERT_TRUE(rebuilt);
    rebuild_search_index(with_db, **rebuilt, "test");
    const std::vector<std::string> documents = testing::stored_documents(filled_folder);
    EXPECT_EQ(documents, testing::stored_documents(rebuilt_folder));
    EXPECT_GT(documents.size(), 2002U);  // each track's document and id mapping, and more
}

// Whether the end fails at the commit or at building the indexes, nothing of the load stays,
// the schema is whole, every track is counted as failed and none as added, and the next scan
// stores them all.
TEST_F(FirstLoadTest, OneThatCannotFinishIsRolledBackWhole) {
    auto index = SearchIndex::open_or_create(dir_.path() / "search_index");
    ASSERT_TRUE(index);
    scanner_.search_index = *index;
    sqlite3* handle = kestu::library::detail::connection_of(*db_).handle();
    const auto refuse_commit = [](void*) { return 1; };
    const auto refuse_index = [](void*, int action, const char*, const char*, const char*,
                                 const char*) {
        return action == SQLITE_CREATE_INDEX ? SQLITE_DENY : SQLITE_OK;
    };
    struct Failure {
        const char* name;
        bool at_commit;
        const char* log;
    };
    for (const Failure& failure : {Failure{"commit", true, "Failed to commit the first load"},
                                   Failure{"index", false, "Failed to complete the first load"}}) {
        SCOPED_TRACE(failure.name);
        if (failure.at_commit) {
            ::sqlite3_commit_hook(handle, refuse_commit, nullptr);
        } else {
            ::sqlite3_set_authorizer(handle, refuse_index, nullptr);
        }
        log::testing::Capture capture;
        const ScanResult result = scan();
        ::sqlite3_commit_hook(handle, nullptr, nullptr);
        ::sqlite3_set_authorizer(handle, nullptr, nullptr);
        EXPECT_EQ(result.index_fill, nullptr);  // nothing of the index's fill either

        EXPECT_EQ(result.progress.files_added, 0U);
        EXPECT_EQ(result.progress.files_failed, 1001U);
        ASSERT_EQ(result.progress.failures.size(), 1001U);
        EXPECT_THAT(result.progress.failures[0].error, HasSubstr("Failed to store track: "));
        EXPECT_TRUE(capture.contains(failure.log));
        EXPECT_EQ(tracks(), 0);
        EXPECT_EQ(testing::schema_objects(*db_), fresh_schema_);
    }
    EXPECT_TRUE((*index)->needs_rebuild());
    EXPECT_THAT((*index)->search_tracks("doc_type:1", 10).value(), IsEmpty());
    const ScanResult again = scan();
    EXPECT_EQ(again.progress.files_added, 1001U);
    EXPECT_EQ(tracks(), 1001);
    EXPECT_EQ(testing::schema_objects(*db_), fresh_schema_);
}

// Other writers wait for the write lock for a few seconds only: a load whose next chunk could
// take it past a second commits, and the rest goes chunk by chunk.
TEST_F(FirstLoadTest, EndsBeforeItHoldsTheWriteLockForLong) {
    scanner_.first_load_hold = std::chrono::milliseconds(1000);
    std::atomic<int> seen{0};
    reader_.before_read([&](const fs::path&) {
        if (seen.fetch_add(1) == 700) {  // in the second chunk
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
    });
    int commits = 0;
    sqlite3* handle = kestu::library::detail::connection_of(*db_).handle();
    ::sqlite3_commit_hook(
        handle,
        [](void* count) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &commits);
    auto index = SearchIndex::open_or_create(dir_.path() / "search_index");
    ASSERT_TRUE(index);
    scanner_.search_index = *index;
    const ScanResult result = scan();
    ::sqlite3_commit_hook(handle, nullptr, nullptr);
    // Written in more than one load, the tracks never all reach the fill: the refresh rebuilds.
    EXPECT_EQ(result.index_fill, nullptr);
    // The CUE phase's, the first two chunks together, the third. A slow machine can end the
    // load after the first chunk already (one commit more); a load that kept the lock through
    // the pause would make one commit fewer.
    EXPECT_GE(commits, 3);
    EXPECT_EQ(result.progress.files_added, 1001U);
    EXPECT_EQ(tracks(), 1001);
    EXPECT_EQ(testing::schema_objects(*db_), fresh_schema_);
}

// ---- CUE phase, through a stand-in sheet reader ----

class CueScanTest : public ParallelScanTest {
  protected:
    void SetUp() override {
        ParallelScanTest::SetUp();
        scanner_.read_cue_sheet =
            [this](const fs::path& sheet,
                   std::int64_t library_id) -> std::expected<std::vector<Track>, CueTracksError> {
            ++sheets_read_;
            if (on_sheet_) {
                on_sheet_(sheet);
            }
            if (sheet.stem() == "broken") {
                return std::unexpected(CueError::no_tracks());
            }
            std::vector<Track> tracks;
            for (std::uint32_t n = 1; n <= 3; ++n) {
                Track track;
                track.path = sheet.parent_path() / (sheet.stem().string() + ".flac");
                track.title = fmt::format("Part {}", n);
                track.artist = "Y";
                track.album = "Live";
                track.album_artist = "X";
                track.codec = "FLAC";
                track.library_id = library_id;
                track.cue_sheet_path = sheet;
                track.cue_track_number = n;
                track.cue_start_ms = (n - 1) * 1000;
                tracks.push_back(track);
            }
            return tracks;
        };
    }

    int sheets_read_ = 0;
    std::function<void(const fs::path&)> on_sheet_;
};

TEST_F(CueScanTest, ASheetReplacesThePlainRowOfItsAudioFile) {
    const fs::path flac = testing::write_file(root_ / "album.flac", "", 1'600'000'000);
    scan();  // no sheet yet: one plain row
    ASSERT_EQ(tracks(), 1);
    testing::write_file(root_ / "album.cue");
    testing::write_file(root_ / "other.wav");

    testing::FakeReader second;
    scanner_.read_file = second.reader();
    log_.snapshots.clear();
    const ScanResult result = scan();
    EXPECT_EQ(second.calls(), 1);                       // other.wav only
    EXPECT_EQ(log_.snapshots.front().files_found, 2U);  // the sheet and other.wav
    EXPECT_EQ(result.progress.files_scanned, 1U);
    EXPECT_THAT(result.audio_files, ::testing::UnorderedElementsAre(flac, root_ / "other.wav"));
    EXPECT_EQ(testing::number(*db_,
                              "SELECT COUNT(*) FROM tracks WHERE cue_track_number IS "
                              "NULL AND path LIKE '%album.flac'"),
              0);
    EXPECT_EQ(testing::number(*db_,
                              "SELECT COUNT(*) FROM tracks WHERE cue_track_number IS NOT "
                              "NULL"),
              3);
    // The CUE variant links its album and its artist like any other track.
    EXPECT_EQ(testing::number(*db_,
                              "SELECT COUNT(*) FROM tracks WHERE cue_track_number IS NOT "
                              "NULL AND artist_id IS NOT NULL AND album_id IS NOT NULL"),
              3);
}

TEST_F(CueScanTest, ASheetThatFailsLeavesItsAudioFileToThePlainScan) {
    testing::write_file(root_ / "broken.cue");
    const fs::path flac = testing::write_file(root_ / "broken.flac");
    log::testing::Capture capture;
    const ScanResult result = scan();
    EXPECT_TRUE(
        capture.contains(fmt::format("Failed to process CUE file {}: No tracks found in CUE "
                                     "sheet (audio file will be scanned as single track)",
                                     (root_ / "broken.cue").string())));
    EXPECT_EQ(reader_.calls(), 1);
    EXPECT_EQ(result.progress.files_added, 1U);
    EXPECT_EQ(testing::texts(*db_, "SELECT path FROM tracks"), std::vector{flac.string()});
}

// Nothing of the sheets was stored, so their audio files are scanned as single tracks.
TEST_F(CueScanTest, AFailedCommitOfTheSheetsLeavesTheirAudioFilesToThePlainScan) {
    testing::write_file(root_ / "album.cue");
    const fs::path flac = testing::write_file(root_ / "album.flac");
    int commits = 0;
    ::sqlite3_commit_hook(
        kestu::library::detail::connection_of(*db_).handle(),
        [](void* count) { return (*static_cast<int*>(count))++ == 0 ? 1 : 0; }, &commits);
    log::testing::Capture capture;
    const ScanResult result = scan();
    ::sqlite3_commit_hook(kestu::library::detail::connection_of(*db_).handle(), nullptr, nullptr);
    EXPECT_TRUE(capture.contains("Failed to commit the CUE sheets, rolled back: "));
    EXPECT_EQ(reader_.calls(), 1);
    EXPECT_EQ(result.progress.files_added, 1U);
    EXPECT_EQ(testing::texts(*db_, "SELECT path FROM tracks"), std::vector{flac.string()});
}

TEST_F(CueScanTest, CancelledDuringTheCuePhase) {
    testing::write_file(root_ / "a" / "one.cue");
    testing::write_file(root_ / "b" / "two.cue");
    make_files(3);
    on_sheet_ = [&](const fs::path&) { cancel_->store(true); };
    log::testing::Capture capture;
    const ScanResult result = scan();
    EXPECT_EQ(sheets_read_, 1);
    EXPECT_EQ(tracks(), 3);  // the first sheet's tracks, committed
    EXPECT_EQ(log_.snapshots.size(), 1U);
    EXPECT_TRUE(capture.contains("Parallel scan cancelled"));
    EXPECT_EQ(result.progress.files_scanned, 0U);
    EXPECT_TRUE(result.progress.is_complete);
    EXPECT_EQ(reader_.calls(), 0);
}

TEST_F(ParallelScanTest, CancelledWhileTheThirdChunkIsRead) {
    const auto paths = make_files(1600);
    std::atomic<int> seen{0};
    reader_.before_read([&](const fs::path&) {
        if (seen.fetch_add(1) == 1000) {
            cancel_->store(true);
        }
    });
    log::testing::Capture capture;
    const ScanResult result = scan();
    EXPECT_TRUE(capture.contains("Parallel scan cancelled"));
    EXPECT_GE(reader_.calls(), 1001);
    EXPECT_LT(reader_.calls(), 1500);      // chunk 3 cut short, chunk 4 never read
    EXPECT_EQ(log_.snapshots.size(), 4U);  // the first and one per chunk read
    EXPECT_GE(result.progress.files_added, 1001U);
    EXPECT_EQ(tracks(), static_cast<std::int64_t>(result.progress.files_added));
    EXPECT_TRUE(result.progress.is_complete);
}

}  // namespace
}  // namespace kestu::library
