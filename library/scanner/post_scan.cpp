#include "library/scanner/post_scan.hpp"

#include <fmt/format.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <future>
#include <unordered_set>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "library/scanner/scan_task.hpp"

namespace kestu::library {

namespace {

// Logs a failure and notes it, when a note is kept.
void warn_failed(RefreshFailures* failures, std::string_view log_target, std::string text) {
    KLOG_WARN(log_target, "{}", text);
    if (failures != nullptr) {
        failures->add(std::move(text));
    }
}

std::string folder_tree_text(const std::vector<FolderNode>& tree) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const auto& node : tree) {
        array.push_back(to_json(node));
    }
    return json::to_text(array);
}

}  // namespace

void rebuild_search_index(const WithDatabase& with_db, SearchIndex& index,
                          std::string_view log_target, RefreshFailures* failures) {
    DbResult<SearchTexts> texts;
    with_db([&](Database& db) { texts = db.get_search_texts(); });
    if (!texts) {
        warn_failed(failures, log_target,
                    fmt::format("Failed to read the library for the search index: {}",
                                texts.error().text()));
        return;
    }
    if (auto rebuilt = index.rebuild_from_texts(texts->tracks, texts->albums, texts->artists);
        !rebuilt) {
        warn_failed(failures, log_target,
                    fmt::format("Failed to rebuild search index: {}", rebuilt.error().text()));
    }
}

namespace {

// The ids of `changed` that `found` does not hold.
template <class T>
std::vector<std::int64_t> ids_gone(const std::vector<std::int64_t>& changed,
                                   const std::vector<T>& found) {
    std::unordered_set<std::int64_t> present;
    for (const T& record : found) {
        present.insert(record.id);
    }
    std::vector<std::int64_t> gone;
    for (const std::int64_t id : changed) {
        if (!present.contains(id)) {
            gone.push_back(id);
        }
    }
    return gone;
}

}  // namespace

CacheChanges caches_may_change(bool library_changed, const std::optional<LibraryChanges>& changes) {
    if (!library_changed) {
        return {};
    }
    if (!changes) {
        return {.folder_tree = true, .albums = true, .artists = true};
    }
    return {.folder_tree = changes->folder_tree,
            .albums = changes->album_cache,
            .artists = changes->artist_cache};
}

const std::optional<LibraryChanges>& trusted_changes(const SearchIndex* index,
                                                     const std::optional<LibraryChanges>& changes) {
    static const std::optional<LibraryChanges> unknown;
    return index != nullptr && index->needs_rebuild() ? unknown : changes;
}

DbResult<IndexUpdate> read_index_update(Database& db, const LibraryChanges& changes) {
    IndexUpdate update;
    auto tracks = get_track_search_texts_by_ids(db, changes.tracks);
    KESTU_TRY(tracks);
    update.removed_tracks = ids_gone(changes.tracks, *tracks);
    update.tracks = std::move(*tracks);
    auto albums = db.get_albums_by_ids(changes.albums);
    KESTU_TRY(albums);
    update.removed_albums = ids_gone(changes.albums, *albums);
    update.albums = std::move(*albums);
    auto artists = db.get_artists_by_ids(changes.artists);
    KESTU_TRY(artists);
    update.removed_artists = ids_gone(changes.artists, *artists);
    update.artists = std::move(*artists);

    // Only the folders above a path that came or went can have gained or lost their documents.
    std::vector<std::string> folders;
    for (const std::string& path : changes.paths) {
        std::ranges::move(ancestor_folders(path), std::back_inserter(folders));
    }
    std::ranges::sort(folders);
    folders.erase(std::ranges::unique(folders).begin(), folders.end());
    for (std::string& folder : folders) {
        auto held = has_tracks_below(db, folder);
        KESTU_TRY(held);
        (*held ? update.folders : update.removed_folders).push_back(std::move(folder));
    }
    return update;
}

void update_search_index(const WithDatabase& with_db, SearchIndex& index,
                         const std::optional<LibraryChanges>& changes, std::string_view log_target,
                         RefreshFailures* failures) {
    if (changes && !index.needs_rebuild()) {
        DbResult<IndexUpdate> update;
        with_db([&](Database& db) { update = read_index_update(db, *changes); });
        if (!update) {
            KLOG_WARN(log_target, "Failed to read the changes for the search index: {}",
                      update.error().text());
        } else if (auto applied = index.update(*update); !applied) {
            KLOG_WARN(log_target, "Failed to update search index: {}", applied.error().text());
        } else if (*applied) {
            return;
        }
    }
    rebuild_search_index(with_db, index, log_target, failures);
}

