#pragma once

// The library database `library.db`: one SQLite connection and the operations every other part
// of the program reaches the library through.
//
// Every holder (the application state, each scan, the automatic rescan, the artwork job, the
// remote server) opens its own Database on the same file; a Database serves one thread at a time
// and holders that share one put it behind their own lock. Concurrent holders meet through
// write-ahead logging and a 5000 ms busy timeout. Foreign keys are enforced on every connection.
//
// All SQL is literal text with bound parameters, prepared afresh on each call. An operation of
// several writes that must not be left half-done (the playlist edits and refreshes) is atomic
// itself: a transaction of its own, or a savepoint inside the caller's. Other operations open no
// transaction: each statement commits by itself unless the caller (the scanner) wraps them in one.
//
// The smart-playlist rule model, its reader and the condition builder are in
// library/playlists/smart_playlist.hpp; the M3U reader is in library/playlists/m3u.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "library/database/records.hpp"

namespace kestu::library {

// The log target of the library store.
inline constexpr std::string_view kDatabaseLogTarget = "kestu_library::database";

// The id and name of the library that always exists.
inline constexpr std::int64_t kDefaultLibraryId = 1;

class Database;
struct SmartPlaylist;

namespace detail {
// The connection under a Database, for the library's own statements (library/ only).
base::sqlite::Connection& connection_of(Database& db);
}  // namespace detail

// Database::get_setting on a plain connection to a library database, for a reader beside the
// Database's own connection (the start-up's stored caches).
DbResult<std::optional<std::string>> read_setting(base::sqlite::Connection& connection,
                                                  std::string_view key);
// Database::set_setting on a plain connection.
DbResult<void> write_setting(base::sqlite::Connection& connection, std::string_view key,
                             std::string_view value);

// Whether the path text is the place or lies below it (trailing separators ignored).
bool path_is_within(std::string_view path, std::string_view place);

// A playlist made with its tracks in one step.
struct CreatedPlaylist {
    std::int64_t id = 0;
    std::uint32_t tracks_added = 0;
};

// The filter of the filtered track list: each condition that is set must hold.
struct TrackFilter {
    std::optional<std::string> genre;
    std::optional<std::int32_t> year_start;
    std::optional<std::int32_t> year_end;
    // Only tracks of more than 16 bits or more than 48000 Hz.
    bool hires_only = false;
    std::int64_t limit = 500;
    std::int64_t offset = 0;
};

// How the user starts afresh from a damaged library file: the file is named, and so are its log
// files, which must move with it. Errors met in an open library's file end with it.
std::string damaged_library_text(const std::filesystem::path& db_path);

class Database {
  public:
    // ==== Connection, schema and upgrades ====

    // Opens (creating when missing) the file, sets the pragmas (WAL, synchronous NORMAL,
    // temp_store MEMORY, cache_size -64000, foreign_keys ON), upgrades a file of an older release
    // and runs the schema script, which also makes sure library 1 "Default" exists. A missing
    // parent folder is created 0700, a new database file 0600 (its -wal and -shm files take the
    // same mode). The first failing step closes the connection and is answered.
    static DbResult<Database> open(const std::filesystem::path& path);
    // The same on a private in-memory database (path() is then none); for tests and tools.
    static DbResult<Database> open_in_memory();

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() = default;

    // The file path given to open(); none for an in-memory database.
    const std::optional<std::filesystem::path>& path() const { return path_; }

    // Runs `work() -> DbResult<T>` in one transaction: committed when it succeeds, rolled back
    // when it fails. `immediate` takes the write lock at the start, so a transaction that would
    // read and then write while a scan writes fails at once ("database is locked") instead of
    // waiting out the busy timeout.
    template <class Work>
    auto transaction(Work&& work,
                     base::sqlite::TransactionKind kind = base::sqlite::TransactionKind::deferred) {
        return base::sqlite::transaction(connection_, std::forward<Work>(work), kind);
    }
    // Folds the write-ahead log back into the file. A checkpoint that another connection holds
    // up is reported in the pragma's row, not as an error.
    DbResult<void> checkpoint();

