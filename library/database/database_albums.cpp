// Album and artist queries, and the folder groups of albums. None writes or logs.
//
// Id lists are bound in chunks (database_detail.hpp) so that no list runs into SQLite's
// host-parameter limit on a large library; the chunks' rows are put back in the order one
// statement would have given.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

namespace {

constexpr std::string_view kAlbumColumns =
    "SELECT a.id, a.title, a.artist_id, ar.name as artist_name, a.year, a.genre, a.artwork_path, "
    "COUNT(t.id) as track_count, COALESCE(SUM(t.duration_ms), 0) as total_duration, MIN(t.path) "
    "as sample_track_path FROM albums a LEFT JOIN artists ar ON ar.id = a.artist_id ";

const std::string kAlbumList = std::string(kAlbumColumns) +
                               "LEFT JOIN tracks t ON t.album_id = a.id GROUP BY a.id ORDER BY "
                               "a.title";
const std::string kAlbumById =
    std::string(kAlbumColumns) +
    "LEFT JOIN tracks t ON t.album_id = a.id WHERE a.id = ? GROUP BY a.id";
const std::string kAlbumsByIds = std::string(kAlbumColumns) +
                                 "LEFT JOIN tracks t ON t.album_id = a.id WHERE a.id IN ({}) GROUP "
                                 "BY a.id";
const std::string kAlbumsByArtist = std::string(kAlbumColumns) +
                                    "INNER JOIN tracks t ON t.album_id = a.id WHERE t.artist_id = "
                                    "? GROUP BY a.id ORDER BY a.year, a.title";
const std::string kAlbumPage = std::string(kAlbumColumns) +
                               "LEFT JOIN tracks t ON t.album_id = a.id WHERE a.id IN ({}) GROUP "
                               "BY a.id ORDER BY a.title";

constexpr std::string_view kArtistColumns =
    "SELECT a.id, a.name, a.sort_name, a.image_path, COUNT(DISTINCT t.album_id) as album_count, "
    "COUNT(t.id) as track_count FROM artists a LEFT JOIN tracks t ON t.artist_id = a.id ";

const std::string kArtistList =
    std::string(kArtistColumns) + "GROUP BY a.id ORDER BY a.sort_name, a.name";
const std::string kArtistsByIds = std::string(kArtistColumns) + "WHERE a.id IN ({}) GROUP BY a.id";
const std::string kArtistPage =
    std::string(kArtistColumns) + "WHERE a.id IN ({}) GROUP BY a.id ORDER BY a.sort_name, a.name";

const auto next_album =
    detail::mapped_step<Album>([](const sqlite::Row& row) { return Album::from_row(row); });
const auto next_artist =
    detail::mapped_step<Artist>([](const sqlite::Row& row) { return Artist::from_row(row); });

// The records of one page in the page's order: the ids' statement sorted them, and the chunks
// of the second statement are merged back into that order.
template <class T>
void order_like_page(std::vector<T>& records, std::span<const std::int64_t> page) {
    std::unordered_map<std::int64_t, std::size_t> position;
    for (std::size_t i = 0; i < page.size(); ++i) {
        position.emplace(page[i], i);
    }
    std::stable_sort(records.begin(), records.end(),
                     [&](const T& a, const T& b) { return position[a.id] < position[b.id]; });
}

template <class T, class Step>
DbResult<std::vector<T>> collect_page(sqlite::Connection& connection, std::string_view ids_sql,
                                      std::string_view page_sql, const Step& step,
                                      std::int64_t limit, std::int64_t offset) {
    auto ids = detail::collect<std::int64_t>(connection, ids_sql, id_from_row, limit, offset);
    KESTU_TRY(ids);
    if (ids->empty()) {
        return std::vector<T>{};
    }
    auto records = detail::collect_by_ids<T>(connection, page_sql, step, *ids);
    if (!records) {
        return records;
    }
    order_like_page(*records, *ids);
    return records;
}

}  // namespace

DbResult<std::vector<Album>> Database::get_albums() {
    auto albums = detail::collect<Album>(connection_, kAlbumList, next_album);
    if (!albums) {
        return albums;
    }
    KESTU_TRY(get_album_folder_groups(*albums));
    return albums;
}

DbResult<std::optional<Album>> Database::get_album_by_id(std::int64_t album_id) {
    auto statement = connection_.prepare(kAlbumById);
    KESTU_TRY(statement);
    KESTU_TRY(statement->bind_all(album_id));
    auto album = next_album(*statement);
    if (!album || !*album) {
        return album;
    }
    std::vector<Album> one{std::move(**album)};
    KESTU_TRY(get_album_folder_groups(one));
    return std::optional<Album>(std::move(one.front()));
}