namespace {

// The album and artist lists as their caches store them; a list that cannot be read is logged
// and left out.
struct CacheLists {
    std::optional<std::vector<Album>> albums;
    std::string album_text;
    std::optional<std::vector<Artist>> artists;
    std::string artist_text;
};

// Keeps the `read` list of `kind` ("album", "artist") and its text in `records` and `text`; one
// that could not be read is logged and left out.
template <class ReadList>
void keep_cache_list(ReadList read, std::string_view kind, std::string_view log_target,
                     RefreshFailures* failures,
                     std::optional<typename ReadList::value_type>& records, std::string& text) {
    if (!read) {
        warn_failed(failures, log_target,
                    fmt::format("Failed to rebuild {} cache: {}", kind, read.error().text()));
        return;
    }
    text = to_json_text(*read);
    records = std::move(*read);
}

CacheLists read_cache_lists(Database& db, std::string_view log_target, bool albums, bool artists,
                            RefreshFailures* failures) {
    CacheLists lists;
    if (albums) {
        keep_cache_list(db.get_albums(), "album", log_target, failures, lists.albums,
                        lists.album_text);
    }
    if (artists) {
        keep_cache_list(db.get_artists(), "artist", log_target, failures, lists.artists,
                        lists.artist_text);
    }
    return lists;
}

// A cache whose text is what is stored already stands, in memory as well.
AlbumArtistCaches store_cache_lists(Database& db, CacheLists lists, std::string_view log_target,
                                    RefreshFailures* failures) {
    AlbumArtistCaches changed;
    if (lists.albums &&
        store_cache_text(db, "album_cache", lists.album_text, log_target, failures)) {
        changed.albums = std::move(lists.albums);
    }
    if (lists.artists &&
        store_cache_text(db, "artist_cache", lists.artist_text, log_target, failures)) {
        changed.artists = std::move(lists.artists);
    }
    return changed;
}

}  // namespace

AlbumArtistCaches rebuild_album_artist_caches(Database& db, std::string_view log_target,
                                              bool albums, bool artists,
                                              RefreshFailures* failures) {
    return store_cache_lists(db, read_cache_lists(db, log_target, albums, artists, failures),
                             log_target, failures);
}

namespace {

// The smart playlists, the folder tree and the album and artist lists, each step a call of
// `with_db` of its own.
PostScanRefresh refresh_caches(const WithDatabase& with_db, bool library_changed,
                               const CacheChanges& may_change, RefreshFailures& failures,
                               bool lists_elsewhere = false) {
    with_db([&](Database& db) {
        if (auto refreshed = db.refresh_all_smart_playlists(); !refreshed) {
            warn_failed(
                &failures, kCommandsLogTarget,
                fmt::format("Failed to refresh smart playlists: {}", refreshed.error().text()));
        } else if (*refreshed != 0) {
            KLOG_INFO(kCommandsLogTarget, "Refreshed {} smart playlists", *refreshed);
        }
    });
    PostScanRefresh out;
    if (!may_change.folder_tree) {
        with_db([&](Database& db) {
            if (auto stored = db.get_setting("folder_tree_cache"); stored && *stored) {
                out.folder_tree_text = std::move(**stored);
            }
        });
    }
    const bool tree_stood = out.folder_tree_text.has_value();
    if (!library_changed && tree_stood) {
        return out;
    }
    if (!tree_stood) {
        DbResult<std::vector<FolderNode>> tree;
        with_db([&](Database& db) { tree = db.get_folder_tree(); });
        if (!tree) {
            warn_failed(&failures, kCommandsLogTarget,
                        fmt::format("Failed to rebuild folder cache: {}", tree.error().text()));
        } else {
            out.folder_tree_text = folder_tree_text(*tree);
            bool differs = false;
            with_db([&](Database& db) {
                differs = store_cache_text(db, "folder_tree_cache", *out.folder_tree_text,
                                           kCommandsLogTarget, &failures);
            });
            if (differs) {
                out.folder_tree = std::move(*tree);
            }
        }
    }
    // The album and artist caches, rebuilt from the new contents (all of them when even the
    // stored tree was missing).
    const bool albums = !library_changed || may_change.albums;
    const bool artists = !library_changed || may_change.artists;
    if ((albums || artists) && !lists_elsewhere) {
        with_db([&](Database& db) {
            out.caches =
                rebuild_album_artist_caches(db, kCommandsLogTarget, albums, artists, &failures);
        });
    }
    return out;
}

// What a fill is completed with, read on the scan's connection.
struct FillInputs {
    std::vector<std::int64_t> track_ids;
    std::vector<AlbumSearchText> albums;
    std::vector<ArtistSearchText> artists;
};

DbResult<FillInputs> read_fill_inputs(Database& db) {
    FillInputs inputs;
    auto track_ids = db.get_track_ids();
    KESTU_TRY(track_ids);
    inputs.track_ids = std::move(*track_ids);
    auto albums = db.get_album_search_texts();
    KESTU_TRY(albums);
    inputs.albums = std::move(*albums);
    auto artists = db.get_artist_search_texts();
    KESTU_TRY(artists);
    inputs.artists = std::move(*artists);
    return inputs;
}

// False when the index is still to be brought up to date.
bool complete_fill(IndexFill& fill, const FillInputs& inputs) {
    auto completed = fill.complete(inputs.track_ids, inputs.albums, inputs.artists);
    if (!completed) {
        KLOG_WARN(kCommandsLogTarget, "Failed to fill the search index: {}",
                  completed.error().text());
        return false;
    }
    return *completed;
}

}  // namespace

