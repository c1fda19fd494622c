#pragma once

// Looks into a library file for the schema and upgrade tests: the upgrade's log lines, and a file
// written as an older build left it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_testing.hpp"
#include "fixture_library.hpp"
#include "library/database/database.hpp"

namespace kestu::library::testing {

// The upgrade's log lines, one for each of its steps.
namespace migration_line {
inline const std::string cue_sheet_path = "Migration: Adding cue_sheet_path column to tracks table";
inline const std::string cue_track_number =
    "Migration: Adding cue_track_number column to tracks table";
inline const std::string cue_start_ms = "Migration: Adding cue_start_ms column to tracks table";
inline const std::string cue_end_ms = "Migration: Adding cue_end_ms column to tracks table";
inline const std::string drop_path_index =
    "Migration: Dropping old unique index on tracks.path to support CUE virtual tracks";
inline const std::string artist_image_path = "Migration: Adding image_path column to artists table";
}  // namespace migration_line

// The lines of a file from before every step, in the order the steps run.
inline const std::vector<std::string> kEveryMigrationLine = {
    migration_line::cue_sheet_path,  migration_line::cue_track_number,
    migration_line::cue_start_ms,    migration_line::cue_end_ms,
    migration_line::drop_path_index, migration_line::artist_image_path,
};

// The database's log lines (the upgrade's "Migration: ..." lines), in order.
inline std::vector<std::string> migration_lines(const log::testing::Capture& capture) {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
        if (record.target == kDatabaseLogTarget) {
            lines.push_back(record.message);
        }
    }
    return lines;
}

// Each artist as "name|sort name|image path", a missing image path as "null".
inline std::vector<std::string> artist_rows(Database& db) {
    return texts(db,
                 "SELECT name || '|' || sort_name || '|' || IFNULL(image_path, 'null') FROM "
                 "artists");
}

// What an upgraded file at `file` allows: a CUE track stored over the plain file's `path`, and a
// second open that finds nothing left to do.
inline void expect_upgrade_complete(Database& db, const std::filesystem::path& file,
                                    const std::string& path, const std::string& title) {
    Track cue = make_track(path, title, 1);
    cue.cue_track_number = 1;
    cue.cue_start_ms = 0;
    EXPECT_TRUE(db.upsert_track(cue));

    log::testing::Capture again;
    auto reopened = open_database(file);
    EXPECT_THAT(migration_lines(again), ::testing::IsEmpty());
}

// A file as an older release wrote it: the raw connection, none of the open sequence.
inline void write_raw(const std::filesystem::path& file, std::string_view sql) {
    auto connection = must(base::sqlite::Connection::open(file), "raw open");
    must(connection.execute_batch(sql), "raw sql");
}

}  // namespace kestu::library::testing