DbResult<std::vector<Album>> Database::get_albums_by_ids(std::span<const std::int64_t> ids) {
    auto albums = detail::collect_by_ids<Album>(connection_, kAlbumsByIds, next_album,
                                                detail::distinct_ids(ids));
    if (!albums) {
        return albums;
    }
    KESTU_TRY(get_album_folder_groups(*albums));
    return albums;
}

DbResult<std::vector<Album>> Database::get_albums_by_artist(std::int64_t artist_id) {
    auto albums = detail::collect<Album>(connection_, kAlbumsByArtist, next_album, artist_id);
    if (!albums) {
        return albums;
    }
    KESTU_TRY(get_album_folder_groups(*albums));
    return albums;
}

DbResult<std::vector<Album>> Database::get_albums_paginated(std::int64_t limit,
                                                            std::int64_t offset) {
    auto albums = collect_page<Album>(connection_,
                                      "SELECT a.id FROM albums a ORDER BY a.title LIMIT ? OFFSET ?",
                                      kAlbumPage, next_album, limit, offset);
    if (!albums || albums->empty()) {
        return albums;
    }
    KESTU_TRY(get_album_folder_groups(*albums));
    return albums;
}

DbResult<std::vector<Artist>> Database::get_artists() {
    return detail::collect<Artist>(connection_, kArtistList, next_artist);
}

DbResult<std::vector<Artist>> Database::get_artists_by_ids(std::span<const std::int64_t> ids) {
    return detail::collect_by_ids<Artist>(connection_, kArtistsByIds, next_artist,
                                          detail::distinct_ids(ids));
}

DbResult<std::vector<Artist>> Database::get_artists_paginated(std::int64_t limit,
                                                              std::int64_t offset) {
    return collect_page<Artist>(connection_,
                                "SELECT id FROM artists ORDER BY sort_name, name LIMIT ? OFFSET ?",
                                kArtistPage, next_artist, limit, offset);
}

DbResult<std::vector<Artist>> Database::search_artists_like(std::string_view query,
                                                            std::int64_t limit) {
    const std::string pattern = fmt::format("%{}%", query);
    return detail::collect<Artist>(
        connection_,
        std::string(kArtistColumns) +
            "WHERE a.name LIKE ? OR a.sort_name LIKE ? GROUP BY a.id ORDER BY a.name LIMIT ?",
        next_artist, pattern, pattern, limit);
}

DbResult<std::vector<Album>> Database::search_albums_like(std::string_view query,
                                                          std::int64_t limit) {
    const std::string pattern = fmt::format("%{}%", query);
    return detail::collect<Album>(
        connection_,
        std::string(kAlbumColumns) +
            "LEFT JOIN tracks t ON t.album_id = a.id WHERE a.title LIKE ? OR ar.name LIKE ? GROUP "
            "BY a.id ORDER BY a.title LIMIT ?",
        next_album, pattern, pattern, limit);
}

DbResult<void> Database::get_album_folder_groups(std::vector<Album>& albums) {
    if (albums.empty()) {
        return {};
    }
    std::vector<std::int64_t> ids;
    ids.reserve(albums.size());
    for (const Album& album : albums) {
        ids.push_back(album.id);
    }
    ids = detail::distinct_ids(ids);

    // A missing disc number is a key of its own, unequal to every number.
    using GroupKey = std::pair<std::string, std::optional<std::uint32_t>>;
    std::unordered_map<std::int64_t, std::set<GroupKey>> groups;
    auto done = detail::for_each_chunk<std::int64_t>(
        ids, [&](std::span<const std::int64_t> chunk) -> DbResult<void> {
            auto statement = connection_.prepare(detail::with_placeholders(
                "SELECT album_id, path, disc_number FROM tracks WHERE album_id IN ({})",
                chunk.size()));
            KESTU_TRY(statement);
            if (auto bound = statement->bind_list(detail::id_params(chunk)); !bound) {
                return bound;
            }
            for (;;) {
                auto step = statement->step();
                KESTU_TRY(step);
                if (*step == sqlite::Step::done) {
                    return {};
                }
                const sqlite::Row row = statement->row();
                auto album_id = row.get<std::int64_t>(0);
                KESTU_TRY(album_id);
                auto path = row.get<std::string>(1);
                KESTU_TRY(path);
                auto disc = row.get<std::optional<std::uint32_t>>(2);
                KESTU_TRY(disc);
                groups[*album_id].emplace(folder_of_path(*path).value_or(std::string()), *disc);
            }
        });
    if (!done) {
        return done;
    }
    for (Album& album : albums) {
        const auto found = groups.find(album.id);
        const std::size_t count = found == groups.end() ? 0 : found->second.size();
        album.group_count =
            static_cast<std::uint32_t>(std::clamp<std::size_t>(count, 1, UINT32_MAX));
    }
    return {};
}

}  // namespace kestu::library
