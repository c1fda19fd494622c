#pragma once

// The library, search, playlist, smart-playlist and M3U commands, and what they share: the
// library caches' rebuild and a few answer helpers.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "library/database/database.hpp"
#include "library/database/records.hpp"

namespace kestu::app::commands {

// Registers every command of the four files below (one call from register.cpp).
void register_library_commands(Registry& registry);

// Each file's own part.
void register_library_browse_commands(Registry& registry);  // library.cpp
void register_search_commands(Registry& registry);          // search.cpp
void register_playlist_commands(Registry& registry);        // playlists.cpp
void register_m3u_commands(Registry& registry);             // m3u.cpp

// Recomputes the album and artist lists and stores them under the settings `album_cache` and
// `artist_cache` and in the state's holders. `db` is the caller's locked connection. A failing
// query or write leaves the holders it concerns as they were; never fails, logs nothing.
void rebuild_album_artist_caches(library::Database& db, AppState& state);

// The folder tree's JSON text, as stored under `folder_tree_cache`.
std::string serialize_folder_nodes(const std::vector<library::FolderNode>& tree);

// A count or offset from the front end as SQLite binds it: values beyond the signed 64-bit range
// would wrap to negative numbers, which SQLite reads as "no limit" or "from the start".
inline std::int64_t sql_count(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// A database error as the body's answer: its text, unchanged.
inline std::unexpected<Failure> db_failure(const library::DatabaseError& error) {
    return std::unexpected<Failure>(to_command_error(error.text()));
}

// A JSON array of records in their JSON forms.
template <class T>
json::OrderedJson json_list(const std::vector<T>& records) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const T& record : records)
        array.push_back(library::to_json(record));
    return array;
}

}  // namespace kestu::app::commands
