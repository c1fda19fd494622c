#pragma once

// Where the artwork cache lives: the pictures the scanner takes out of tags and the job fetches
// from the web.

#include <filesystem>

namespace kestu::library {

// The artwork cache folder of a library database file: "artwork_cache" beside it.
inline std::filesystem::path artwork_cache_folder(const std::filesystem::path& db_path) {
    return db_path.has_parent_path() ? db_path.parent_path() / "artwork_cache"
                                     : std::filesystem::path("artwork_cache");
}

}  // namespace kestu::library
