#pragma once

// The library's full-text index: one document per track, album and artist, and one per folder on
// the way from each track file up to "/". It lives in its own SQLite file (FTS5) in the folder
// `search_index`; the database stays the source of truth and the index is rebuilt from it.
//
// Writes go to one connection behind the writer lock and stay invisible until a commit. Each
// search runs on a read connection of its own and sees the last commit (write-ahead logging), so
// searches take no lock the writer holds and never wait for it. A rebuild replaces the whole
// content in one commit: until it is complete, searches see the index as it was.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "library/database/records.hpp"
#include "library/search/search_query.hpp"

namespace kestu::library {

struct SearchError {
    enum class Kind {
        io,      // the folder or the lock file
        locked,  // another writer holds the index
        engine,  // SQLite / FTS5
    };
    Kind kind = Kind::engine;
    std::string message;

    const std::string& text() const { return message; }
};

template <class T>
using SearchResult = std::expected<T, SearchError>;

enum class DocumentKind : std::int64_t { track = 1, album = 2, artist = 3, folder = 4 };

inline constexpr std::int64_t row_id_mask = 0xFFFF'FFFF'FFFF;  // the low 48 bits

// (kind << 48) | (row id & row_id_mask): always positive.
std::int64_t document_id(DocumentKind kind, std::int64_t row_id);

// A folder's document id: the kind with the low 48 bits of the SipHash-1-3 (zero key) of the
// folder text's bytes followed by 0xFF; the same in every run and on every machine.
std::int64_t folder_document_id(std::string_view folder);

// SipHash with `c` compression and `d` finalisation rounds over the bytes, key (k0, k1).
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d);

// The folders that hold the path, nearest first, up to "/": "/m/a/x.flac" gives "/m/a", "/m",
// "/". A bare file name gives none.
std::vector<std::string> ancestor_folders(std::string_view path);

// The text a folder document is found by: the last component, or the whole text for "/".
std::string folder_display_name(std::string_view folder);

// The documents a targeted update brings up to date: what now holds of each changed record, and
// the ids of those that are gone. Folders are given by their text: those that now hold a track
// (below them, at any depth) and those that no longer do.
struct IndexUpdate {
    std::vector<TrackSearchText> tracks;
    std::vector<std::int64_t> removed_tracks;
    std::vector<Album> albums;
    std::vector<std::int64_t> removed_albums;
    std::vector<Artist> artists;
    std::vector<std::int64_t> removed_artists;
    std::vector<std::string> folders;
    std::vector<std::string> removed_folders;
};

struct SearchCounts;
struct SearchHits;

class SearchIndex {
  public:
    struct Options {
        // Called by rebuild() once every document is written and before they are committed,
        // outside every lock; tests use it to look at the index in that state.
        std::function<void()> before_rebuild_commit;
    };

    // Opens the index in `folder` (created with its parents when missing), or creates an empty
    // one. An index of an older layout is recreated empty; the next rebuild fills it. Holds the
    // folder's writer lock for the life of the object: a second writer, in this process or
    // another, fails with the locked kind.
    static SearchResult<std::shared_ptr<SearchIndex>> open_or_create(
        const std::filesystem::path& folder, Options options);
    static SearchResult<std::shared_ptr<SearchIndex>> open_or_create(
        const std::filesystem::path& folder) {
        return open_or_create(folder, Options{});
    }

    // True when this open made the index anew (no file, a damaged file set aside, or an older
    // layout), or found one made anew that no rebuild has filled since: it misses the library
    // until a rebuild fills it.
    bool created() const { return created_; }

    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;
    ~SearchIndex();

    // Replace the record's document (same id) without committing.
    SearchResult<void> add_track(const Track& track);
    SearchResult<void> add_album(const Album& album);
    SearchResult<void> add_artist(const Artist& artist);

    // Makes every pending change searchable. Waits for a running rebuild, which commits them.
    SearchResult<void> commit();

    // Copies the committed content from the write-ahead log into the index file and empties the
    // log (for a clean exit). Does nothing while the writer has uncommitted changes.
    SearchResult<void> checkpoint();

