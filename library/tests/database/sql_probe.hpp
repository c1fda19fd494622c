#pragma once

// Looks into a library file for the schema and upgrade tests: raw SQL answers, the upgrade's log
// lines, and a file written as an older build left it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// A file as an older release wrote it: the raw connection, none of the open sequence.
inline void write_raw(const std::filesystem::path& file, std::string_view sql) {
    auto connection = must(base::sqlite::Connection::open(file), "raw open");
    must(connection.execute_batch(sql), "raw sql");
}

}  // namespace kestu::library::testing