namespace {

PostScanRefresh refresh_each(const WithDatabase& with_db, SearchIndex* index, bool library_changed,
                             const std::optional<LibraryChanges>& recorded, Database* scanned_on,
                             IndexFill* fill, RefreshFailures& failures) {
    // Read before the index is brought up to date, which clears its mark.
    const std::optional<LibraryChanges>& changes = trusted_changes(index, recorded);
    const CacheChanges may_change = caches_may_change(library_changed, changes);
    if (!library_changed || index == nullptr) {
        return refresh_caches(with_db, library_changed, may_change, failures);
    }
    if (scanned_on == nullptr) {
        update_search_index(with_db, *index, changes, kCommandsLogTarget, &failures);
        return refresh_caches(with_db, library_changed, may_change, failures);
    }
    // The index is a file of its own and the rest reads and writes only the library, so the two
    // run side by side, each on a connection of its own: the index reads on the scan's one,
    // whose cache holds what the scan wrote, and the rest (whose commits wait for the disk)
    // goes through the commands' one beside it.
    const WithDatabase with_scanned = [&](const std::function<void(Database&)>& work) {
        work(*scanned_on);
    };
    if (fill == nullptr) {
        auto beside = std::async(std::launch::async, [&] {
            return refresh_caches(with_db, library_changed, may_change, failures);
        });
        update_search_index(with_scanned, *index, changes, kCommandsLogTarget, &failures);
        return beside.get();
    }
    // A first scan's fill does its work on the index's own thread once given what it needs: the
    // album list is read on the scan's connection meanwhile, while the smart playlists, the
    // folder tree and the artist list go through the commands' one, and the fill is waited for
    // beside both. These run as tasks of the scan's pool, whose threads are there already (one
    // made now could wait for a library that loads meanwhile).
    PostScanRefresh out;
    CacheLists artist_list;
    bool filled = false;
    DbResult<FillInputs> inputs;
    // After what the tasks use: should this thread throw, the groups wait for them first.
    tbb::task_group beside;
    tbb::task_group filling;
    beside.run([&] {
        out = refresh_caches(with_db, library_changed, may_change, failures, true);
        if (may_change.artists) {
            with_db([&](Database& db) {
                artist_list = read_cache_lists(db, kCommandsLogTarget, false, true, &failures);
            });
        }
    });
    inputs = read_fill_inputs(*scanned_on);
    if (inputs) {
        filling.run([&] { filled = complete_fill(*fill, *inputs); });
    } else {
        // The index is brought up to date below all the same; only that step's failure counts.
        KLOG_WARN(kCommandsLogTarget, "Failed to read the library for the search index: {}",
                  inputs.error().text());
    }
    CacheLists lists =
        read_cache_lists(*scanned_on, kCommandsLogTarget, may_change.albums, false, &failures);
    beside.wait();
    lists.artists = std::move(artist_list.artists);
    lists.artist_text = std::move(artist_list.artist_text);
    with_db([&](Database& db) {
        out.caches = store_cache_lists(db, std::move(lists), kCommandsLogTarget, &failures);
    });
    filling.wait();
    if (!filled) {
        update_search_index(with_scanned, *index, changes, kCommandsLogTarget, &failures);
    }
    return out;
}

}  // namespace

PostScanRefresh refresh_after_scan(const WithDatabase& with_db, SearchIndex* index,
                                   bool library_changed,
                                   const std::optional<LibraryChanges>& recorded,
                                   Database* scanned_on, IndexFill* fill) {
    RefreshFailures failures;
    PostScanRefresh out =
        refresh_each(with_db, index, library_changed, recorded, scanned_on, fill, failures);
    out.failure = failures.text();
    return out;
}

}  // namespace kestu::library
