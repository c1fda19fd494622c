// libFuzzer target: the smart-playlist rule reader on arbitrary text, and the SQL built from
// what it accepts, which SQLite must take as it is. Built and run by scripts/fuzz.

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/playlists/smart_playlist.hpp"
#include "tools/fuzz/memory_database.hpp"

namespace library = kestu::library;

namespace {

constexpr int kFieldCount = static_cast<int>(library::RuleField::codec) + 1;

// An empty table with every column a rule can name.
sqlite3* database() {
    static sqlite3* db = [] {
        std::string create = "CREATE TABLE tracks (id INTEGER PRIMARY KEY";
        for (int field = 0; field < kFieldCount; ++field) {
            create += ", ";
            create += library::rule_field_column(static_cast<library::RuleField>(field));
        }
        create += ")";
        return kestu::fuzz::open_memory_database(create);
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto playlist = library::parse_smart_playlist(text);
    if (!playlist) {
        return 0;
    }
    const auto condition = library::smart_rules_to_sql(*playlist, 1'700'000'000);
    const auto marks = std::count(condition.sql.begin(), condition.sql.end(), '?');
    if (static_cast<std::size_t>(marks) != condition.values.size()) {
        std::abort();
    }
    const std::string sql = "SELECT id FROM tracks WHERE " + condition.sql + " " +
                            library::smart_order_sql(*playlist) + " " +
                            library::smart_limit_sql(*playlist);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "SQLite refused: %s\n%s\n", sqlite3_errmsg(database()), sql.c_str());
        std::abort();
    }
    if (sqlite3_bind_parameter_count(statement) != static_cast<int>(condition.values.size())) {
        std::abort();
    }
    sqlite3_finalize(statement);
    return 0;
}