    // Runs one statement that takes no parameters (one with parameters is refused with the
    // parameter-count error); answers the rows changed.
    DbResult<std::int64_t> execute_sql(std::string_view sql);
    // Prepares one statement, binds the parameters in order (their number must be the
    // statement's) and runs it; answers the rows changed.
    DbResult<std::int64_t> execute_with_params(std::string_view sql,
                                               std::span<const SqlParam> params);
    template <class... P>
    DbResult<std::int64_t> execute(std::string_view sql, const P&... params) {
        return connection_.execute(sql, params...);
    }
    // Runs every statement of the text, ignoring the rows they return.
    DbResult<void> execute_batch(std::string_view sql);
    // Maps the first row with `mapper(const Row&) -> DbResult<T>`; no row is the no-rows error.
    template <class Mapper, class... P>
    auto query_row(std::string_view sql, Mapper&& mapper, const P&... params) {
        return connection_.query_row(sql, std::forward<Mapper>(mapper), params...);
    }
    // Column 0 of every row as text. A row whose column is not text is skipped; an error while
    // stepping ends the list with the rows read so far. Only preparing and binding fail.
    DbResult<std::vector<std::string>> query_texts(std::string_view sql,
                                                   std::span<const SqlParam> params = {});
    // The row id of the most recent successful INSERT on this connection.
    std::int64_t last_insert_rowid() const { return connection_.last_insert_rowid(); }

    // ==== Records ====

    // Totals over all libraries, by one query.
    DbResult<LibraryStats> get_stats();

    // ==== Settings ==== (database_settings.cpp)
    //
    // Text values under text keys, compared byte for byte. An empty value differs from an absent
    // key. Values are never logged (some are API keys).

    DbResult<std::optional<std::string>> get_setting(std::string_view key);
    DbResult<void> set_setting(std::string_view key, std::string_view value);

    // Drops the indexes of `tracks` that serve look-ups only (all but the unique path index), for
    // a first load into an empty table inside one write transaction; complete_schema() in the
    // same transaction builds them again. A file left without them is made whole by the next
    // open, which completes the schema too.
    DbResult<void> drop_track_lookup_indexes();
    // Creates whatever the schema holds and the file lacks; what exists stays as it is.
    DbResult<void> complete_schema();

    // ==== Scan writes ==== (database_scan_writes.cpp)
    //
    // Run inside the scanner's own transactions; none opens one.

    // The artist with exactly that name, created with only its name when missing.
    DbResult<std::int64_t> get_or_create_artist(std::string_view name);
    // The album with that title and that artist, created when missing. "Greatest Hits" by two
    // artists stays two albums; albums of one folder split by artist are merged later by
    // consolidate_albums().
    DbResult<std::int64_t> get_or_create_album(std::string_view title, std::int64_t artist_id);
    // Inserts the track, or refreshes the row of the same path and CUE track number (none
    // counting as 0): id, path, library_id, added_at, play_count, last_played, rating and
    // cue_track_number stay. Its id, added_at, play_count, last_played and rating are not read.
    // Answers the id of the row that now holds the track.
    DbResult<std::int64_t> upsert_track(const Track& track);
    // The same for a track that most likely has no row yet: the cheap insert first, and
    // upsert_track only when the row is there already. Answers the same id with the same rows.
    DbResult<std::int64_t> insert_new_track(const Track& track);
    // Deletes every row of that path (the plain file and its CUE tracks); true when any went.
    DbResult<bool> delete_track_by_path(const std::filesystem::path& path);
    // Deletes only the plain row of that path; CUE rows stay. True when a row went.
    DbResult<bool> delete_plain_track_by_path(const std::filesystem::path& path);
    // Every stored path with its modified_at; fails as a whole on any unreadable row.
    DbResult<PathTimeMap> get_path_mtimes();
    // The folders and files whose every file a scan reads again, whatever their stored times:
    // what the library held when its field list last grew (the stored `tracks` is the version of
    // the list: an open that adds a declared column marks them), less what scans have read since.
    // A scan that has read one of them whole stores the rest.
    DbResult<std::vector<std::string>> get_reread_paths();
    DbResult<void> set_reread_paths(const std::vector<std::string>& paths);

    // ==== Track queries ==== (database_tracks.cpp)

