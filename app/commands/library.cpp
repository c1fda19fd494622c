// The library commands: statistics, track, album and artist lists and counts, genres and years,
// the folder tree and the library caches, library removal and album consolidation.
#include "app/commands/library.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "app/commands/db_answer.hpp"
#include "app/page_cache.hpp"
#include "app/remote.hpp"
#include "app/state.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "library/scanner/scan_task.hpp"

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

// A stored count, never below zero.
std::uint64_t non_negative(std::int64_t count) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

// A count the database answers, never below zero.
Result count_answer(const library::DbResult<std::int64_t>& count) {
    if (!count)
        return db_failure(count.error());
    return non_negative(*count);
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
    push_remote_caches(state);
}

// ---- Browsing ----

// The required `limit` and `offset` of a page, as SQLite binds them.
struct Page {
    std::int64_t limit = 0;
    std::int64_t offset = 0;
};

std::expected<Page, PlainError> read_page(const Args& args) {
    auto read = args.required_all<std::uint64_t, std::uint64_t>("limit", "offset");
    KESTU_TRY(read);
    const auto [limit, offset] = *read;
    return Page{sql_count(limit), sql_count(offset)};
}

// The optional `limit` and `offset` of a page; each command has its own defaults.
struct OptionalPage {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};

std::expected<OptionalPage, PlainError> read_optional_page(const Args& args) {
    auto limit = args.optional<std::uint64_t>("limit");
    KESTU_TRY(limit);
    auto offset = args.optional<std::uint64_t>("offset");
    KESTU_TRY(offset);
    return OptionalPage{*limit, *offset};
}

// Reads the page arguments and answers the records `query(db, limit, offset)` returns.
template <class Query>
Result page_answer(AppState& state, const Args& args, Query query) {
    auto page = read_page(args);
    KESTU_TRY(page);
    auto db = state.db.lock();
    return db_list_answer(std::invoke(query, *db, page->limit, page->offset));
}

Result library_get_stats(AppState& state, const Args&) {
    auto db = state.db.lock();
    auto stats = db->get_stats();
    // The sums read every row of the tracks table, some 5 MB of a 20,000-track library, which
    // the map would keep in the window's memory for the one number the header shows.
    remap_library_file(*db);
    if (!stats)
        return db_failure(stats.error());
    return library::to_json(*stats);
}

Result library_get_libraries(AppState& state, const Args&) {
    return db_list_answer(state.db.lock()->get_libraries());
}

Result library_get_tracks(AppState& state, const Args& args) {
    auto library_id = args.optional<std::int64_t>("libraryId");
    KESTU_TRY(library_id);
    auto page = read_optional_page(args);
    KESTU_TRY(page);

    auto db = state.db.lock();
    auto tracks = db->get_tracks(*library_id);
    if (!tracks)
        return db_failure(tracks.error());
    const std::uint64_t count = page->limit.value_or(1000);
    const std::uint64_t skip = page->offset.value_or(0);
    json::OrderedJson listed = json::OrderedJson::array();
    for (std::uint64_t i = skip; i < tracks->size() && i - skip < count; ++i)
        listed.push_back(library::to_json((*tracks)[i]));
    return listed;
}

Result library_get_albums(AppState& state, const Args&) {
    return db_list_answer(state.db.lock()->get_albums());
}

Result library_get_albums_by_artist(AppState& state, const Args& args) {
    return list_for_id(state, args, "artistId", &Database::get_albums_by_artist);
}

Result library_get_artists(AppState& state, const Args&) {
    return db_list_answer(state.db.lock()->get_artists());
}

Result library_get_tracks_by_album(AppState& state, const Args& args) {
    return answer_for_id(state, args, "albumId", [](Database& db, std::int64_t album_id) -> Result {
        auto tracks = db.get_tracks_by_album(album_id);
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
    });
}

Result library_get_tracks_by_artist(AppState& state, const Args& args) {
    return list_for_id(state, args, "artistId", &Database::get_tracks_by_artist);
}

Result library_get_tracks_paginated(AppState& state, const Args& args) {
    auto page = read_page(args);
    KESTU_TRY(page);
    auto db = state.db.lock();
    auto tracks = db->get_tracks_paginated(page->limit, page->offset);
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
    return count_answer(state.db.lock()->get_track_count());
}

Result library_get_albums_paginated(AppState& state, const Args& args) {
    return page_answer(state, args, &Database::get_albums_paginated);
}

Result library_get_album_count(AppState& state, const Args&) {
    return count_answer(state.db.lock()->get_album_count());
}

Result library_get_album_by_id(AppState& state, const Args& args) {
    return answer_for_id(state, args, "id", [](Database& db, std::int64_t id) -> Result {
        auto album = db.get_album_by_id(id);
        if (!album)
            return db_failure(album.error());
        return *album ? library::to_json(**album) : json::OrderedJson(nullptr);
    });
}

Result library_get_artists_paginated(AppState& state, const Args& args) {
    return page_answer(state, args, &Database::get_artists_paginated);
}

