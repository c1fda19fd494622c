#pragma once

// What a user's scan brings up to date once its task has written the library: the search index,
// the smart playlists, the stored folder tree and the stored album and artist caches. The
// application takes the in-memory copies from the answer and sends the events.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/database/database.hpp"
#include "library/scanner/library_changes.hpp"
#include "library/scanner/scan_progress.hpp"
#include "library/search/search_index.hpp"

namespace kestu::library {

// Runs `work` with the commands' database locked; every call is a lock of its own, so other
// commands get in between the steps.
using WithDatabase = std::function<void(const std::function<void(Database&)>&)>;

// Reads every track, album and artist under one lock, then rebuilds the index from them with no
// lock held. A failed read is logged and leaves the index as it was: an index rebuilt from a
// list that could not be read would lose what it finds. Failures are noted in `failures` too.
void rebuild_search_index(const WithDatabase& with_db, SearchIndex& index,
                          std::string_view log_target, RefreshFailures* failures = nullptr);

// Which of the stored caches a scan's writes can have changed: all of them when the changes are
// unknown, none when nothing changed.
struct CacheChanges {
    bool folder_tree = false;
    bool albums = false;
    bool artists = false;
};
CacheChanges caches_may_change(bool library_changed, const std::optional<LibraryChanges>& changes);

// The changes a refresh may go by: none (so everything is refreshed in full) when writes made
// past the scans — a library removed, albums merged, an artwork fetch — have marked the index,
// since no scan recorded those.
const std::optional<LibraryChanges>& trusted_changes(const SearchIndex* index,
                                                     const std::optional<LibraryChanges>& changes);

// What the index must hold of the changed records, read under one lock: the index then writes
// only those documents.
DbResult<IndexUpdate> read_index_update(Database& db, const LibraryChanges& changes);

// Brings the index up to date after a scan: only the documents of the changes when those are
// known and the index held the library before them, else (or when that update cannot give a
// rebuild's result, or fails) the full rebuild; only a failure of the rebuild is noted in
// `failures`.
void update_search_index(const WithDatabase& with_db, SearchIndex& index,
                         const std::optional<LibraryChanges>& changes, std::string_view log_target,
                         RefreshFailures* failures = nullptr);

// The album and artist lists whose stored cache text changed; the in-memory copies must follow.
struct AlbumArtistCaches {
    std::optional<std::vector<Album>> albums;
    std::optional<std::vector<Artist>> artists;
};

// Stores the album and artist caches' texts, each unless it is stored already (and only those
// asked for). A list that cannot be read is logged and its cache stands. Failures are noted in
// `failures` too.
AlbumArtistCaches rebuild_album_artist_caches(Database& db, std::string_view log_target,
                                              bool albums = true, bool artists = true,
                                              RefreshFailures* failures = nullptr);

struct PostScanRefresh {
    // The folder tree's JSON text, the payload of "folder-cache-updated"; none when the tree
    // could not be read (the caches then stand as they were).
    std::optional<std::string> folder_tree_text;
    // The tree, when its stored text changed.
    std::optional<std::vector<FolderNode>> folder_tree;
    // Set only when the tree was rebuilt.
    AlbumArtistCaches caches;
    // What could not be brought up to date (RefreshFailures::text); none when all went well.
    std::optional<std::string> failure;
};

// The refresh after a scan task succeeded. A scan that changed nothing leaves the index and the
// caches as they are (the stored tree is answered); the smart playlists are refreshed all the
// same. With the scan's changes known, only the documents they touch are rewritten and only the
// caches they can change are rebuilt (the others stand as for an unchanged scan). Logs under the
// commands' target; every failure is logged and passed over.
//
// Given `scanned_on` (the scan's own connection, which no other thread uses meanwhile), the
// index's update reads the library on it while the rest runs beside it through `with_db`;
// without it the steps run one after the other.
//
// Given `fill` (the index's fill the scan made beside its writes, on `scanned_on`), the index is
// brought up to date by completing it, and only when that cannot be done as before.
PostScanRefresh refresh_after_scan(const WithDatabase& with_db, SearchIndex* index,
                                   bool library_changed,
                                   const std::optional<LibraryChanges>& changes = std::nullopt,
                                   Database* scanned_on = nullptr, IndexFill* fill = nullptr);

}  // namespace kestu::library