    // Every track of one library, or of all, ordered by album, disc_number, track_number.
    DbResult<std::vector<Track>> get_tracks(std::optional<std::int64_t> library_id);
    // What the search index reads of every track, in row order: the index does not depend on
    // the order, and a sort of the whole table is most of the read.
    DbResult<std::vector<TrackSearchText>> get_track_search_texts();
    // What a full rebuild of the search index reads of every track, album and artist, in row
    // order (the index does not depend on it).
    DbResult<SearchTexts> get_search_texts();
    // Its albums' and artists' part alone.
    DbResult<std::vector<AlbumSearchText>> get_album_search_texts();
    DbResult<std::vector<ArtistSearchText>> get_artist_search_texts();
    // Every track's id, ascending.
    DbResult<std::vector<std::int64_t>> get_track_ids();
    // Title, artist or album LIKE "%query%" (not escaped), ordered by title; a negative limit is
    // no limit.
    DbResult<std::vector<Track>> search_tracks_like(std::string_view query, std::int64_t limit);
    DbResult<std::int64_t> get_track_count();
    DbResult<std::int64_t> get_album_count();
    DbResult<std::int64_t> get_artist_count();
    // The distinct non-empty genres, in order.
    DbResult<std::vector<std::string>> get_genres();
    // The distinct years, newest first.
    DbResult<std::vector<std::int32_t>> get_years();
    // One page of the tracks the filter selects, ordered by album, disc_number, track_number.
    DbResult<std::vector<Track>> get_tracks_filtered(const TrackFilter& filter);
    // Counts one more play of the track, now.
    DbResult<void> record_play(std::int64_t track_id);
    // The tracks with those ids, in the engine's order; an empty list runs nothing.
    DbResult<std::vector<Track>> get_tracks_by_ids(std::span<const std::int64_t> ids);
    // The playlist's tracks in position order.
    DbResult<std::vector<Track>> get_playlist_tracks(std::int64_t playlist_id);
    // Ordered by disc_number, track_number.
    DbResult<std::vector<Track>> get_tracks_by_album(std::int64_t album_id);
    // Ordered by album, disc_number, track_number.
    DbResult<std::vector<Track>> get_tracks_by_artist(std::int64_t artist_id);
    DbResult<std::vector<Track>> get_tracks_paginated(std::int64_t limit, std::int64_t offset);
    // One library's tracks, ordered as get_tracks_paginated orders all of them.
    DbResult<std::vector<Track>> get_library_tracks_paginated(std::int64_t library_id,
                                                              std::int64_t limit,
                                                              std::int64_t offset);
    DbResult<std::optional<Track>> get_track_by_id(std::int64_t id);
    // The tracks whose parent folder is exactly the folder text (trailing separators removed;
    // "/" names the root), in path order. Unmappable rows are skipped; a failing step ends the
    // list.
    DbResult<std::vector<Track>> get_tracks_in_folder(std::string_view folder);
    // Every row of every listed path, ordered by the first position of its path in the list (a
    // repeated path counts once); queried in chunks of at most 500 paths.
    DbResult<std::vector<Track>> get_tracks_by_paths(std::span<const std::filesystem::path> paths);
    // The row of that path whose cue_start_ms is the given start, or NULL without one.
    DbResult<std::optional<Track>> get_track_by_path(const std::filesystem::path& path,
                                                     std::optional<std::int64_t> cue_start_ms);

    // ==== Album and artist queries ==== (database_albums.cpp)

