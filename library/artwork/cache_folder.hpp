#pragma once

// Where the artwork cache lives: the pictures the scanner takes out of tags and the job fetches
// from the web, and how a picture is written into it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kestu::library {

// The artwork cache folder of a library database file: "artwork_cache" beside it.
inline std::filesystem::path artwork_cache_folder(const std::filesystem::path& db_path) {
    return db_path.has_parent_path() ? db_path.parent_path() / "artwork_cache"
                                     : std::filesystem::path("artwork_cache");
}

// Writes `data` as the whole of the file at `path`; false when it could not be written.
inline bool write_cached_picture(const std::filesystem::path& path,
                                 const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    out.close();
    return static_cast<bool>(out);
}

}  // namespace kestu::library