    // Replaces the whole content by the documents of these records and the distinct folders of
    // the track paths, and commits it all at once. Only the documents whose content differs
    // from what the index holds are written (each document's digest is kept beside it), so an
    // unchanged library costs no write; when most of them differ the tables are written
    // afresh. One rebuild runs at a time; single adds may interleave with it and are committed
    // with it. On failure nothing of it is committed and the index stays as it was.
    SearchResult<void> rebuild(std::span<const Track> tracks, std::span<const Album> albums,
                               std::span<const Artist> artists);
    // The same from what the index reads of each record (Database::get_search_texts).
    SearchResult<void> rebuild_from_texts(std::span<const TrackSearchText> tracks,
                                          std::span<const AlbumSearchText> albums,
                                          std::span<const ArtistSearchText> artists);

    // Writes the documents of the update whose content differs from what the index holds,
    // removes those of the records that are gone, and commits it all at once, as rebuild() does
    // (before_rebuild_commit included); the rest of the index stays. The result is a full
    // rebuild's when the index held the library as it was before the changes. Answers false,
    // having written nothing, when it could not give that result: two folder texts that share
    // one document id (the rebuild keeps the later one), or an index that is not known to hold
    // the library (needs_rebuild()). On failure nothing of it is committed.
    SearchResult<bool> update(const IndexUpdate& update);

    // True until a rebuild has filled an index made anew, and again after a rebuild or an
    // update failed: the index may then miss changes, and only a rebuild brings it up to date.
    bool needs_rebuild() const { return needs_rebuild_.load(); }
    // For a change of the library made past the scans (a library removed, albums merged): the
    // next refresh then rebuilds.
    void mark_needs_rebuild() {
        needs_rebuild_ = true;
        marks_.fetch_add(1);
    }

    // Row ids (folder paths for folders), best match first, at most `limit`. A blank text, or
    // one that analyses to nothing, answers nothing; a text the query language refuses
    // (search_query.hpp) answers up to `limit` documents of the kind; a limit of 0 answers an
    // empty list.
    SearchResult<std::vector<std::int64_t>> search_tracks(std::string_view text,
                                                          std::uint64_t limit) const;
    SearchResult<std::vector<std::int64_t>> search_albums(std::string_view text,
                                                          std::uint64_t limit) const;
    SearchResult<std::vector<std::int64_t>> search_artists(std::string_view text,
                                                           std::uint64_t limit) const;
    SearchResult<std::vector<std::string>> search_folders(std::string_view text,
                                                          std::uint64_t limit) const;
    // Every asked kind's hits of one text, as each kind's own search answers them, in one pass
    // over the index; none for a text the query language refuses (the kinds' own searches list
    // their documents).
    SearchResult<std::optional<SearchHits>> search_every_kind(std::string_view text,
                                                              const SearchCounts& counts) const;

  private:
    friend class IndexFill;
    struct Document;
    struct Reader;
    struct WriterStatements;
    struct Hit {
        std::int64_t id;  // the document id (none read for folders)
        std::optional<std::string> folder_path;
    };

    SearchIndex(std::filesystem::path database_path, int lock_fd, base::sqlite::Connection writer,
                Options options);

    // The texts must outlive the document.
    static Document track_document(const TrackSearchText& track);
    static Document album_document(std::int64_t id, const std::string& title,
                                   const std::optional<std::string>& artist);
    static Document artist_document(std::int64_t id, const std::string& name,
                                    const std::optional<std::string>& sort_name);
    static Document folder_document(std::string_view folder, std::string_view name);
    // The document at position `i` of the records taken in this order: tracks, albums, artists,
    // folders (each folder's text and display name).
    static Document library_document(std::size_t i, std::span<const TrackSearchText> tracks,
                                     std::span<const AlbumSearchText> albums,
                                     std::span<const ArtistSearchText> artists,
                                     std::span<const std::pair<std::string, std::string>> folders);

