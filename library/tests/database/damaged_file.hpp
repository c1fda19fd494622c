#pragma once

// A library file damaged as a failing disk or a copy cut short leaves it: a few of its pages
// overwritten with noise, the schema (and so the open) intact.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.hpp"

#include "library/database/database.hpp"
#include "library/tests/test_support.hpp"

namespace kestu::library::testing {

// A library of `count` tracks below /music, its log folded into the file, then closed.
inline void write_library(const std::filesystem::path& file, int count) {
    auto db = must(Database::open(file), "open");
    must(db.execute_sql("BEGIN"), "begin");
    for (int i = 0; i < count; ++i) {
        Track track;
        track.path = "/music/Album " + std::to_string(i / 10) + "/" + std::to_string(i) + ".flac";
        track.title = "Song " + std::to_string(i);
        track.codec = "FLAC";
        track.library_id = kDefaultLibraryId;
        must(db.upsert_track(track), "track");
    }
    must(db.execute_sql("COMMIT"), "commit");
    must(db.execute_sql("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

// Overwrites `count` of the pages that hold the tracks' rows (4 KiB each, picked by the seed)
// with noise: the open, which reads the schema, still succeeds.
inline void overwrite_track_pages(const std::filesystem::path& file, unsigned seed, int count) {
    std::vector<std::int64_t> pages;
    {
        auto connection = must(base::sqlite::Connection::open(file), "open");
        auto statement = must(connection.prepare("SELECT pageno FROM dbstat WHERE name = "
                                                 "'tracks' AND pagetype = 'leaf' ORDER BY pageno"),
                              "pages");
        while (must(statement.step(), "page") == base::sqlite::Step::row) {
            pages.push_back(must(statement.row().get<std::int64_t>(0), "page number"));
        }
    }
    std::mt19937 noise(seed);
    std::shuffle(pages.begin(), pages.end(), noise);
    pages.resize(std::min<std::size_t>(pages.size(), static_cast<std::size_t>(count)));
    constexpr std::int64_t kPage = 4096;
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    for (const std::int64_t page : pages) {
        std::string bytes(kPage, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(noise());
        }
        out.seekp(static_cast<std::streamoff>((page - 1) * kPage));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

}  // namespace kestu::library::testing
