// The library commands: statistics, track, album and artist lists and counts, genres and years,
// the folder tree and the library caches, library removal, album consolidation and the artwork
// fetch settings.
#include "app/commands/library.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string_view>
#include <utility>

#include "app/state.hpp"
#include "base/log.hpp"

namespace kestu::app::commands {

namespace {

using library::Album;
using library::Artist;
using library::Database;
using library::FolderNode;
using library::Track;

// An optional number in the log's debug form: Some(7) or None.
template <class T>
std::string debug_optional(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Runs a statement and collects every row with `next(statement)`.
template <class T, class Next>
library::DbResult<std::vector<T>> collect_rows(Database& db, std::string_view sql,
                                               std::span<const library::SqlParam> params,
                                               Next next) {
    auto statement = db.connection().prepare(sql);
    if (!statement)
        return std::unexpected(std::move(statement.error()));
    if (auto bound = statement->bind_list(params); !bound)
        return std::unexpected(std::move(bound.error()));
    std::vector<T> rows;
    for (;;) {
        auto row = next(*statement);
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            return rows;
        rows.push_back(std::move(**row));
    }
}

library::DbResult<std::uint64_t> count_rows(Database& db, std::string_view sql) {
    auto count =
        db.query_row(sql, [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); });
    if (!count)
        return std::unexpected(std::move(count.error()));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

// ---- Caches ----

// Stores the tree everywhere a removal's caches live: the setting (with the caller's lock held)
// now, the in-memory holder once the database is released (by the caller, through `publish`).
void store_folder_tree_setting(Database& db, const std::vector<FolderNode>& tree) {
    // A failed write only leaves the stored cache stale until the next rebuild.
    (void)db.set_setting("folder_tree_cache", serialize_folder_nodes(tree));
}

// The in-memory holders of the tree, after the database lock is released. The remote server's
// copy joins here once the server's state exists.
void publish_folder_tree(AppState& state, std::vector<FolderNode> tree) {
    state.folder_tree_cache.replace(std::optional<std::vector<FolderNode>>(std::move(tree)));
}

// ---- Browsing ----

Result library_get_stats(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto stats = db->get_stats();
    if (!stats)
        return db_failure(stats.error());
    return library::to_json(*stats);
}

Result library_get_libraries(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto libraries = db->get_libraries();
    if (!libraries)
        return db_failure(libraries.error());
    return json_list(*libraries);
}

Result library_get_tracks(AppState& state, const Args& args) {
    auto library_id = args.optional<std::int64_t>("libraryId");
    if (!library_id)
        return std::unexpected(library_id.error());
    auto limit = args.optional<std::uint64_t>("limit");
    if (!limit)
        return std::unexpected(limit.error());
    auto offset = args.optional<std::uint64_t>("offset");
    if (!offset)
        return std::unexpected(offset.error());

    auto db = state.db.lock();
    auto tracks = db->get_tracks(*library_id);
    if (!tracks)
        return db_failure(tracks.error());
    const std::uint64_t count = limit->value_or(1000);
    const std::uint64_t skip = offset->value_or(0);
    json::OrderedJson page = json::OrderedJson::array();
    for (std::uint64_t i = skip; i < tracks->size() && i - skip < count; ++i)
        page.push_back(library::to_json((*tracks)[i]));
    return page;
}

Result library_get_albums(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto albums = db->get_albums();
    if (!albums)
        return db_failure(albums.error());
    return json_list(*albums);
}

Result library_get_albums_by_artist(AppState& state, const Args& args) {
    auto artist_id = args.required<std::int64_t>("artistId");
    if (!artist_id)
        return std::unexpected(artist_id.error());
    auto db = state.db.lock();
    auto albums = db->get_albums_by_artist(*artist_id);
    if (!albums)
        return db_failure(albums.error());
    return json_list(*albums);
}

Result library_get_artists(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto artists = db->get_artists();
    if (!artists)
        return db_failure(artists.error());
    return json_list(*artists);
}

Result library_get_tracks_by_album(AppState& state, const Args& args) {
    auto album_id = args.required<std::int64_t>("albumId");
    if (!album_id)
        return std::unexpected(album_id.error());
    auto db = state.db.lock();
    auto tracks = db->get_tracks_by_album(*album_id);
    if (!tracks)
        return db_failure(tracks.error());
    for (std::size_t i = 0; i < tracks->size() && i < 3; ++i) {
        const Track& track = (*tracks)[i];
        KLOG_DEBUG(kLogTarget,
                   "[CUE DEBUG] Track {}: title={}, cue_track_number={}, cue_start_ms={}, "
                   "cue_end_ms={}",
                   i, track.title, debug_optional(track.cue_track_number),
                   debug_optional(track.cue_start_ms), debug_optional(track.cue_end_ms));
    }
    return json_list(*tracks);
}

Result library_get_tracks_by_artist(AppState& state, const Args& args) {
    auto artist_id = args.required<std::int64_t>("artistId");
    if (!artist_id)
        return std::unexpected(artist_id.error());
    auto db = state.db.lock();
    auto tracks = db->get_tracks_by_artist(*artist_id);
    if (!tracks)
        return db_failure(tracks.error());
    return json_list(*tracks);
}

Result library_get_tracks_paginated(AppState& state, const Args& args) {
    auto limit = args.required<std::uint64_t>("limit");
    if (!limit)
        return std::unexpected(limit.error());
    auto offset = args.required<std::uint64_t>("offset");
    if (!offset)
        return std::unexpected(offset.error());
    auto db = state.db.lock();
    auto tracks = db->get_tracks_paginated(sql_count(*limit), sql_count(*offset));
    if (!tracks)
        return db_failure(tracks.error());
    std::vector<const Track*> cue_tracks;
    for (const Track& track : *tracks) {
        if (track.cue_start_ms)
            cue_tracks.push_back(&track);
    }
    if (!cue_tracks.empty()) {
        KLOG_DEBUG(kLogTarget, "[CUE DEBUG] Found {} CUE tracks in paginated results",
                   cue_tracks.size());
        for (std::size_t i = 0; i < cue_tracks.size() && i < 3; ++i) {
            const Track& track = *cue_tracks[i];
            KLOG_INFO(kLogTarget,
                      "[CUE DEBUG] CUE Track: title={}, cue_track_number={}, cue_start_ms={}, "
                      "cue_end_ms={}",
                      track.title, debug_optional(track.cue_track_number),
                      debug_optional(track.cue_start_ms), debug_optional(track.cue_end_ms));
        }
    }
    return json_list(*tracks);
}

Result library_get_track_count(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto count = db->get_track_count();
    if (!count)
        return db_failure(count.error());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

Result library_get_albums_paginated(AppState& state, const Args& args) {
    auto limit = args.required<std::uint64_t>("limit");
    if (!limit)
        return std::unexpected(limit.error());
    auto offset = args.required<std::uint64_t>("offset");
    if (!offset)
        return std::unexpected(offset.error());
    auto db = state.db.lock();
    auto albums = db->get_albums_paginated(sql_count(*limit), sql_count(*offset));
    if (!albums)
        return db_failure(albums.error());
    return json_list(*albums);
}

Result library_get_album_count(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto count = count_rows(*db, "SELECT COUNT(*) FROM albums");
    if (!count)
        return db_failure(count.error());
    return *count;
}

Result library_get_album_by_id(AppState& state, const Args& args) {
    auto id = args.required<std::int64_t>("id");
    if (!id)
        return std::unexpected(id.error());
    auto db = state.db.lock();
    auto album = db->get_album_by_id(*id);
    if (!album)
        return db_failure(album.error());
    if (!*album)
        return nullptr;
    return library::to_json(**album);
}

Result library_get_artists_paginated(AppState& state, const Args& args) {
    auto limit = args.required<std::uint64_t>("limit");
    if (!limit)
        return std::unexpected(limit.error());
    auto offset = args.required<std::uint64_t>("offset");
    if (!offset)
        return std::unexpected(offset.error());
    auto db = state.db.lock();
    auto artists = db->get_artists_paginated(sql_count(*limit), sql_count(*offset));
    if (!artists)
        return db_failure(artists.error());
    return json_list(*artists);
}

Result library_get_artist_count(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto count = count_rows(*db, "SELECT COUNT(*) FROM artists");
    if (!count)
        return db_failure(count.error());
    return *count;
}

Result library_get_artist_by_id(AppState& state, const Args& args) {
    auto id = args.required<std::int64_t>("id");
    if (!id)
        return std::unexpected(id.error());
    auto db = state.db.lock();
    const std::int64_t ids[] = {*id};
    auto artists = db->get_artists_by_ids(ids);
    if (!artists)
        return db_failure(artists.error());
    if (artists->empty())
        return nullptr;
    return library::to_json(artists->front());
}

Result library_get_genres(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto genres = collect_rows<std::string>(
        *db,
        "SELECT DISTINCT genre FROM tracks WHERE genre IS NOT NULL AND genre != '' ORDER BY genre",
        {}, library::next_text_row);
    if (!genres)
        return db_failure(genres.error());
    return json::OrderedJson(*genres);
}

Result library_get_years(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto years = collect_rows<std::int32_t>(
        *db, "SELECT DISTINCT year FROM tracks WHERE year IS NOT NULL ORDER BY year DESC", {},
        library::year_from_row);
    if (!years)
        return db_failure(years.error());
    return json::OrderedJson(*years);
}

library::DbResult<std::vector<Track>> query_filtered_tracks(
    Database& db, const std::optional<std::string>& genre, std::optional<std::int32_t> year_start,
    std::optional<std::int32_t> year_end, bool hires_only, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> offset) {
    std::vector<std::string_view> conditions;
    std::vector<library::SqlParam> params;
    if (genre) {
        conditions.push_back("genre = ?");
        params.emplace_back(*genre);
    }
    if (year_start) {
        conditions.push_back("year >= ?");
        params.emplace_back(std::int64_t{*year_start});
    }
    if (year_end) {
        conditions.push_back("year <= ?");
        params.emplace_back(std::int64_t{*year_end});
    }
    if (hires_only)
        conditions.push_back("(bit_depth > 16 OR sample_rate > 48000)");
    const std::string where = conditions.empty()
                                  ? std::string()
                                  : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
    params.emplace_back(sql_count(limit.value_or(500)));
    params.emplace_back(sql_count(offset.value_or(0)));
    return collect_rows<Track>(
        db,
        fmt::format(
            "SELECT * FROM tracks {} ORDER BY album, disc_number, track_number LIMIT ? OFFSET ?",
            where),
        params, library::next_mapped_track);
}

Result library_get_tracks_filtered(AppState& state, const Args& args) {
    auto genre = args.optional<std::string>("genre");
    if (!genre)
        return std::unexpected(genre.error());
    auto year_start = args.optional<std::int32_t>("yearStart");
    if (!year_start)
        return std::unexpected(year_start.error());
    auto year_end = args.optional<std::int32_t>("yearEnd");
    if (!year_end)
        return std::unexpected(year_end.error());
    auto hires_only = args.required<bool>("hiresOnly");
    if (!hires_only)
        return std::unexpected(hires_only.error());
    auto limit = args.optional<std::uint64_t>("limit");
    if (!limit)
        return std::unexpected(limit.error());
    auto offset = args.optional<std::uint64_t>("offset");
    if (!offset)
        return std::unexpected(offset.error());
    auto db = state.db.lock();
    auto tracks =
        query_filtered_tracks(*db, *genre, *year_start, *year_end, *hires_only, *limit, *offset);
    if (!tracks)
        return db_failure(tracks.error());
    return json_list(*tracks);
}

// ---- Folder tree ----

Result library_get_folders(AppState& state, const Args&) {
    {
        auto cached = state.folder_tree_cache.lock();
        if (*cached)
            return json_list(**cached);
    }
    std::vector<FolderNode> tree;
    {
        auto db = state.db.lock();
        auto built = db->get_folder_tree();
        if (!built)
            return db_failure(built.error());
        tree = std::move(*built);
    }
    {
        // A scan may have stored a tree since the check above; that one is at least as fresh as
        // ours, so it stays.
        auto cached = state.folder_tree_cache.lock();
        if (!*cached)
            *cached = tree;
    }
    return json_list(tree);
}

Result library_is_folder_cache_building(AppState& state, const Args&) {
    return state.folder_cache_building.load(std::memory_order_relaxed);
}

Result library_get_tracks_in_folder(AppState& state, const Args& args) {
    auto folder = args.required<std::string>("folderPath");
    if (!folder)
        return std::unexpected(folder.error());
    auto db = state.db.lock();
    auto tracks = db->get_tracks_in_folder(*folder);
    if (!tracks)
        return db_failure(tracks.error());
    return json_list(*tracks);
}

// ---- Removal ----

Result library_delete(AppState& state, const Args& args) {
    auto library_id = args.required<std::int64_t>("libraryId");
    if (!library_id)
        return std::unexpected(library_id.error());
    bool deleted = false;
    std::vector<FolderNode> tree;
    {
        auto db = state.db.lock();
        auto removed = db->delete_library(*library_id);
        if (!removed)
            return db_failure(removed.error());
        deleted = *removed;
        // An unreadable tree is published as an empty one rather than failing the removal.
        tree = db->get_folder_tree().value_or(std::vector<FolderNode>{});
        store_folder_tree_setting(*db, tree);
        rebuild_album_artist_caches(*db, state);
    }
    publish_folder_tree(state, std::move(tree));
    return deleted;
}

library::DbResult<bool> delete_libraries_with_root(Database& db, const std::string& target) {
    auto libraries = db.get_libraries();
    if (!libraries)
        return std::unexpected(std::move(libraries.error()));
    bool deleted = false;
    bool default_deleted = false;
    for (const library::Library& library : *libraries) {
        const bool matches =
            std::ranges::any_of(library.paths, [&](const std::filesystem::path& root) {
                return library::trim_trailing_separators(root) == target;
            });
        if (!matches)
            continue;
        if (auto tracks = db.execute("DELETE FROM tracks WHERE library_id = ?", library.id);
            !tracks)
            return std::unexpected(std::move(tracks.error()));
        auto removed = db.execute("DELETE FROM libraries WHERE id = ?", library.id);
        if (!removed)
            return std::unexpected(std::move(removed.error()));
        deleted = deleted || *removed > 0;
        default_deleted = default_deleted || library.id == library::kDefaultLibraryId;
    }
    if (default_deleted) {
        // Scans file tracks under library 1 whenever they cannot resolve one, so it must stay:
        // removing it takes its tracks and folders and leaves it empty.
        if (auto seeded = db.execute(
                "INSERT OR IGNORE INTO libraries (id, name, paths) VALUES (1, 'Default', '[]')");
            !seeded)
            return std::unexpected(std::move(seeded.error()));
    }
    if (auto orphans = db.delete_orphans(); !orphans)
        return std::unexpected(std::move(orphans.error()));
    if (auto checkpoint = db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !checkpoint)
        return std::unexpected(std::move(checkpoint.error()));
    return deleted;
}

Result library_delete_by_path(AppState& state, const Args& args) {
    auto path = args.required<std::string>("path");
    if (!path)
        return std::unexpected(path.error());
    const std::string target = library::trim_trailing_separators(std::string_view(*path));
    bool deleted = false;
    std::vector<FolderNode> tree;
    {
        auto db = state.db.lock();
        auto removed = delete_libraries_with_root(*db, target);
        if (!removed)
            return db_failure(removed.error());
        deleted = *removed;
        tree = db->get_folder_tree().value_or(std::vector<FolderNode>{});
        store_folder_tree_setting(*db, tree);
        rebuild_album_artist_caches(*db, state);
    }
    publish_folder_tree(state, std::move(tree));
    return deleted;
}

Result library_clear_all(AppState& state, const Args&) {
    std::uint64_t cleared = 0;
    {
        auto db = state.db.lock();
        auto count = db->get_track_count();
        if (!count)
            return db_failure(count.error());
        cleared = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
        for (const char* statement :
             {"DELETE FROM tracks", "DELETE FROM albums", "DELETE FROM artists",
              "DELETE FROM playlist_tracks", "DELETE FROM libraries WHERE id != 1",
              "UPDATE libraries SET paths = '[]', updated_at = strftime('%s', 'now') WHERE id = "
              "1"}) {
            if (auto done = db->execute_sql(statement); !done)
                return db_failure(done.error());
        }
        if (auto checkpoint = db->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !checkpoint)
            return db_failure(checkpoint.error());
        // The empty text tells the next start that nothing usable is stored.
        for (const char* key : {"folder_tree_cache", "album_cache", "artist_cache"})
            (void)db->set_setting(key, "");
    }
    state.folder_tree_cache.replace(std::nullopt);
    state.album_cache.replace(std::nullopt);
    state.artist_cache.replace(std::nullopt);
    return cleared;
}

Result library_consolidate_albums(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto merged = db->consolidate_albums();
    if (!merged)
        return db_failure(merged.error());
    return *merged;
}

// ---- Artwork settings ----

Result artwork_get_settings(AppState& state, const Args&) {
    std::optional<std::string> enabled, email, fanart_key, lastfm_key;
    {
        // A setting that cannot be read takes its default.
        auto db = state.db.lock();
        auto read = [&](std::string_view key) {
            return db->get_setting(key).value_or(std::nullopt);
        };
        enabled = read("artwork_fetch_enabled");
        email = read("artwork_fetch_email");
        fanart_key = read("artwork_fetch_fanart_key");
        lastfm_key = read("artwork_fetch_lastfm_key");
    }
    auto non_empty = [](std::optional<std::string>& value) -> json::OrderedJson {
        if (!value || value->empty())
            return nullptr;
        return std::move(*value);
    };
    json::OrderedJson settings = json::OrderedJson::object();
    settings["enabled"] = enabled == std::optional<std::string>("true");
    settings["contact_email"] = email.value_or("");
    settings["fanart_api_key"] = non_empty(fanart_key);
    settings["lastfm_api_key"] = non_empty(lastfm_key);
    return settings;
}

}  // namespace

void rebuild_album_artist_caches(Database& db, AppState& state) {
    if (auto albums = db.get_albums()) {
        (void)db.set_setting("album_cache", library::to_json_text(*albums));
        state.album_cache.replace(std::optional<std::vector<Album>>(std::move(*albums)));
    }
    if (auto artists = db.get_artists()) {
        (void)db.set_setting("artist_cache", library::to_json_text(*artists));
        state.artist_cache.replace(std::optional<std::vector<Artist>>(std::move(*artists)));
    }
}

std::string serialize_folder_nodes(const std::vector<FolderNode>& tree) {
    return library::to_json_text(tree);
}

void register_library_browse_commands(Registry& registry) {
    registry.at_once("library_get_stats", library_get_stats);
    registry.at_once("library_get_libraries", library_get_libraries);
    registry.at_once("library_delete", library_delete);
    registry.at_once("library_delete_by_path", library_delete_by_path);
    registry.at_once("library_get_tracks", library_get_tracks);
    registry.at_once("library_get_albums", library_get_albums);
    registry.at_once("library_get_albums_by_artist", library_get_albums_by_artist);
    registry.at_once("library_get_artists", library_get_artists);
    registry.at_once("library_get_tracks_by_album", library_get_tracks_by_album);
    registry.at_once("library_get_tracks_by_artist", library_get_tracks_by_artist);
    registry.at_once("library_get_tracks_paginated", library_get_tracks_paginated);
    registry.at_once("library_get_track_count", library_get_track_count);
    registry.at_once("library_get_albums_paginated", library_get_albums_paginated);
    registry.at_once("library_get_album_count", library_get_album_count);
    registry.at_once("library_get_album_by_id", library_get_album_by_id);
    registry.at_once("library_get_artists_paginated", library_get_artists_paginated);
    registry.at_once("library_get_artist_count", library_get_artist_count);
    registry.at_once("library_get_artist_by_id", library_get_artist_by_id);
    registry.at_once("library_get_folders", library_get_folders);
    registry.at_once("library_is_folder_cache_building", library_is_folder_cache_building);
    registry.at_once("library_get_tracks_in_folder", library_get_tracks_in_folder);
    registry.at_once("library_get_genres", library_get_genres);
    registry.at_once("library_get_years", library_get_years);
    registry.at_once("library_get_tracks_filtered", library_get_tracks_filtered);
    registry.at_once("library_consolidate_albums", library_consolidate_albums);
    registry.at_once("library_clear_all", library_clear_all);
    registry.at_once("artwork_get_settings", artwork_get_settings);
}

void register_library_commands(Registry& registry) {
    register_library_browse_commands(registry);
    register_search_commands(registry);
    register_playlist_commands(registry);
    register_m3u_commands(registry);
}

}  // namespace kestu::app::commands