    // These expect the writer lock. `fresh`: the tables were made in this transaction and hold
    // no document of this id yet.
    SearchResult<void> begin_if_needed();
    SearchResult<void> write_document(const Document& document, bool fresh);
    SearchResult<void> insert_document(const Document& document, std::int64_t rowid,
                                       std::int64_t digest);
    // Inserts the document's row only; its id mapping waits in unmapped_ for map_pending().
    SearchResult<void> insert_row(const Document& document, std::int64_t rowid);
    // Writes the waiting id mappings, in id order. Every reader of doc_ids calls it first.
    SearchResult<void> map_pending();
    SearchResult<std::optional<std::int64_t>> current_rowid(std::int64_t doc_id);
    SearchResult<void> remove_row(std::int64_t rowid);
    SearchResult<void> unmap(std::int64_t doc_id);
    SearchResult<void> add_document(const Document& document);
    // The position of a document new to the index: after every one it holds.
    SearchResult<std::int64_t> take_position();
    // The position a document keeps when it is written again, or a new one.
    SearchResult<std::int64_t> position_for(std::optional<std::int64_t> stored_rowid);
    struct StoredEntry {
        std::int64_t rowid;
        std::int64_t digest;
    };
    SearchResult<std::optional<StoredEntry>> stored_entry(std::int64_t doc_id);
    SearchResult<bool> apply_update(const IndexUpdate& update);
    // rebuild_from_texts' work, in the steps of a Rebuild.
    struct Rebuild;
    SearchResult<void> rebuild_documents(std::span<const TrackSearchText> tracks,
                                         std::span<const AlbumSearchText> albums,
                                         std::span<const ArtistSearchText> artists);
    // With the writer lock: undoes the rebuild's changes, keeping what was pending before it.
    void abandon_rebuild();
    // Back to the writer's usual page cache after a rewrite's small one.
    void restore_writer_cache();

    // IndexFill's steps, on its thread, with the rebuild lock held all along.
    struct FillStart {
        std::uint64_t adds_seen;
        std::uint64_t marks_seen;
    };
    // Opens the rebuild's savepoint when the index is made anew and holds no document; none
    // (nothing begun) otherwise. `marks_seen`: marks_ when the fill was made.
    SearchResult<std::optional<FillStart>> begin_fill(std::uint64_t marks_seen);
    // Inserts the documents as a fresh rebuild does (of two with one id the later), in rowid
    // order; false when a single add has come since the fill began.
    SearchResult<bool> fill_documents(std::size_t count,
                                      const std::function<Document(std::size_t)>& document_at,
                                      const FillStart& start);
    // The albums', artists' and folders' documents, then the commit; false, having committed
    // nothing, when the fill's tracks are not the library's or the index was marked meanwhile.
    SearchResult<bool> finish_fill(std::span<const TrackSearchText> tracks,
                                   std::span<const std::int64_t> track_ids,
                                   std::span<const AlbumSearchText> albums,
                                   std::span<const ArtistSearchText> artists,
                                   const FillStart& start);
    // Undoes whatever a fill that does not commit has written.
    void abandon_fill();
    // Without the writer lock: runs before_rebuild_commit, then commits the rebuild's savepoint
    // with all that was pending (rolled back whole when that fails).
    SearchResult<void> commit_rebuild();

    SearchResult<std::vector<Hit>> search(DocumentKind kind,
                                          std::span<const SearchField> default_fields,
                                          std::string_view text, std::uint64_t limit,
                                          bool want_folder_path) const;
    static SearchResult<void> find_ids(Reader& reader, std::vector<Hit>& hits);
    // A reader with a search's snapshot taken on it; ended as the reader goes back.
    SearchResult<std::unique_ptr<Reader>> begin_search() const;
    void end_search(std::unique_ptr<Reader> reader) const;
    SearchResult<std::unique_ptr<Reader>> take_reader() const;
    void give_back(std::unique_ptr<Reader> reader) const;

    const std::filesystem::path database_path_;
    const int lock_fd_;
    const Options options_;
    bool created_ = false;

