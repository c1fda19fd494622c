#pragma once

// What the scanner's own files share: the walk's findings, the stored times a scan compares
// files with, and the small helpers of its writes. For library/scanner only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "library/database/database.hpp"
#include "library/scanner/scanner.hpp"

namespace kestu::library::scan_detail {

namespace fs = std::filesystem;

// The lower bound and the first text past every path below `folder_text` (trailing separators
// already removed): the paths that begin with folder_text + "/" sort between them, byte by byte.
std::pair<std::string, std::string> below_range(const std::string& folder_text);

// Opens the write transaction of one batch. IMMEDIATE takes the write lock up front, so waiting
// for another writer happens here, once, instead of half-way through the batch.
bool begin_batch(Database& db, std::string_view what);
// Commits the batch, with one retry. On failure the transaction is rolled back, so the next
// batch starts clean instead of joining a transaction that never ends; the error is answered.
std::optional<DatabaseError> commit_batch(Database& db, std::string_view what);

// Gives the track its artist and album ids from its names, CUE tracks as any other: the album's
// artist is the album artist, else the track's artist. `links` answers
// get_or_create_artist(name) and get_or_create_album(title, artist_id) as the database does (the
// database itself, or a cache over it); lookup failures leave the ids as they came.
template <class Links>
void link_track(Links& links, Track& track) {
    const std::optional<std::string>& name = track.album_artist ? track.album_artist : track.artist;
    if (name) {
        if (auto artist = links.get_or_create_artist(*name)) {
            if (!track.album_artist) {
                track.artist_id = *artist;
            }
            if (track.album) {
                if (auto album = links.get_or_create_album(*track.album, *artist)) {
                    track.album_id = *album;
                }
            }
        }
    }
    if (track.artist && !track.artist_id) {
        if (auto artist = links.get_or_create_artist(*track.artist)) {
            track.artist_id = *artist;
        }
    }
}

// ---- The walk (scan_walk.cpp) ----

// The path keys of the folders that hold a walked file, at any depth, and of those above them.
std::unordered_set<std::string> folders_holding(const WalkedFiles& walked);

// ---- The stored times (known_times.cpp) ----

// True when path_key gives the text back: no empty or "." component, no trailing "/" ("/"
// itself excepted).
bool in_key_form(std::string_view text);
// path_key(path_text(text)): the text itself for the usual ASCII path already in key form, else
// the key made in `scratch`.
std::string_view key_of_text(std::string_view text, std::string& scratch);

// The stored times by path key. A library's every track is read into it on each large scan.
class KnownTimes {
  public:
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }
    void clear() {
        keys_.clear();
        times_.clear();
    }
    void reserve(std::size_t keys, std::size_t bytes) {
        keys_.reserve(keys, bytes);
        times_.reserve(keys);
    }
    // Stores the time under the key, replacing what an equal key held.
    void assign(std::string_view key, std::int64_t time) {
        const auto [index, added] = keys_.insert(key);
        if (added) {
            times_.push_back(time);
        } else {
            times_[index] = time;
        }
    }
    const std::int64_t* find(std::string_view key) const {
        const auto index = keys_.find(key);
        return index ? &times_[*index] : nullptr;
    }

  private:
    PathKeySet keys_;
    std::vector<std::int64_t> times_;
};

// A small page cache on the connection while one statement reads a whole table once: filling
// the connection's large cache with pages that are read once only cost more than the reading
// (every page a fresh allocation). The connection's own size, and its map of the file, come
// back afterwards.
class OnePassRead {
  public:
    explicit OnePassRead(Database& db);
    ~OnePassRead();
    OnePassRead(const OnePassRead&) = delete;
    OnePassRead& operator=(const OnePassRead&) = delete;

  private:
    base::sqlite::Connection& connection_;
    std::optional<std::int64_t> previous_;
    std::optional<std::int64_t> previous_map_;
};

// Whether the tracks table is empty (a failed read says no): then no stored time can be compared
// with a file's, and the walk need not look at the files.
bool tracks_table_empty(Database& db);

// Whether the walk of `folder` will want every stored time whatever it finds: the folder is no
// absolute path, or more stored paths lie below it than a scoped read is for. Known before the
// walk, so the read can run beside it; a failed count says no.
bool wants_all_known_times(Database& db, const fs::path& folder);

// Every stored time; none after a failed read, as for an empty library. `keys` and `bytes` size
// the table (0 when not known).
KnownTimes load_all_known_times(Database& db, std::size_t keys, std::size_t bytes,
                                std::size_t& stored_entries);

// The stored times of the tracks the walk of `folder` can meet, by path key. For a small walk,
// the paths below the folder's key and below its text, and those whose text is not in key form
// (they may lie below it all the same; a partial index holds only them); else every
// stored path. A failed read gives none, as for an empty library.
// `walked_bytes`, the length of the walked paths together, sizes the table for a full read.
KnownTimes load_known_times(Database& db, const fs::path& folder, std::size_t walked_files,
                            std::size_t walked_bytes, std::size_t& stored_entries);

}  // namespace kestu::library::scan_detail
