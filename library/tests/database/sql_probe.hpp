#pragma once

// Looks into a library file for the schema and upgrade tests: raw SQL answers, the upgrade's log
// lines, and a file written as an older build left it.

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

// Column 0 of every row, as text.
inline std::vector<std::string> texts(Database& db, std::string_view sql) {
    return must(db.query_texts(sql), "query");
}

// Column 0 of the first row, as an integer.
inline std::int64_t number(Database& db, std::string_view sql) {
    return must(
        db.query_row(sql, [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }),
        "query");
}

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
