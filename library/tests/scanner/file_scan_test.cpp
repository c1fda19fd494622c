// Adding single files to the library "Individual Files".

#include "library/scanner/file_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/database/database.hpp"
#include "library/tests/matchers.hpp"
#include "watcher/watcher_support.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Keeps a copy of each progress report in arrival order, so a test can check how many were sent as
// well as what they held.
class RecordingSink final : public ScanProgressSink {
  public:
    void scan_progress(const FolderScanProgress& progress) override { records.push_back(progress); }
    std::vector<FolderScanProgress> records;
};

class FileScanTest : public ::testing::Test {
  protected:
    // Each call makes a new sink, so `sink_->records` holds the reports of the latest scan alone.
    // The database and the cancel flag carry over, which lets a second call meet the rows of the
    // first.
    std::expected<FolderScanProgress, std::string> scan(const std::vector<fs::path>& paths) {
        sink_ = std::make_shared<RecordingSink>();
        return scan_files_task(sink_, db_path_, paths, cancel_);
    }
    std::vector<Track> tracks() {
        auto db = Database::open(db_path_);
        return db->get_tracks(std::nullopt).value();
    }

    TempFolder dir_;
    // Built from `dir_`, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path db_path_ = dir_.path() / "library.db";
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingSink> sink_;
};

TEST_F(FileScanTest, NoAudioFilesStillCreatesTheLibraryAndSendsNothing) {
    write_wav(dir_.path() / "sheet.cue", 1);
    // The image is never written to disk, yet it must not come back as a failed file: neither path
    // counts as audio.
    auto result = scan({dir_.path() / "sheet.cue", dir_.path() / "cover.jpg"});
    ASSERT_TRUE(result) << result.error();
    FolderScanProgress expected;
    expected.folder = "Individual Files";
    expected.is_complete = true;
    EXPECT_EQ(*result, expected);
    EXPECT_THAT(sink_->records, IsEmpty());
    auto db = Database::open(db_path_);
    EXPECT_TRUE(db->find_library_id_by_name("Individual Files"));
}

TEST_F(FileScanTest, AddsNewFilesRecordsFailuresAndSkipsUnchangedOnes) {
    const fs::path a = dir_.path() / "a.wav";
    const fs::path b = dir_.path() / "b.wav";
    const fs::path missing = dir_.path() / "missing.wav";
    write_wav(a, 800);
    write_wav(b, 800);
    cancel_->store(true);  // a request made before the scan is forgotten

    // Four paths, one of them a repeat: 3 added + 1 failed = 4 scanned.
    auto first = scan({a, b, a, missing});
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(cancel_->load());
    EXPECT_EQ(first->files_found, 4u);
    EXPECT_EQ(first->files_scanned, 4u);
    EXPECT_EQ(first->files_added, 3u);  // a path given twice is written twice
    EXPECT_EQ(first->files_failed, 1u);
    ASSERT_THAT(first->failed_files, SizeIs(1));
    EXPECT_EQ(first->failed_files[0].first, missing.string());
    // One report opens the scan with the total already known; the last equals the returned result.
    ASSERT_THAT(sink_->records, SizeIs(2));
    EXPECT_FALSE(sink_->records[0].is_complete);
    EXPECT_EQ(sink_->records[0].files_found, 4u);
    EXPECT_EQ(sink_->records[1], *first);

    auto stored = tracks();
    // Three writes leave two rows, because the second write of `a` lands on the row of the first.
    ASSERT_THAT(stored, SizeIs(2));
    auto db = Database::open(db_path_);
    const auto library = db->find_library_id_by_name("Individual Files");
    EXPECT_EQ(stored[0].library_id, *library);

    // Unchanged files still count as scanned, but neither as added nor as failed.
    auto again = scan({a, b});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->files_scanned, 2u);
    EXPECT_EQ(again->files_added, 0u);
    EXPECT_EQ(again->files_failed, 0u);
}

TEST_F(FileScanTest, UnopenableDatabaseIsTheError) {
    // A regular file stands where the database path needs a folder, so the database cannot be
    // created below it.
    write_wav(dir_.path() / "file", 1);
    sink_ = std::make_shared<RecordingSink>();
    cancel_->store(true);
    auto result = scan_files_task(sink_, dir_.path() / "file" / "library.db",
                                  {dir_.path() / "a.wav"}, cancel_);
    ASSERT_FALSE(result);
    EXPECT_THAT(sink_->records, IsEmpty());
    // The earlier request survives here, whereas a scan that gets its database open clears it.
    EXPECT_TRUE(cancel_->load());
}

}  // namespace
}  // namespace kestu::library
