#pragma once

// What the player shows of a file the library knows: the track row of a path and CUE start and
// its album's title and artwork. The desktop's now-playing details, the remote player status and
// the remote queue routes read it the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "library/database/database.hpp"

namespace kestu::library {

struct TrackDetails {
    std::int64_t track_id = 0;
    std::string title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::int64_t> album_id;
    // Set when the album row was read: its title; the artwork is its path as text (none when the
    // album has none, is missing or could not be read).
    std::optional<std::string> album_title;
    std::optional<std::string> artwork_path;
};

// The row of that path whose CUE start is `cue_start_ms` (a plain file: the row without one).
// No row is none; a failed track query is its error; a failed album query counts as no album.
DbResult<std::optional<TrackDetails>> find_track_details(Database& db, std::string_view path,
                                                         std::optional<std::uint64_t> cue_start_ms);

}  // namespace kestu::library