    // Every album ordered by title, with its folder groups.
    DbResult<std::vector<Album>> get_albums();
    DbResult<std::optional<Album>> get_album_by_id(std::int64_t album_id);
    // The albums with those ids, in the engine's order; an empty list runs nothing.
    DbResult<std::vector<Album>> get_albums_by_ids(std::span<const std::int64_t> ids);
    // The albums holding a track of that artist, by year then title; counts cover that artist's
    // tracks only.
    DbResult<std::vector<Album>> get_albums_by_artist(std::int64_t artist_id);
    DbResult<std::vector<Album>> get_albums_paginated(std::int64_t limit, std::int64_t offset);
    // Every artist ordered by sort_name, then name.
    DbResult<std::vector<Artist>> get_artists();
    DbResult<std::vector<Artist>> get_artists_by_ids(std::span<const std::int64_t> ids);
    DbResult<std::vector<Artist>> get_artists_paginated(std::int64_t limit, std::int64_t offset);
    // Name or sort name LIKE "%query%" (not escaped), ordered by name.
    DbResult<std::vector<Artist>> search_artists_like(std::string_view query, std::int64_t limit);
    // Title or artist name LIKE "%query%" (not escaped), ordered by title; group_count 1.
    DbResult<std::vector<Album>> search_albums_like(std::string_view query, std::int64_t limit);
    // Sets group_count of each album: the distinct (parent folder, disc number) pairs of all its
    // tracks, at least 1.
    DbResult<void> get_album_folder_groups(std::vector<Album>& albums);

    // ==== Folder tree ==== (folder_tree.cpp)

    // The top-level folders (library roots holding tracks, and for tracks under no root the
    // first folder below "/") with their track counts and children.
    DbResult<std::vector<FolderNode>> get_folder_tree();

    // ==== Maintenance ==== (database_maintenance.cpp)

    // Deletes the library's tracks (their playlist entries go with them), the library row, the
    // orphans, and checkpoints the log. Library 1 "Default" exists again afterwards. True when a
    // library row was deleted.
    DbResult<bool> delete_library(std::int64_t library_id);
    // delete_library for every library that lists the root (trailing separators ignored); true
    // when a library row was deleted.
    DbResult<bool> delete_libraries_with_root(std::string_view root);
    // Empties the library: every track, album, artist and playlist entry, every library but 1,
    // whose folders are cleared; then checkpoints the log. Playlists and settings stay.
    DbResult<void> clear_library();
    // Deletes albums without tracks, then artists without tracks and without albums.
    DbResult<void> delete_orphans();
    // The same among the albums and artists that the constant queries `album_ids` and
    // `artist_ids` select (each a SELECT of one column of ids, written in code): what a scan's
    // writes may have left without tracks.
    DbResult<void> delete_orphans_among(std::string_view album_ids, std::string_view artist_ids);
    // Merges albums that share a title and whose smallest track paths lie in one folder into one
    // keeper (the first with artwork, else the first), then deletes orphans. Answers the number of
    // albums merged away.
    DbResult<std::uint64_t> consolidate_albums();
    // The merge alone, among the titles of the albums that the constant query `album_ids`
    // selects; no orphan clean-up.
    DbResult<std::uint64_t> merge_albums_titled_as(std::string_view album_ids);
    // Gives albums the year and genre of their tracks: the most common one (tracks without it
    // left out), ties going to the earliest year and to the first genre in text order; NULL when
    // no track has one. Every album, or those that the constant query `album_ids` selects. Only
    // albums whose values differ are written. Answers the number written.
    DbResult<std::uint64_t> derive_album_details(
        std::optional<std::string_view> album_ids = std::nullopt);

    // ==== Libraries and playlists ==== (database_libraries.cpp, database_playlists.cpp)

