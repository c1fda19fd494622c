// Track queries: every way the rest of the program lists rows of `tracks`, and the play count.
// None logs; only record_play writes.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

namespace {

unsigned char ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Whether `text` holds `needle` (lower case), the case of ASCII letters ignored. Bytes of other
// characters compare as they are: for UTF-8 texts what LIKE's comparison of characters gives.
bool holds_folded(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(needle.front());
    const auto first_upper =
        first >= 'a' && first <= 'z' ? static_cast<unsigned char>(first - ('a' - 'A')) : first;
    const std::size_t last_start = text.size() - needle.size();
    for (std::size_t i = 0; i <= last_start; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != first && c != first_upper) {
            continue;
        }
        std::size_t k = 1;
        while (k < needle.size() && ascii_lower(static_cast<unsigned char>(text[i + k])) ==
                                        static_cast<unsigned char>(needle[k])) {
            ++k;
        }
        if (k == needle.size()) {
            return true;
        }
    }
    return false;
}

// kestu_contains(NEEDLE, TEXT...): NULL texts hold nothing; a text is read up to a NUL in it, as
// LIKE reads it.
void contains_function(sqlite3_context* context, int count, sqlite3_value** values) {
    const auto* needle_text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    if (needle_text == nullptr) {
        sqlite3_result_null(context);
        return;
    }
    const std::string_view needle(needle_text,
                                  static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
    for (int i = 1; i < count; ++i) {
        if (sqlite3_value_type(values[i]) == SQLITE_NULL) {
            continue;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[i]));
        if (text == nullptr) {
            sqlite3_result_error_nomem(context);
            return;
        }
        const auto bytes = static_cast<std::size_t>(sqlite3_value_bytes(values[i]));
        if (needle.empty() ||
            holds_folded(std::string_view(text, ::strnlen(text, bytes)), needle)) {
            sqlite3_result_int(context, 1);
            return;
        }
    }
    sqlite3_result_int(context, 0);
}

// The folder a folder-list request names: trailing separators removed, except that a text of
// separators only names the root itself.
std::string normalise_folder(std::string_view folder) {
    std::string trimmed = trim_trailing_separators(folder);
    if (trimmed.empty() && folder.starts_with('/')) {
        return "/";
    }
    return trimmed;
}

}  // namespace

DbResult<std::vector<Track>> Database::get_tracks(std::optional<std::int64_t> library_id) {
    if (library_id) {
        return detail::collect<Track>(
            connection_,
            "SELECT * FROM tracks WHERE library_id = ? ORDER BY album, disc_number, track_number",
            next_mapped_track, *library_id);
    }
    return detail::collect<Track>(connection_,
                                  "SELECT * FROM tracks ORDER BY album, disc_number, track_number",
                                  next_mapped_track);
}

DbResult<std::vector<TrackSearchText>> Database::get_track_search_texts() {
    // Sized once: grown by doubling, the list would touch twice its memory, which on a large
    // library costs as much as reading the rows.
    auto count = get_track_count();
    KESTU_TRY(count);
    auto statement = connection_.prepare(
        "SELECT " + columns::select_list(kTrackSearchTextColumns) + " FROM tracks");
    KESTU_TRY(statement);
    return detail::collect_rows<TrackSearchText>(
        *statement, next_track_search_text,
        static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)));
}

DbResult<SearchTexts> Database::get_search_texts() {
    SearchTexts texts;
    auto tracks = get_track_search_texts();
    KESTU_TRY(tracks);
    texts.tracks = std::move(*tracks);
    auto albums = get_album_search_texts();
    KESTU_TRY(albums);
    texts.albums = std::move(*albums);
    auto artists = get_artist_search_texts();
    KESTU_TRY(artists);
    texts.artists = std::move(*artists);
    return texts;
}

DbResult<std::vector<AlbumSearchText>> Database::get_album_search_texts() {
    // The names only: the album list of the library views adds track totals and folder groups,
    // read from every track row, that the index never holds.
    const auto next_album = detail::mapped_step<AlbumSearchText>(
        [](const sqlite::Row& row) { return AlbumSearchText::from_row(row); });
    return detail::collect<AlbumSearchText>(
        connection_,
        "SELECT " + columns::select_list(kAlbumSearchTextColumns) +
            " FROM albums a LEFT JOIN artists ar ON ar.id = a.artist_id",
        next_album);
}

DbResult<std::vector<ArtistSearchText>> Database::get_artist_search_texts() {
    const auto next_artist = detail::mapped_step<ArtistSearchText>(
        [](const sqlite::Row& row) { return ArtistSearchText::from_row(row); });
    return detail::collect<ArtistSearchText>(
        connection_, "SELECT " + columns::select_list(kArtistSearchTextColumns) + " FROM artists",
        next_artist);
}