    // Order: rebuild_mutex_ before writer_mutex_.
    std::mutex rebuild_mutex_;  // one rebuild at a time; commit() waits for it
    std::mutex writer_mutex_;   // the writer connection and its open transaction
    base::sqlite::Connection writer_;
    std::unique_ptr<WriterStatements> statements_;
    std::atomic<bool> needs_rebuild_{false};
    std::atomic<std::uint64_t> marks_{0};  // mark_needs_rebuild calls, for a fill running past one
    // The thread fills run on, started with the index: a thread started later can wait for the
    // dynamic loader (a library loading beside the scan) for tens of milliseconds.
    std::mutex worker_mutex_;
    std::condition_variable worker_wake_;
    std::vector<std::function<void()>> worker_jobs_;
    bool worker_stopping_ = false;
    std::thread worker_;
    // False when the index has no thread for it.
    bool run_on_worker(std::function<void()> job);
    void work();
    std::uint64_t single_adds_ = 0;  // add_track/album/artist calls, for the rewrite's inserts
    bool rewrite_cache_ = false;     // the writer works with the rewrite's small page cache
    // The rebuild's inserted rows whose doc_ids entries are not written yet: written together in
    // id order, they append to the table's tree instead of landing all over it.
    struct Mapping {
        std::int64_t doc_id;
        std::int64_t rowid;
        std::int64_t digest;
    };
    std::vector<Mapping> unmapped_;
    // The next new document's position; none until it is read from doc_ids again (after a
    // rollback, the highest position may have gone down).
    std::optional<std::int64_t> next_position_;
    // The checkpoint after a large rebuild runs here, on a connection of its own, so that the
    // rebuild's caller does not wait for the copy and its syncs.
    std::thread checkpointer_;
    // With the writer lock: starts it (after the last one ended) when the log has grown large.
    void checkpoint_in_background();

    mutable std::mutex readers_mutex_;  // only the list of idle readers
    mutable std::vector<std::unique_ptr<Reader>> idle_readers_;
};

// Fills an index made anew while a first scan writes the library, so that little is left to do
// once the scan has ended: the tracks' documents are written while the scan completes its tables,
// the albums', artists' and folders' once the library is final, then all of it in one commit, as
// a rebuild's. It runs on a thread of its own, holding the index's rebuild lock throughout
// (single adds interleave as with a rebuild; commit() waits). It declines, writing nothing, when
// the index holds documents or a rebuild is running; it gives up, committing nothing, when it
// cannot vouch for a full rebuild's result. The caller then rebuilds as before.
class IndexFill {
  public:
    explicit IndexFill(std::shared_ptr<SearchIndex> index);
    IndexFill(const IndexFill&) = delete;
    IndexFill& operator=(const IndexFill&) = delete;
    // A fill not completed commits nothing (undone on the index's thread).
    ~IndexFill();

    // The texts of tracks just written, by ascending id from call to call (else the fill gives
    // up): each as the library holds it.
    void add_tracks(std::vector<TrackSearchText> tracks);
    // Every track is written: their documents are written from now on.
    void tracks_done();
    // With what the library holds now (every track id in ascending order, the albums and
    // artists as Database::get_search_texts reads them), writes the rest and commits. True when
    // the index then holds what a full rebuild gives; false when the fill declined or gave up
    // (nothing committed). A later call answers what the first did.
    SearchResult<bool> complete(std::span<const std::int64_t> track_ids,
                                std::span<const AlbumSearchText> albums,
                                std::span<const ArtistSearchText> artists);

  private:
    struct Shared;
    static void run(SearchIndex& index, Shared& shared);

    std::shared_ptr<SearchIndex> index_;
    std::shared_ptr<Shared> shared_;
};

// ---- Searching every kind at once ----

// How many hits of each kind are wanted; 0 skips that kind's search.
struct SearchCounts {
    std::uint64_t tracks = 50;
    std::uint64_t albums = 10;
    std::uint64_t artists = 5;
    std::uint64_t folders = 10;
};

// The index's answer per kind, best match first.
struct SearchHits {
    std::vector<std::int64_t> tracks;
    std::vector<std::int64_t> albums;
    std::vector<std::int64_t> artists;
    std::vector<std::string> folders;
};

// Searches tracks, albums, artists and folders in that order; the first failure ends it with
// "{Kind} search failed: {}" ("Track", "Album", "Artist", "Folder").
std::expected<SearchHits, std::string> search_all_kinds(const SearchIndex& index,
                                                        std::string_view text,
                                                        const SearchCounts& counts);

// Puts records loaded by id back into the order of `ids` (the index's ranking); records whose id
// is not listed go last, in the order they had.
template <class T>
void order_by_ids(std::vector<T>& records, std::span<const std::int64_t> ids) {
    std::unordered_map<std::int64_t, std::size_t> rank;
    rank.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        rank.emplace(ids[i], i);
    }
    std::ranges::stable_sort(records, {}, [&](const T& record) {
        auto found = rank.find(record.id);
        return found == rank.end() ? ids.size() : found->second;
    });
}

}  // namespace kestu::library
