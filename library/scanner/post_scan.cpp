#include "library/scanner/post_scan.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "library/scanner/scan_task.hpp"

namespace kestu::library {

namespace {

std::string folder_tree_text(const std::vector<FolderNode>& tree) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const auto& node : tree) {
        array.push_back(to_json(node));
    }
    return json::to_text(array);
}

}  // namespace

void rebuild_search_index(const WithDatabase& with_db, SearchIndex& index,
                          std::string_view log_target) {
    // The narrow, unsorted read of what the index holds of each track: most of a full read's
    // cost was the whole table sorted.
    DbResult<std::vector<TrackSearchText>> tracks;
    DbResult<std::vector<Album>> albums;
    DbResult<std::vector<Artist>> artists;
    with_db([&](Database& db) {
        tracks = db.get_track_search_texts();
        albums = db.get_albums();
        artists = db.get_artists();
    });
    const DatabaseError* failed = !tracks    ? &tracks.error()
                                  : !albums  ? &albums.error()
                                  : !artists ? &artists.error()
                                             : nullptr;
    if (failed != nullptr) {
        KLOG_WARN(log_target, "Failed to read the library for the search index: {}",
                  failed->text());
        return;
    }
    if (auto rebuilt = index.rebuild_from_texts(*tracks, *albums, *artists); !rebuilt) {
        KLOG_WARN(log_target, "Failed to rebuild search index: {}", rebuilt.error().text());
    }
}

AlbumArtistCaches rebuild_album_artist_caches(Database& db, std::string_view log_target) {
    AlbumArtistCaches changed;
    // A cache whose text is what is stored already stands, in memory as well.
    if (auto albums = db.get_albums(); !albums) {
        KLOG_WARN(log_target, "Failed to rebuild album cache: {}", albums.error().text());
    } else if (store_cache_text(db, "album_cache", to_json_text(*albums), log_target)) {
        changed.albums = std::move(*albums);
    }
    if (auto artists = db.get_artists(); !artists) {
        KLOG_WARN(log_target, "Failed to rebuild artist cache: {}", artists.error().text());
    } else if (store_cache_text(db, "artist_cache", to_json_text(*artists), log_target)) {
        changed.artists = std::move(*artists);
    }
    return changed;
}

PostScanRefresh refresh_after_scan(const WithDatabase& with_db, SearchIndex* index,
                                   bool library_changed) {
    if (library_changed && index != nullptr) {
        rebuild_search_index(with_db, *index, kCommandsLogTarget);
    }
    with_db([&](Database& db) {
        if (auto refreshed = db.refresh_all_smart_playlists(); !refreshed) {
            KLOG_WARN(kCommandsLogTarget, "Failed to refresh smart playlists: {}",
                      refreshed.error().text());
        } else if (*refreshed != 0) {
            KLOG_INFO(kCommandsLogTarget, "Refreshed {} smart playlists", *refreshed);
        }
    });
    PostScanRefresh out;
    if (!library_changed) {
        with_db([&](Database& db) {
            if (auto stored = db.get_setting("folder_tree_cache"); stored && *stored) {
                out.folder_tree_text = std::move(**stored);
            }
        });
    }
    if (out.folder_tree_text) {
        return out;
    }
    DbResult<std::vector<FolderNode>> tree;
    with_db([&](Database& db) { tree = db.get_folder_tree(); });
    if (!tree) {
        KLOG_WARN(kCommandsLogTarget, "Failed to rebuild folder cache: {}", tree.error().text());
    } else {
        out.folder_tree_text = folder_tree_text(*tree);
        bool differs = false;
        with_db([&](Database& db) {
            differs = store_cache_text(db, "folder_tree_cache", *out.folder_tree_text,
                                       kCommandsLogTarget);
        });
        if (differs) {
            out.folder_tree = std::move(*tree);
        }
    }
    // The album and artist caches, rebuilt from the new contents.
    with_db(
        [&](Database& db) { out.caches = rebuild_album_artist_caches(db, kCommandsLogTarget); });
    return out;
}

}  // namespace kestu::library