DbResult<std::vector<std::int64_t>> Database::get_track_ids() {
    const auto next_id = detail::mapped_step<std::int64_t>(
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
    return detail::collect<std::int64_t>(connection_, "SELECT id FROM tracks ORDER BY id",
                                         next_id);
}

DbResult<void> detail::add_contains_function(sqlite::Connection& connection) {
    const int rc =
        sqlite3_create_function_v2(connection.handle(), "kestu_contains", -1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                   contains_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return std::unexpected(sqlite::Error{.kind = sqlite::ErrorKind::sqlite_failure,
                                             .code = rc,
                                             .extended_code = rc,
                                             .call = "sqlite3_create_function_v2"});
    }
    return {};
}

DbResult<std::vector<Track>> Database::search_tracks_like(std::string_view query,
                                                          std::int64_t limit) {
    // A text of ASCII characters without LIKE's wildcards is looked for by kestu_contains, once
    // for the three columns: LIKE took three calls a row, each reading its pattern afresh, and
    // the search reads every row for a word that few hold. Anything else goes to LIKE itself.
    const auto plain_character = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && byte != '\0' && c != '%' && c != '_';
    };
    const bool plain = query.size() < 1000 && std::ranges::all_of(query, plain_character);
    std::string needle;
    if (plain) {
        needle.reserve(query.size());
        for (const char c : query) {
            needle.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
        }
    }
    // Kept prepared: the search runs as the user types, and preparing a statement of every
    // column took about a third of a common word's answer. The pattern is made in the statement:
    // a pattern bound as it is would have SQLite prepare the statement again for every new value
    // (to see whether an index could serve its start, which a leading % never lets it).
    auto statement = connection_.prepare_cached(
        plain ? "SELECT * FROM tracks WHERE kestu_contains(?1, title, artist, album) ORDER BY "
                "title LIMIT ?2"
              : "SELECT * FROM tracks WHERE title LIKE '%' || ?1 || '%' OR artist LIKE '%' || ?1 "
                "|| '%' OR album LIKE '%' || ?1 || '%' ORDER BY title LIMIT ?2");
    KESTU_TRY(statement);
    KESTU_TRY((*statement)->bind_all(plain ? std::string_view(needle) : query, limit));
    auto tracks = detail::collect_rows<Track>(**statement, next_mapped_track);
    (*statement)->reset();
    return tracks;
}

