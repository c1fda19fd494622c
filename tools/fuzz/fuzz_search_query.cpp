// libFuzzer target: the search text parser on arbitrary text, and the FTS5 expression made from
// what it accepts, which SQLite's FTS5 must take as it is. Built and run by scripts/fuzz.

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/search/search_query.hpp"
#include "tools/fuzz/memory_database.hpp"

namespace library = kestu::library;

namespace {

// An empty full-text table with the index's columns.
sqlite3* database() {
    // Built on the first call and kept for the whole process, so all inputs share one table, into
    // which nothing is inserted.
    static sqlite3* db = [] {
        std::string create = "CREATE VIRTUAL TABLE search USING fts5(";
        for (std::size_t field = 0; field < library::search_field_count; ++field) {
            create += field == 0 ? "" : ", ";
            const auto field_name = static_cast<library::SearchField>(field);
            create += library::search_field_name(field_name);
            create += field_name == library::SearchField::folder_path ? " UNINDEXED" : "";
        }
        create += ")";
        return kestu::fuzz::open_memory_database(create);
    }();
    return db;
}

constexpr std::array kDefaultFields{library::SearchField::track_title,
                                    library::SearchField::track_artist,
                                    library::SearchField::album_title};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto query = library::parse_search_query(text);
    if (!query) {
        // A position equal to size is allowed, for an error at the very end: a text of 3 bytes
        // accepts 0 to 3.
        if (query.error().position > size) {
            std::abort();
        }
        (void)query.error().text();
        return 0;
    }
    const auto match = library::to_fts5_match(*query, kDefaultFields);
    if (!match) {
        return 0;
    }
    sqlite3_stmt* statement = nullptr;
    // The SQL is constant, so a failure here concerns the table or the connection and not the
    // input; the expression is bound below, and FTS5 parses it during the step.
    if (sqlite3_prepare_v2(database(), "SELECT rowid FROM search WHERE search MATCH ?", -1,
                           &statement, nullptr) != SQLITE_OK) {
        std::abort();
    }
    sqlite3_bind_text(statement, 1, match->data(), static_cast<int>(match->size()),
                      SQLITE_TRANSIENT);
    // The table is empty, so an accepted expression matches no row and the first step gives
    // SQLITE_DONE; any other result counts as a refusal.
    if (sqlite3_step(statement) != SQLITE_DONE) {
        std::fprintf(stderr, "FTS5 refused: %s\n%s\n", sqlite3_errmsg(database()), match->c_str());
        std::abort();
    }
    // The connection outlives this input, so the statement has to be released here, or statements
    // would pile up over a run.
    sqlite3_finalize(statement);
    return 0;
}
