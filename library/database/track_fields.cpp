// The paths whose files a scan reads again because the track field list has grown: a column
// added to kTrackColumns is empty in every row written before, and an unchanged file is
// otherwise never read again. The stored `tracks` table is the version of the list.

#include <algorithm>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

namespace {

// The setting that holds the paths while any is left (a JSON array of texts).
constexpr std::string_view kRereadKey = "track_fields_reread";

DbResult<std::vector<std::string>> stored_reread_paths(sqlite::Connection& connection) {
    auto text = read_setting(connection, kRereadKey);
    KESTU_TRY(text);
    std::vector<std::string> paths;
    if (*text) {
        for (const auto& path : row_values::path_list(**text)) {
            paths.push_back(path.native());
        }
    }
    return paths;
}

DbResult<void> store_reread_paths(sqlite::Connection& connection,
                                  const std::vector<std::string>& paths) {
    if (paths.empty()) {
        KESTU_TRY(connection.execute("DELETE FROM settings WHERE key = ?", kRereadKey));
        return {};
    }
    json::OrderedJson array = json::OrderedJson::array();
    for (const std::string& path : paths) {
        array.push_back(path);
    }
    return write_setting(connection, kRereadKey, json::to_text(array));
}

// Every library folder, and each plain track that lies in none of them (the single files).
DbResult<std::vector<std::string>> every_stored_place(sqlite::Connection& connection) {
    std::vector<std::string> places;
    auto roots =
        detail::collect<std::string>(connection, "SELECT paths FROM libraries",
                                     detail::mapped_step<std::string>([](const sqlite::Row& row) {
                                         return row.get<std::string>(0);
                                     }));
    KESTU_TRY(roots);
    for (const std::string& list : *roots) {
        for (const auto& root : row_values::path_list(list)) {
            if (std::ranges::find(places, root.native()) == places.end()) {
                places.push_back(root.native());
            }
        }
    }
    const std::size_t root_count = places.size();
    // The CUE columns may be among those still to be added; a CUE track's path is its audio
    // file's, read again as any file is.
    auto paths =
        detail::collect<std::string>(connection, "SELECT DISTINCT path FROM tracks",
                                     detail::mapped_step<std::string>([](const sqlite::Row& row) {
                                         return row.get<std::string>(0);
                                     }));
    KESTU_TRY(paths);
    for (std::string& path : *paths) {
        const bool in_a_root =
            std::any_of(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(root_count),
                        [&](const std::string& root) { return path_is_within(path, root); });
        if (!in_a_root) {
            places.push_back(std::move(path));
        }
    }
    return places;
}

}  // namespace

bool path_is_within(std::string_view path, std::string_view place) {
    const std::string root = trim_trailing_separators(place);
    const std::string text = trim_trailing_separators(path);
    if (root.empty()) {
        return text.empty() || path.starts_with('/');  // "/" trimmed holds every absolute path
    }
    return text == root || (text.starts_with(root) && text[root.size()] == '/');
}

DbResult<void> detail::mark_stored_places_for_reading(sqlite::Connection& connection) {
    // A file of some old build without these tables has no folders and no settings to keep.
    auto tables = connection.query_row(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('libraries', "
        "'settings')",
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
    KESTU_TRY(tables);
    if (*tables != 2) {
        return {};
    }
    auto places = every_stored_place(connection);
    KESTU_TRY(places);
    if (places->empty()) {
        return {};
    }
    auto pending = stored_reread_paths(connection);
    KESTU_TRY(pending);
    for (std::string& place : *places) {
        if (std::ranges::find(*pending, place) == pending->end()) {
            pending->push_back(std::move(place));
        }
    }
    return store_reread_paths(connection, *pending);
}

DbResult<std::vector<std::string>> Database::get_reread_paths() {
    return stored_reread_paths(connection_);
}

DbResult<void> Database::set_reread_paths(const std::vector<std::string>& paths) {
    return store_reread_paths(connection_, paths);
}

}  // namespace kestu::library
