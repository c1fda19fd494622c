// Album and artist queries, the folder groups of albums, and the artwork paths they record. None
// writes or logs.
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
#include "library/database/row_reader.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

namespace {

// The LEFT JOIN keeps an album without tracks, and GROUP BY folds the joined track rows back into
// one row per album.
const std::string kAlbumList =
    detail::select_albums("LEFT JOIN tracks t ON t.album_id = a.id GROUP BY a.id ORDER BY a.title");
// GROUP BY matters even for one id: an aggregate query without it would return a row of nulls for
// an unknown album, while with it no row comes back and the caller sees "not found".
const std::string kAlbumById =
    detail::select_albums("LEFT JOIN tracks t ON t.album_id = a.id WHERE a.id = ? GROUP BY a.id");
// No ORDER BY here, so a caller must not rely on the order of the albums it gets back.
const std::string kAlbumsByIds = detail::select_albums(
    "LEFT JOIN tracks t ON t.album_id = a.id WHERE a.id IN ({}) GROUP BY a.id");
// The artist is matched on the tracks, not on the album, so an album by someone else is listed if
// it holds one track of this artist. WHERE drops the other artists' tracks before grouping, so
// totals taken over `t` cover this artist's tracks alone.
const std::string kAlbumsByArtist =
    detail::select_albums("INNER JOIN tracks t ON t.album_id = a.id WHERE t.artist_id = ? GROUP BY "
                          "a.id ORDER BY a.year, a.title");
// The ORDER BY sorts within one chunk of ids only; order_like_page settles the order of the whole
// page.
const std::string kAlbumPage = detail::select_albums(
    "LEFT JOIN tracks t ON t.album_id = a.id WHERE a.id IN ({}) GROUP BY a.id ORDER BY a.title");

const std::string kArtistList = detail::select_artists("GROUP BY a.id ORDER BY a.sort_name, a.name");
const std::string kArtistsByIds = detail::select_artists("WHERE a.id IN ({}) GROUP BY a.id");
const std::string kArtistPage =
    detail::select_artists("WHERE a.id IN ({}) GROUP BY a.id ORDER BY a.sort_name, a.name");

// The step advances the statement itself, so it must be handed one that is bound but not yet
// stepped, or the first row is lost.
const auto next_album =
    detail::mapped_step<Album>([](const sqlite::Row& row) { return Album::from_row(row); });
const auto next_artist =
    detail::mapped_step<Artist>([](const sqlite::Row& row) { return Artist::from_row(row); });

// What the folder groups of an album are counted from: each of its tracks' folder and disc.
struct GroupedTrack {
    std::int64_t album_id = 0;
    std::string path;
    std::optional<std::uint32_t> disc_number;
};

// This list both builds the SELECT and drives the reading by position, so the two cannot drift
// apart.
constexpr std::tuple kGroupedTrackColumns{
    columns::Selected<&GroupedTrack::album_id>{"album_id"},
    columns::Selected<&GroupedTrack::path>{"path"},
    columns::Selected<&GroupedTrack::disc_number>{"disc_number"},
};

// The records of one page in the page's order: the ids' statement sorted them, and the chunks
// of the second statement are merged back into that order.
template <class T>
void order_like_page(std::vector<T>& records, std::span<const std::int64_t> page) {
    // For the page 7, 3, 9 this holds 7 at 0, 3 at 1 and 9 at 2, so records read as 3, 7, 9 are
    // sorted back to 7, 3, 9. The records were selected by these same ids, so each lookup finds
    // its entry.
    std::unordered_map<std::int64_t, std::size_t> position;
    for (std::size_t i = 0; i < page.size(); ++i) {
        position.emplace(page[i], i);
    }
    std::stable_sort(records.begin(), records.end(),
                     [&](const T& a, const T& b) { return position[a.id] < position[b.id]; });
}

// Works in two steps: `ids_sql` applies limit and offset to bare ids, then `page_sql` joins and
// totals the tracks of those ids alone. `ids_sql` must take the limit first and the offset second,
// and `page_sql` must hold one "{}".
template <class T, class Step>
DbResult<std::vector<T>> collect_page(sqlite::Connection& connection, std::string_view ids_sql,
                                      std::string_view page_sql, const Step& step,
                                      std::int64_t limit, std::int64_t offset) {
    auto ids = detail::collect<std::int64_t>(connection, ids_sql, id_from_row, limit, offset);
    KESTU_TRY(ids);
    // An offset past the last row ends here, without running the second statement.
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

// The rows of `sql` whose two LIKE marks hold `query` anywhere, at most `limit` of them.
template <class T, class Step>
DbResult<std::vector<T>> collect_like(sqlite::Connection& connection, std::string_view sql,
                                      const Step& step, std::string_view query,
                                      std::int64_t limit) {
    // An empty query becomes "%%", which matches any text that is not NULL.
    const std::string pattern = fmt::format("%{}%", query);
    // The pattern is bound twice, once for each LIKE mark, and the limit goes to the mark after
    // them.
    return detail::collect<T>(connection, sql, step, pattern, pattern, limit);
}

// The albums with their folder groups counted (Database::get_album_folder_groups).
DbResult<std::vector<Album>> with_folder_groups(Database& db, DbResult<std::vector<Album>> albums) {
    if (!albums) {
        return albums;
    }
    // The counts are written into the list in place; if counting fails, the caller gets the error
    // and not a list with unset counts.
    KESTU_TRY(db.get_album_folder_groups(*albums));
    return albums;
}

}  // namespace

DbResult<std::vector<Album>> Database::get_albums() {
    return with_folder_groups(*this, detail::collect<Album>(connection_, kAlbumList, next_album));
}

DbResult<std::optional<Album>> Database::get_album_by_id(std::int64_t album_id) {
    auto statement = connection_.prepare(kAlbumById);
    KESTU_TRY(statement);
    KESTU_TRY(statement->bind_all(album_id));
    auto album = next_album(*statement);
    // Covers both a failed read and an unknown id: the first returns the error, the second an
    // empty optional.
    if (!album || !*album) {
        return album;
    }
    // The counting works on a list, so the single album is moved into one and out again.
    std::vector<Album> one{std::move(**album)};
    KESTU_TRY(get_album_folder_groups(one));
    return std::optional<Album>(std::move(one.front()));
}

DbResult<std::vector<Album>> Database::get_albums_by_ids(std::span<const std::int64_t> ids) {
    // Repeated ids are dropped first because two copies falling into different chunks would return
    // the album twice.
    return with_folder_groups(*this, detail::collect_by_ids<Album>(connection_, kAlbumsByIds,
                                                                   next_album,
                                                                   detail::distinct_ids(ids)));
}

DbResult<std::vector<Album>> Database::get_albums_by_artist(std::int64_t artist_id) {
    return with_folder_groups(
        *this, detail::collect<Album>(connection_, kAlbumsByArtist, next_album, artist_id));
}

DbResult<std::vector<Album>> Database::get_albums_paginated(std::int64_t limit,
                                                            std::int64_t offset) {
    return with_folder_groups(
        *this, collect_page<Album>(connection_,
                                   "SELECT a.id FROM albums a ORDER BY a.title LIMIT ? OFFSET ?",
                                   kAlbumPage, next_album, limit, offset));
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
    return collect_like<Artist>(
        connection_,
        detail::select_artists(
            "WHERE a.name LIKE ? OR a.sort_name LIKE ? GROUP BY a.id ORDER BY a.name LIMIT ?"),
        next_artist, query, limit);
}

DbResult<std::vector<Album>> Database::search_albums_like(std::string_view query,
                                                          std::int64_t limit) {
    // An album without an artist has a NULL `ar.name`, yet can still match by title. LIMIT applies
    // after grouping, so it counts albums and not joined track rows.
    return collect_like<Album>(
        connection_,
        detail::select_albums("LEFT JOIN tracks t ON t.album_id = a.id WHERE a.title LIKE ? OR "
                              "ar.name LIKE ? GROUP BY a.id ORDER BY a.title LIMIT ?"),
        next_album, query, limit);
}

// Sets `group_count` to the number of different pairs of folder and disc among an album's tracks.
// One folder with discs 1 and 2 plus a second folder without disc numbers gives 3.
DbResult<void> Database::get_album_folder_groups(std::vector<Album>& albums) {
    if (albums.empty()) {
        return {};
    }
    std::vector<std::int64_t> ids;
    ids.reserve(albums.size());
    for (const Album& album : albums) {
        ids.push_back(album.id);
    }
    // An album listed twice is queried once; the last loop looks up every entry by id, so both
    // copies still get the count.
    ids = detail::distinct_ids(ids);

    // A missing disc number is a key of its own, unequal to every number.
    using GroupKey = std::pair<std::string, std::optional<std::uint32_t>>;
    // The set makes tracks that share folder and disc count once. It lives outside the chunk loop
    // because the counts are read only after the last chunk.
    std::unordered_map<std::int64_t, std::set<GroupKey>> groups;
    static const std::string tracks_of_albums = "SELECT " +
                                                columns::select_list(kGroupedTrackColumns) +
                                                " FROM tracks WHERE album_id IN ({})";
    auto done = detail::for_each_chunk<std::int64_t>(
        ids, [&](std::span<const std::int64_t> chunk) -> DbResult<void> {
            auto statement = detail::bound_for_ids(connection_, tracks_of_albums, chunk);
            KESTU_TRY(statement);
            // The outcome is kept rather than returned at once, so that the cached statement is
            // reset after a failed read too.
            auto read =
                detail::for_each_row(**statement, [&](const sqlite::Row& row) -> DbResult<void> {
                    auto track = columns::read_by_position<GroupedTrack>(row, kGroupedTrackColumns);
                    KESTU_TRY(track);
                    // A path that yields no folder is grouped under the empty string.
                    groups[track->album_id].emplace(
                        folder_of_path(track->path).value_or(std::string()), track->disc_number);
                    return {};
                });
            (*statement)->reset();
            return read;
        });
    // No `group_count` has been touched yet, so an error leaves the albums as they came in.
    if (!done) {
        return done;
    }
    for (Album& album : albums) {
        const auto found = groups.find(album.id);
        const std::size_t count = found == groups.end() ? 0 : found->second.size();
        // An album without stored tracks has a count of 0 and is raised to 1, so `group_count` is
        // never 0. The upper bound keeps the cast from wrapping.
        album.group_count =
            static_cast<std::uint32_t>(std::clamp<std::size_t>(count, 1, UINT32_MAX));
    }
    return {};
}

// The path is compared as exact text, first with the albums and then, if none has it, with the
// artists.
DbResult<bool> Database::is_artwork_path_recorded(std::string_view path_text) {
    // COUNT(*) gives one row even when nothing matches, so "not recorded" arrives as 0 and not as
    // a missing row.
    const auto count = [](const sqlite::Row& row) { return row.get<std::int64_t>(0); };
    for (const std::string_view sql : {"SELECT COUNT(*) FROM albums WHERE artwork_path = ?",
                                       "SELECT COUNT(*) FROM artists WHERE image_path = ?"}) {
        auto found = connection_.query_row(sql, count, path_text);
        KESTU_TRY(found);
        if (*found > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace kestu::library
