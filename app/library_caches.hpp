#pragma once

// The library caches the views are answered from: the folder tree and the album and artist
// lists, read from their stored texts at start-up (or built and stored when missing).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "library/database/database.hpp"

namespace kestu::app {

// A stored setting's text; none when it is missing or cannot be read.
std::optional<std::string> stored_text(library::DbResult<std::optional<std::string>> value);

// Reads the stored caches into the state (apply_library_caches(read_library_caches(state))).
void load_library_caches(AppState& state);
// The two halves of load_library_caches: the stored caches read and parsed (nothing changes),
// then kept, or rebuilt and stored where a stored one was missing or unreadable.
struct StoredLibraryCaches {
    std::optional<std::vector<library::FolderNode>> tree;
    std::optional<std::vector<library::Album>> albums;
    std::optional<std::vector<library::Artist>> artists;
};
StoredLibraryCaches read_library_caches(AppState& state);
// read_library_caches in two: the stored texts (through a connection the caller holds), then
// their parse, which needs no database.
struct StoredCacheTexts {
    std::optional<std::string> tree;
    std::optional<std::string> albums;
    std::optional<std::string> artists;
};
StoredCacheTexts read_stored_cache_texts(library::Database& db);
// The same through a connection of its own to the database file; none when it cannot be opened.
std::optional<StoredCacheTexts> read_stored_cache_texts(const std::filesystem::path& db_path);
StoredLibraryCaches parse_stored_caches(StoredCacheTexts texts);
void apply_library_caches(AppState& state, StoredLibraryCaches stored);

// Strict readers of the stored caches: exactly one JSON array of usable elements.
std::optional<std::vector<library::FolderNode>> parse_folder_tree_cache(std::string_view text);
std::optional<std::vector<library::Album>> parse_album_cache(std::string_view text);
std::optional<std::vector<library::Artist>> parse_artist_cache(std::string_view text);

}  // namespace kestu::app
