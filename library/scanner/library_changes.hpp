#pragma once

// What a scan task's connection wrote to the library: the tracks, albums and artists it inserted,
// updated or deleted, the paths that came or went, and which of the stored caches those writes
// can change. The refresh after the scan then touches only those documents of the search index
// and rebuilds only the caches that can differ.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/database/database.hpp"

namespace kestu::library {

struct LibraryChanges {
    // Row ids, each once, ascending.
    std::vector<std::int64_t> tracks;
    std::vector<std::int64_t> albums;
    std::vector<std::int64_t> artists;
    // The paths of tracks that were inserted or deleted (or moved), each once, ascending: the
    // folders above them may have gained or lost their last track.
    std::vector<std::string> paths;
    // Whether the writes can have changed what the album list, the artist list and the folder
    // tree show.
    bool album_cache = false;
    bool artist_cache = false;
    bool folder_tree = false;

    bool operator==(const LibraryChanges&) const = default;
};

// The most rows a change set holds before the refresh takes the full path: past this, reading
// the library once costs less than looking every changed document up.
inline constexpr std::int64_t kMostRecordedChanges = 5000;

// What the search index reads of the tracks with those ids (Database::get_track_search_texts),
// in no defined order; an empty list runs nothing.
DbResult<std::vector<TrackSearchText>> get_track_search_texts_by_ids(
    Database& db, std::span<const std::int64_t> ids);

// Whether the folder is one of the folders above some track's path (folder_of_path, taken again
// and again).
DbResult<bool> has_tracks_below(Database& db, std::string_view folder);

// A first load into an empty tracks table, inside its write transaction, takes off the
// recorder's per-row record of inserted tracks, which costs each insert a statement journal
// (true when a recorder was recording them), and before its commit records every row of the
// table at once as inserted and puts the per-row record back. The records read as the per-row
// ones would.
bool pause_track_insert_records(Database& db);
DbResult<void> record_every_track_inserted(Database& db);

// Records every write to tracks, albums and artists that the connection makes from now on (its
// own temporary triggers; other connections are not seen). A failure to set it up is logged and
// leaves the changes unknown.
class ChangeRecorder {
  public:
    explicit ChangeRecorder(Database& db);

    // The clean-up after a scan, in two steps: albums and artists left without tracks deleted;
    // then albums of one folder split by artist merged (answering how many went) and the years
    // and genres of albums derived from their tracks. Both look only at the albums and artists
    // that the writes since the recorder started touched, or at the whole library when those
    // are not recorded. Call them before collect().
    DbResult<void> delete_orphans();
    DbResult<std::uint64_t> consolidate_albums();
    // The last part of the second step alone, for writes that merge nothing (a scan of files).
    DbResult<std::uint64_t> derive_album_details();

    // What was written since the recorder started; none when that is unknown or more than
    // kMostRecordedChanges rows.
    std::optional<LibraryChanges> collect();

  private:
    Database& db_;
    bool recording_ = false;
};

}  // namespace kestu::library
