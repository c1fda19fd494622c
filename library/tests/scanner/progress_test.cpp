// The progress record of a scan: snapshots, the front end's record and its JSON text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "library/scanner/scan_progress.hpp"
#include "library/tests/matchers.hpp"
#include "scan_support.hpp"

namespace kestu::library {
namespace {

using namespace testing;

// Follows scan progress from the shared counters to what the front end receives. A
// ScanProgressState is changed by the scan and copied by snapshot(); make_folder_scan_progress
// turns such a copy into the record for one folder, and serialize_scan_progress writes that record
// as JSON. The reporter joins the first two steps and hands the record to a sink. The tests build
// each stage by hand, so no folder is walked and no database is opened.
TEST(ScanProgressTest, SnapshotsCopyCountersFailuresAndTheCurrentFileUntilComplete) {
    ScanProgressState state(7);
    state.files_scanned += 3;
    state.files_added += 1;
    state.files_updated += 1;
    state.files_failed += 1;
    state.set_current_file("/m/b.flac");
    // Failures must come out in the order they were recorded, since ElementsAre below compares
    // position by position.
    state.record_failure("/m/a.flac", "Unsupported format");
    state.record_failure("/m/c.flac", "Failed to read file: gone");

    const ScanProgressSnapshot running = state.snapshot(false);
    EXPECT_EQ(running.files_found, 7U);
    EXPECT_EQ(running.files_scanned, 3U);
    EXPECT_EQ(running.files_added, 1U);
    EXPECT_EQ(running.files_updated, 1U);
    EXPECT_EQ(running.files_failed, 1U);
    EXPECT_EQ(running.current_file, "/m/b.flac");
    EXPECT_FALSE(running.is_complete);
    EXPECT_THAT(running.failures,
                ElementsAre(ScanFailure{"/m/a.flac", "Unsupported format"},
                            ScanFailure{"/m/c.flac", "Failed to read file: gone"}));

    // Nothing clears the current file by hand: passing true is what leaves it out. The failures
    // are copied rather than drained, so this second snapshot holds the same two as the first.
    const ScanProgressSnapshot complete = state.snapshot(true);
    EXPECT_TRUE(complete.is_complete);
    EXPECT_EQ(complete.current_file, std::nullopt);
    EXPECT_EQ(complete.failures, running.failures);
}

TEST(ScanProgressTest, TheRecordsJsonHasItsKeysInOrder) {
    FolderScanProgress progress;
    // The quote and the backslash must be escaped in the JSON, while the é in the failed file
    // below stays as plain UTF-8.
    progress.folder = "/m/\"Q\"\\x";
    progress.files_found = 4;
    progress.files_scanned = 3;
    progress.files_added = 2;
    progress.files_failed = 1;
    progress.failed_files = {{"/m/é.flac", "Unsupported format"}};
    EXPECT_EQ(serialize_scan_progress(progress),
              R"({"folder":"/m/\"Q\"\\x","files_found":4,"files_scanned":3,"files_added":2,)"
              R"("files_failed":1,"current_file":null,"is_complete":false,)"
              R"("failed_files":[["/m/é.flac","Unsupported format"]],"error":null})");
    // The same record is used again, so fields not set here keep their earlier values.
    progress.current_file = "/m/a.flac";
    progress.is_complete = true;
    progress.failed_files.clear();
    progress.error = "Failed to save album_cache: database or disk is full";
    EXPECT_THAT(
        serialize_scan_progress(progress),
        ::testing::HasSubstr(R"("current_file":"/m/a.flac","is_complete":true,)"
                             R"("failed_files":[],)"
                             R"("error":"Failed to save album_cache: database or disk is full"})"));
    // A kept folder is a notice beside the failure, named only when there is one.
    progress.error.reset();
    // An unset error is still written as null, but an unset notice has no key at all, which is why
    // the first expected text ends at "error".
    progress.notice = "The folder /m is empty or not mounted: its 2 tracks were kept";
    EXPECT_THAT(serialize_scan_progress(progress),
                ::testing::EndsWith(R"("error":null,"notice":"The folder /m is empty or not )"
                                    R"(mounted: its 2 tracks were kept"})"));
}

TEST(ScanProgressTest, TheRecordCarriesNoUpdatedCountAndWritesOddPathsAsText) {
    ScanProgressState state(2);
    // The byte 0xFF can't occur in UTF-8, so the record replaces it with U+FFFD, the bytes EF BF
    // BD, to remain valid text.
    state.record_failure("/m/\xff.flac", "path is not valid UTF-8");
    const ScanProgressSnapshot before = state.snapshot(false);
    // The two snapshots differ in this counter alone, so equal records show that it is left out.
    state.files_updated += 5;
    const ScanProgressSnapshot after = state.snapshot(false);

    EXPECT_EQ(make_folder_scan_progress("/m", before), make_folder_scan_progress("/m", after));
    EXPECT_EQ(before.failures.front().path.native(), "/m/\xff.flac");  // the snapshot keeps it raw
    EXPECT_THAT(make_folder_scan_progress("/m", before).failed_files,
                ElementsAre(Pair("/m/\xEF\xBF\xBD.flac", "path is not valid UTF-8")));
}

TEST(ScanProgressTest, TheReporterSendsEachSnapshotForItsFolder) {
    auto sink = std::make_shared<testing::RecordingSink>();
    const ProgressCallback report = report_scan_progress("/music", sink);
    ScanProgressState state(1);
    report(state.snapshot(false));
    state.files_scanned += 1;
    report(state.snapshot(true));
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].folder, "/music");
    EXPECT_EQ(records[1].files_scanned, 1U);
    EXPECT_TRUE(records[1].is_complete);

    report_scan_progress("/music", nullptr)(state.snapshot(true));  // no sink: dropped
}

}  // namespace
}  // namespace kestu::library
