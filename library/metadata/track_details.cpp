/*
 * Turns a path and optional CUE start into one flat value by querying the track row first and
 * then, only if that row names an album, the album row.
 */
#include "library/metadata/track_details.hpp"

#include <utility>

#include "base/expected.hpp"

namespace kestu::library {

DbResult<std::optional<TrackDetails>> find_track_details(Database& db, std::string_view path,
                                                         std::optional<std::uint64_t> cue_start_ms) {
    // No stored CUE start lies beyond the signed range, so such a key finds nothing.
    if (cue_start_ms && !std::in_range<std::int64_t>(*cue_start_ms))
        return std::optional<TrackDetails>{};
    // The check above makes this cast exact. A start of 0 stays a set value, distinct from no
    // start.
    const std::optional<std::int64_t> start =
        cue_start_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*cue_start_ms))
                     : std::nullopt;
    auto track = db.get_track_by_path(std::filesystem::path(std::string(path)), start);
    KESTU_TRY(track);
    if (!*track)
        return std::optional<TrackDetails>{};
    // A reference into the query result: its strings are moved out below, so don't read them from
    // the row afterwards.
    Track& row = **track;
    TrackDetails details;
    details.track_id = row.id;
    details.title = std::move(row.title);
    details.artist = std::move(row.artist);
    details.album = std::move(row.album);
    details.album_id = row.album_id;
    if (row.album_id) {
        // If this lookup yields nothing, the album text taken from the track row still stands.
        if (auto album = db.get_album_by_id(*row.album_id); album && *album) {
            details.album_title = (*album)->title;
            if ((*album)->artwork_path)
                details.artwork_path = path_text(*(*album)->artwork_path);
        }
    }
    return std::optional<TrackDetails>(std::move(details));
}

}  // namespace kestu::library