DbResult<std::int64_t> Database::get_track_count() {
    return connection_.query_row("SELECT COUNT(*) FROM tracks",
                                 [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
}

DbResult<std::int64_t> Database::get_album_count() {
    return connection_.query_row("SELECT COUNT(*) FROM albums",
                                 [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
}

DbResult<std::int64_t> Database::get_artist_count() {
    return connection_.query_row("SELECT COUNT(*) FROM artists",
                                 [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
}

DbResult<std::vector<std::string>> Database::get_genres() {
    return detail::collect<std::string>(
        connection_,
        "SELECT DISTINCT genre FROM tracks WHERE genre IS NOT NULL AND genre != '' ORDER BY genre",
        next_text_row);
}

DbResult<std::vector<std::int32_t>> Database::get_years() {
    return detail::collect<std::int32_t>(
        connection_, "SELECT DISTINCT year FROM tracks WHERE year IS NOT NULL ORDER BY year DESC",
        year_from_row);
}

DbResult<std::vector<Track>> Database::get_tracks_filtered(const TrackFilter& filter) {
    std::vector<std::string_view> conditions;
    std::vector<SqlParam> params;
    if (filter.genre) {
        conditions.push_back("genre = ?");
        params.emplace_back(*filter.genre);
    }
    if (filter.year_start) {
        conditions.push_back("year >= ?");
        params.emplace_back(std::int64_t{*filter.year_start});
    }
    if (filter.year_end) {
        conditions.push_back("year <= ?");
        params.emplace_back(std::int64_t{*filter.year_end});
    }
    if (filter.hires_only) {
        conditions.push_back("(bit_depth > 16 OR sample_rate > 48000)");
    }
    const std::string where = conditions.empty()
                                  ? std::string()
                                  : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
    params.emplace_back(filter.limit);
    params.emplace_back(filter.offset);
    return detail::collect_list<Track>(
        connection_,
        fmt::format(
            "SELECT * FROM tracks {} ORDER BY album, disc_number, track_number LIMIT ? OFFSET ?",
            where),
        next_mapped_track, params);
}

DbResult<void> Database::record_play(std::int64_t track_id) {
    KESTU_TRY(
        connection_.execute("UPDATE tracks SET\n"
                            "play_count = play_count + 1,\n"
                            "last_played = strftime('%s', 'now')\n"
                            "WHERE id = ?",
                            track_id));
    return {};
}

DbResult<std::vector<Track>> Database::get_tracks_by_ids(std::span<const std::int64_t> ids) {
    return detail::collect_by_ids<Track>(connection_, "SELECT * FROM tracks WHERE id IN ({})",
                                         next_mapped_track, detail::distinct_ids(ids));
}

DbResult<std::vector<Track>> Database::get_playlist_tracks(std::int64_t playlist_id) {
    return detail::collect<Track>(
        connection_,
        "SELECT t.* FROM tracks t JOIN playlist_tracks pt ON pt.track_id = t.id WHERE "
        "pt.playlist_id = ? ORDER BY pt.position",
        next_mapped_track, playlist_id);
}

DbResult<std::vector<Track>> Database::get_tracks_by_album(std::int64_t album_id) {
    return detail::collect<Track>(
        connection_, "SELECT * FROM tracks WHERE album_id = ? ORDER BY disc_number, track_number",
        next_mapped_track, album_id);
}

DbResult<std::vector<Track>> Database::get_tracks_by_artist(std::int64_t artist_id) {
    return detail::collect<Track>(
        connection_,
        "SELECT * FROM tracks WHERE artist_id = ? ORDER BY album, disc_number, track_number",
        next_mapped_track, artist_id);
}

DbResult<std::vector<Track>> Database::get_tracks_paginated(std::int64_t limit,
                                                            std::int64_t offset) {
    return detail::collect<Track>(
        connection_,
        "SELECT * FROM tracks ORDER BY album, disc_number, track_number LIMIT ? OFFSET ?",
        next_mapped_track, limit, offset);
}

DbResult<std::vector<Track>> Database::get_library_tracks_paginated(std::int64_t library_id,
                                                                    std::int64_t limit,
                                                                    std::int64_t offset) {
    return detail::collect<Track>(connection_,
                                  "SELECT * FROM tracks WHERE library_id = ? ORDER BY album, "
                                  "disc_number, track_number LIMIT ? OFFSET ?",
                                  next_mapped_track, library_id, limit, offset);
}

DbResult<std::optional<Track>> Database::get_track_by_id(std::int64_t id) {
    auto tracks = detail::collect<Track>(connection_, "SELECT * FROM tracks WHERE id = ?",
                                         next_mapped_track, id);
    KESTU_TRY(tracks);
    if (tracks->empty()) {
        return std::optional<Track>{};
    }
    return std::optional<Track>(std::move(tracks->front()));
}

DbResult<std::vector<Track>> Database::get_tracks_in_folder(std::string_view folder) {
    const std::string normalised = normalise_folder(folder);
    // The LIKE only narrows the rows down (it ignores ASCII case and treats "%" and "_" as
    // wildcards); the exact comparison of the parent folder decides.
    const std::string pattern = fmt::format("{}%", normalised);
    auto statement = connection_.prepare("SELECT * FROM tracks WHERE path LIKE ? ORDER BY path");
    KESTU_TRY(statement);
    KESTU_TRY(statement->bind_all(pattern));
    std::vector<Track> tracks;
    for (;;) {
        auto step = statement->step();
        if (!step || *step == sqlite::Step::done) {
            return tracks;  // a failing step ends the list with what was read
        }
        auto track = Track::from_row(statement->row());
        if (!track) {
            continue;  // one unreadable row does not hide the folder's other tracks
        }
        const auto parent = folder_of_path(path_text(track->path));
        if (parent && *parent == normalised) {
            tracks.push_back(std::move(*track));
        }
    }
}

DbResult<std::vector<Track>> Database::get_tracks_by_paths(
    std::span<const std::filesystem::path> paths) {
    // Each distinct path text once, at the position of its first occurrence.
    std::vector<std::string> distinct;
    std::unordered_map<std::string, std::size_t> position_of;
    for (const auto& path : paths) {
        std::string text = path_text(path);
        if (position_of.emplace(text, distinct.size()).second) {
            distinct.push_back(std::move(text));
        }
    }

    std::vector<std::pair<std::size_t, Track>> found;
    auto done = detail::for_each_chunk<std::string>(
        distinct, [&](std::span<const std::string> chunk) -> DbResult<void> {
            std::vector<SqlParam> params(chunk.begin(), chunk.end());
            auto rows = detail::collect_list<Track>(
                connection_,
                detail::with_placeholders("SELECT * FROM tracks WHERE path IN ({})", chunk.size()),
                next_mapped_track, params);
            KESTU_TRY(rows);
            for (Track& track : *rows) {
                const auto at = position_of.find(path_text(track.path));
                // A stored path always equals one of the bound texts.
                found.emplace_back(at == position_of.end() ? distinct.size() : at->second,
                                   std::move(track));
            }
            return {};
        });
    KESTU_TRY(done);
    return detail::values_in_key_order(std::move(found));
}

DbResult<std::optional<Track>> Database::get_track_by_path(
    const std::filesystem::path& path, std::optional<std::int64_t> cue_start_ms) {
    const std::string text = path_text(path);
    auto statement =
        cue_start_ms
            ? connection_.prepare("SELECT * FROM tracks WHERE path = ? AND cue_start_ms = ?")
            : connection_.prepare("SELECT * FROM tracks WHERE path = ? AND cue_start_ms IS NULL");
    KESTU_TRY(statement);
    auto bound =
        cue_start_ms ? statement->bind_all(text, *cue_start_ms) : statement->bind_all(text);
    KESTU_TRY(bound);
    return next_mapped_track(*statement);
}

}  // namespace kestu::library
