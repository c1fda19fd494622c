/*
 * Lists the albums and artists whose picture path is still NULL, finds the track beside which an
 * album's cover is looked for, and stores the paths found. Once a path is stored, its row no
 * longer matches the listing query, so a later listing passes it over. Both batch writes go
 * through update_paths and differ only in their SQL.
 */
#include "library/database/artwork_queries.hpp"

#include "base/expected.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;

// The LEFT JOIN keeps albums that have no tracks, and the grouping folds the joined rows again: an
// album with 12 tracks gives one row, not 12.
DbResult<std::vector<Album>> query_albums_without_artwork(Database& db) {
    return detail::collect<Album>(
        detail::connection_of(db),
        detail::select_albums("LEFT JOIN tracks t ON t.album_id = a.id WHERE a.artwork_path IS "
                              "NULL GROUP BY a.id"),
        detail::mapped_step<Album>([](const sqlite::Row& row) { return Album::from_row(row); }));
}

DbResult<std::optional<Track>> query_first_track_of_album(Database& db, std::int64_t album_id) {
    // Asked once per album of the artwork pass: prepared once per connection.
    auto track = detail::connection_of(db).query_row_cached(
        "SELECT * FROM tracks WHERE album_id = ? ORDER BY disc_number, track_number LIMIT 1",
        [](const sqlite::Row& row) { return Track::from_row(row); }, album_id);
    if (!track) {
        // An album without tracks is an ordinary answer, so it becomes an empty optional; other
        // errors are passed on.
        if (track.error().kind == sqlite::ErrorKind::no_rows) {
            return std::optional<Track>();
        }
        return std::unexpected(std::move(track.error()));
    }
    return std::optional<Track>(std::move(*track));
}

namespace {

// Runs `update` (its marks: the path, then the row's id) for each pair in order through one
// prepared statement.
DbResult<void> update_paths(Database& db, std::string_view update,
                            std::span<const std::pair<std::int64_t, fs::path>> paths) {
    auto statement = detail::connection_of(db).prepare(update);
    KESTU_TRY(statement);
    for (const auto& [id, path] : paths) {
        // Bound in the order of the marks, path first, which is the reverse of the pair's order.
        if (auto bound = statement->bind_all(path_text(path), id); !bound) {
            return bound;
        }
        // SQLite counts an UPDATE that matches no row as a success, so an id deleted in the
        // meantime goes by without an error.
        KESTU_TRY(statement->run());
    }
    return {};
}

}  // namespace

DbResult<void> update_album_artwork_batch(
    Database& db, std::span<const std::pair<std::int64_t, fs::path>> artwork) {
    return update_paths(db, "UPDATE albums SET artwork_path = ? WHERE id = ?", artwork);
}

DbResult<std::vector<Artist>> query_artists_without_image(Database& db) {
    return detail::collect<Artist>(
        detail::connection_of(db),
        detail::select_artists("WHERE a.image_path IS NULL GROUP BY a.id"),
        detail::mapped_step<Artist>(
            [](const base::sqlite::Row& row) { return Artist::from_row(row); }));
}

DbResult<void> update_artist_images_batch(
    Database& db, std::span<const std::pair<std::int64_t, fs::path>> images) {
    return update_paths(db, "UPDATE artists SET image_path = ? WHERE id = ?", images);
}

}  // namespace kestu::library