    // Every library, by name.
    DbResult<std::vector<Library>> get_libraries();
    // The first library with exactly that name; the no-rows error when none has it.
    DbResult<std::int64_t> find_library_id_by_name(std::string_view name);
    // The library a folder scan files its tracks under: the library that lists the folder
    // (trailing separators ignored), else the library named by the folder text (the folder is
    // then appended to its folders), else a new library of that name and folder. A failure is
    // answered: filing the folder's tracks under another library would mix them into it.
    DbResult<std::int64_t> get_or_create_library_for_folder(std::string_view folder_text,
                                                            const std::filesystem::path& folder);
    // The library of that name, created with no folders when missing.
    DbResult<std::int64_t> get_or_create_named_library(std::string_view name);
    // Every playlist, by name, with its entry count and total duration.
    DbResult<std::vector<Playlist>> get_playlists();
    // Answers the new playlist's id.
    DbResult<std::int64_t> create_playlist(std::string_view name,
                                           std::optional<std::string_view> description);
    // Appends the track after the playlist's last position; a track already in it is ignored.
    DbResult<void> add_track_to_playlist(std::int64_t playlist_id, std::int64_t track_id);
    // Appends each track in order, one position per id (an ignored duplicate leaves a gap);
    // answers the number of rows added.
    DbResult<std::uint32_t> add_tracks_to_playlist(std::int64_t playlist_id,
                                                   std::span<const std::int64_t> track_ids);
    // Appends each track in order as add_track_to_playlist would, one call after another, but
    // reads the last position once: a track already in the playlist is ignored and takes no
    // position, and a failed append is left out. Answers each append's own result, in order.
    DbResult<std::vector<DbResult<void>>> append_tracks_to_playlist(
        std::int64_t playlist_id, std::span<const std::int64_t> track_ids);
    // A new playlist (no description) holding the tracks as add_tracks_to_playlist appends
    // them, made in one step: a failure leaves no playlist behind.
    DbResult<CreatedPlaylist> create_playlist_with_tracks(std::string_view name,
                                                          std::span<const std::int64_t> track_ids);
    // The wanted name when no playlist has it, else the first free "{name}_{n}", n = 2, 3, ...
    DbResult<std::string> unique_playlist_name(std::string_view wanted);
    // Deletes the playlist with its entries; true when it existed.
    DbResult<bool> delete_playlist(std::int64_t playlist_id);
    // True when the playlist existed.
    DbResult<bool> rename_playlist(std::int64_t playlist_id, std::string_view name);
    // Removes the track from the playlist and closes the gap, marking the playlist updated;
    // false when the track is not in it.
    DbResult<bool> remove_track_from_playlist(std::int64_t playlist_id, std::int64_t track_id);
    // Moves the track to the position, shifting the entries between; the playlist is marked
    // updated when the position changes. False when the track is not in the playlist.
    DbResult<bool> move_playlist_track(std::int64_t playlist_id, std::int64_t track_id,
                                       std::int64_t position);
    // Whether an album's artwork or an artist's image is stored under exactly that path text.
    DbResult<bool> is_artwork_path_recorded(std::string_view path_text);

    // ==== Smart playlists ==== (library/playlists/smart_playlist.cpp)

    // Rebuilds the member rows of one smart playlist from its rules; answers the rows written.
    // A missing or regular playlist, or rules that are NULL or unparsable, give 0 and change
    // nothing.
    DbResult<std::uint32_t> refresh_smart_playlist(std::int64_t playlist_id);
    // Refreshes every smart playlist in one step; answers how many got at least one row. The
    // first error ends it and undoes the refreshes before it.
    DbResult<std::uint32_t> refresh_all_smart_playlists();
    // A new smart playlist with the rules as given (ones that do not parse give an empty
    // playlist), filled at once; answers its id.
    DbResult<std::int64_t> create_smart_playlist(std::string_view name, std::string_view rules);
    // Replaces the rules of a smart playlist and refills it; false when there is no smart
    // playlist of that id.
    DbResult<bool> update_smart_playlist_rules(std::int64_t playlist_id, std::string_view rules);
    // The number of tracks the rules (their limit included) select.
    DbResult<std::int64_t> count_smart_playlist_tracks(const SmartPlaylist& playlist);

  private:
    friend base::sqlite::Connection& detail::connection_of(Database& db);

    // Runs `work() -> DbResult<T>` as one step (base::sqlite::atomically), taking the write lock
    // at the start when it opens the transaction itself.
    template <class Work>
    auto atomic(Work&& work) {
        return base::sqlite::atomically(connection_, std::forward<Work>(work),
                                        base::sqlite::TransactionKind::immediate);
    }

    Database(std::optional<std::filesystem::path> path, base::sqlite::Connection connection)
        : path_(std::move(path)), connection_(std::move(connection)) {}

    static DbResult<Database> set_up(std::optional<std::filesystem::path> path,
                                     base::sqlite::Connection connection);
    DbResult<void> upgrade();
    // The merge of consolidate_albums(), over every shared title or those of the albums that the
    // constant query `album_ids` selects.
    DbResult<std::uint64_t> merge_albums(std::optional<std::string_view> album_ids);

    std::optional<std::filesystem::path> path_;
    base::sqlite::Connection connection_;
};

}  // namespace kestu::library
