#pragma once

// The artwork queries: the albums and artists still without a picture, the track an album's
// cover is looked for beside, and the batch writes of the pictures found. The scanner's artwork
// pass and the artwork job both use them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "library/database/database.hpp"
#include "library/database/records.hpp"

namespace kestu::library {

// The albums whose artwork_path is NULL, with their artist name, track count, duration and
// smallest track path; in no defined order.
DbResult<std::vector<Album>> query_albums_without_artwork(Database& db);
// The album's first track by disc number, then track number (empty numbers first); none when it
// has no track.
DbResult<std::optional<Track>> query_first_track_of_album(Database& db, std::int64_t album_id);
// Sets artwork_path for each (album id, path) in order through one prepared statement, without a
// transaction of its own; the first failure ends it and the pairs before it stay written.
DbResult<void> update_album_artwork_batch(
    Database& db, std::span<const std::pair<std::int64_t, std::filesystem::path>> artwork);

// The artists whose image_path is NULL, in the database's order.
DbResult<std::vector<Artist>> query_artists_without_image(Database& db);
// Sets image_path for each (artist id, path) in order through one prepared statement, without a
// transaction; the first failure ends it and the pairs before it stay written.
DbResult<void> update_artist_images_batch(
    Database& db, std::span<const std::pair<std::int64_t, std::filesystem::path>> images);

}  // namespace kestu::library