Result library_get_artist_count(AppState& state, const Args&) {
    return count_answer(state.db.lock()->get_artist_count());
}

Result library_get_artist_by_id(AppState& state, const Args& args) {
    return answer_for_id(state, args, "id", [](Database& db, std::int64_t id) -> Result {
        const std::int64_t ids[] = {id};
        auto artists = db.get_artists_by_ids(ids);
        if (!artists)
            return db_failure(artists.error());
        return artists->empty() ? json::OrderedJson(nullptr) : library::to_json(artists->front());
    });
}

Result library_get_genres(AppState& state, const Args&) {
    return db_answer(state.db.lock()->get_genres());
}

Result library_get_years(AppState& state, const Args&) {
    return db_answer(state.db.lock()->get_years());
}

Result library_get_tracks_filtered(AppState& state, const Args& args) {
    auto genre = args.optional<std::string>("genre");
    KESTU_TRY(genre);
    auto year_start = args.optional<std::int32_t>("yearStart");
    KESTU_TRY(year_start);
    auto year_end = args.optional<std::int32_t>("yearEnd");
    KESTU_TRY(year_end);
    auto hires_only = args.required<bool>("hiresOnly");
    KESTU_TRY(hires_only);
    auto page = read_optional_page(args);
    KESTU_TRY(page);
    const library::TrackFilter filter{.genre = std::move(*genre),
                                      .year_start = *year_start,
                                      .year_end = *year_end,
                                      .hires_only = *hires_only,
                                      .limit = sql_count(page->limit.value_or(500)),
                                      .offset = sql_count(page->offset.value_or(0))};
    return db_list_answer(state.db.lock()->get_tracks_filtered(filter));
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
    auto folder = args.required_path("folderPath");
    KESTU_TRY(folder);
    return db_list_answer(state.db.lock()->get_tracks_in_folder(*folder));
}

// ---- Removal ----

// Runs `remove(db) -> DbResult<bool>` with the database locked, then rebuilds the folder tree and
// the album and artist caches; answers whether anything was removed.
template <class Remove>
Result remove_and_refresh_caches(AppState& state, Remove remove) {
    bool deleted = false;
    std::optional<std::vector<FolderNode>> tree;
    {
        auto db = state.db.lock();
        auto removed = remove(*db);
        if (!removed)
            return db_failure(removed.error());
        deleted = *removed;
        if (deleted && state.search_index)
            state.search_index->mark_needs_rebuild();
        // An unreadable tree does not fail the removal, which is done; an empty tree in its
        // place would show the whole library gone. The last good tree stays on show, and the
        // stored one is emptied, which tells the next start to build it anew.
        auto read = db->get_folder_tree();
        if (read) {
            tree = std::move(*read);
            store_folder_tree_setting(*db, *tree);
        } else {
            KLOG_WARN(kLogTarget, "Failed to rebuild folder cache, the last one stays: {}",
                      read.error().text());
            (void)db->set_setting("folder_tree_cache", "");
        }
        rebuild_album_artist_caches(*db, state);
    }
    if (tree)
        publish_folder_tree(state, std::move(*tree));
    else
        push_remote_caches(state);
    return deleted;
}

Result library_delete(AppState& state, const Args& args) {
    auto library_id = args.required<std::int64_t>("libraryId");
    KESTU_TRY(library_id);
    return remove_and_refresh_caches(state,
                                     [&](Database& db) { return db.delete_library(*library_id); });
}

Result library_delete_by_path(AppState& state, const Args& args) {
    auto path = args.required_path("path");
    KESTU_TRY(path);
    return remove_and_refresh_caches(
        state, [&](Database& db) { return db.delete_libraries_with_root(*path); });
}

Result library_clear_all(AppState& state, const Args&) {
    std::uint64_t cleared = 0;
    {
        auto db = state.db.lock();
        auto count = db->get_track_count();
        if (!count)
            return db_failure(count.error());
        cleared = non_negative(*count);
        if (auto done = db->clear_library(); !done)
            return db_failure(done.error());
        if (state.search_index)
            state.search_index->mark_needs_rebuild();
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
    auto merged = state.db.lock()->consolidate_albums();
    if (merged && *merged > 0 && state.search_index)
        state.search_index->mark_needs_rebuild();
    return db_answer(std::move(merged));
}

}  // namespace

void rebuild_album_artist_caches(Database& db, AppState& state) {
    take_album_artist_caches(state, library::rebuild_album_artist_caches(db, kLogTarget));
}

void take_album_artist_caches(AppState& state, library::AlbumArtistCaches caches) {
    if (caches.albums)
        state.album_cache.replace(std::move(caches.albums));
    if (caches.artists)
        state.artist_cache.replace(std::move(caches.artists));
    push_remote_caches(state);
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
}

void register_library_commands(Registry& registry) {
    register_library_browse_commands(registry);
    register_search_commands(registry);
    register_playlist_commands(registry);
    register_m3u_commands(registry);
}

}  // namespace kestu::app::commands
