/*
 * Reads the stored libraries and resolves a folder or a name to a library id, inserting a row when
 * none fits. A folder is looked for first among the roots of the libraries, then by its text as a
 * library name, and only then becomes a new library. Both resolving methods tell absence from
 * failure by the no_rows error kind, so that only a true absence leads to an insert.
 */
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

// None of these opens a transaction; earlier statements of a failed call stay done. Only the
// folder scan's library lookup logs (its failures are not passed up).

DbResult<std::vector<Library>> Database::get_libraries() {
    // The name order also decides which library get_or_create_library_for_folder() picks when two
    // of them hold the same root: the first by name.
    return detail::collect<Library>(
        connection_,
        "SELECT " + columns::select_list(kLibraryColumns) + " FROM libraries ORDER BY name",
        detail::mapped_step<Library>(
            [](const sqlite::Row& row) { return Library::from_row(row); }));
}

DbResult<std::int64_t> Database::find_library_id_by_name(std::string_view name) {
    return connection_.query_row(
        "SELECT id FROM libraries WHERE name = ?",
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, name);
}

namespace {

// The compact JSON array of the path texts.
std::string path_list_json(const std::vector<std::filesystem::path>& paths) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const auto& path : paths) {
        array.push_back(path_text(path));
    }
    return json::to_text(array);
}

}  // namespace

DbResult<std::int64_t> Database::get_or_create_library_for_folder(
    std::string_view folder_text, const std::filesystem::path& folder) {
    auto libraries = get_libraries();
    KESTU_TRY(libraries);
    // Both sides of the comparison are trimmed, so a root stored with a trailing separator still
    // matches the folder given without one.
    const std::string wanted = trim_trailing_separators(folder);
    for (const Library& library : *libraries) {
        for (const auto& path : library.paths) {
            if (trim_trailing_separators(path) != wanted) {
                continue;
            }
            KESTU_TRY(connection_.execute(
                "UPDATE libraries SET updated_at = strftime('%s', 'now') WHERE id = ?",
                library.id));
            return library.id;
        }
    }

    // The name is compared exactly as given, without the trimming used for the roots.
    if (auto named = find_library_id_by_name(folder_text)) {
        // The library named like the folder gains it as one more root; replacing its list would
        // drop the folders it already has.
        std::vector<std::filesystem::path> paths;
        for (const Library& library : *libraries) {
            if (library.id == *named) {
                paths = library.paths;
                break;
            }
        }
        // A folder whose name is not valid UTF-8 is not added to the list, yet the library's id is
        // still returned.
        if (base::is_valid_utf8(folder.native())) {
            paths.push_back(folder);
        }
        KESTU_TRY(connection_.execute(
            "UPDATE libraries SET paths = ?, updated_at = strftime('%s', 'now') WHERE id = ?",
            path_list_json(paths), *named));
        return *named;
    } else if (named.error().kind != sqlite::ErrorKind::no_rows) {
        // Only no_rows falls through to the insert below; after another error the library might
        // exist already.
        return std::unexpected(std::move(named.error()));
    }

    auto paths = single_path_json(folder);
    // When the folder gives no JSON text, the library is still created, with an empty list of
    // roots.
    const std::string paths_text = paths ? std::move(*paths) : empty_path_list_json();
    KESTU_TRY(connection_.execute("INSERT INTO libraries (name, paths) VALUES (?, ?)", folder_text,
                                  paths_text));
    return connection_.last_insert_rowid();
}

DbResult<std::int64_t> Database::get_or_create_named_library(std::string_view name) {
    auto found = find_library_id_by_name(name);
    // Returns both the id found and an error other than no_rows.
    if (found || found.error().kind != sqlite::ErrorKind::no_rows) {
        return found;
    }
    KESTU_TRY(connection_.execute("INSERT INTO libraries (name, paths) VALUES (?, '[]')", name));
    return connection_.last_insert_rowid();
}

}  // namespace kestu::library
