/*
 * Reads and writes single rows of the `settings` table by key; the Database members only hand
 * their connection to the free functions, which hold the SQL and work on whatever connection they
 * are given.
 */
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "library/database/database.hpp"

namespace kestu::library {

// Neither operation logs the value: some settings are API keys and contact addresses.

DbResult<std::optional<std::string>> Database::get_setting(std::string_view key) {
    return read_setting(connection_, key);
}

DbResult<std::optional<std::string>> read_setting(base::sqlite::Connection& connection,
                                                  std::string_view key) {
    auto value = connection.query_row(
        "SELECT value FROM settings WHERE key = ?",
        [](const base::sqlite::Row& row) { return row.get<std::string>(0); }, key);
    if (!value) {
        // A key that was never stored is a normal answer: no_rows becomes an empty optional inside
        // a successful result, so a caller can tell it from a failed query.
        if (value.error().kind == base::sqlite::ErrorKind::no_rows) {
            return std::optional<std::string>{};
        }
        return std::unexpected(std::move(value.error()));
    }
    return std::optional<std::string>(std::move(*value));
}

DbResult<void> Database::set_setting(std::string_view key, std::string_view value) {
    return write_setting(connection_, key, value);
}

DbResult<void> write_setting(base::sqlite::Connection& connection, std::string_view key,
                             std::string_view value) {
    // One statement covers both cases: a new key is inserted, and a key already present keeps its
    // row and takes the new value.
    auto written = connection.execute(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        key, value);
    KESTU_TRY(written);
    return {};
}

}  // namespace kestu::library
