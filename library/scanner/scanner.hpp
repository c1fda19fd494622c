#pragma once

// The library scan: the folder walk, the incremental folder scan (CUE sheets first, then the
// other audio files in chunks read on the data-parallel pool), the album-artwork pass, the
// removal of orphaned artwork, and the removals of tracks whose files are gone.
//
// A scan runs on its caller's thread with a database connection of its own; only file reading is
// spread over the pool, and every database write is made from the caller's thread. Nothing here
// fails as a whole: each problem is logged, recorded as a failed file or passed over.
//
// Removals never follow from a failure to read: a track goes only when its file is reported not
// found and the folder it was found under can still be reached. Folder-prefix matches compare
// whole path components, letter case included.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/metadata/cue_tracks.hpp"
#include "library/database/artwork_queries.hpp"
#include "library/database/database.hpp"
#include "library/metadata/extract_metadata.hpp"
#include "library/database/records.hpp"
#include "library/scanner/scan_progress.hpp"

namespace kestu::library {

class IndexFill;
class SearchIndex;

inline constexpr std::string_view kScannerLogTarget = "kestu_library::scanner";

// The most files one chunk of a folder scan reads, writes in one transaction and reports.
inline constexpr std::size_t kScanChunkSize = 500;

// ---- Names and paths ----

// True when the last component's extension, lower-cased, is one of flac, opus, aiff, mp3, m4a,
// aac, ogg, wav, aif, ape, wma, wv. Only the name is looked at.
bool is_audio_file(const std::filesystem::path& path);
// True when the extension is "cue" in any letter case.
bool is_cue_file(const std::filesystem::path& path);

// The text two paths are compared by: empty and "." components dropped, so "/a//b", "/a/./b"
// and "/a/b/" all give "/a/b". Letter case counts; ".." is kept as it is.
std::string path_key(std::string_view path_text);

// A set of path keys held in one text with an open-addressed index: a scan keeps one key per
// file of the library, and a node per key cost more than the scan's other work on them.
class PathKeySet {
  public:
    // The key's index (in the order keys were first added) and whether it was added now.
    std::pair<std::size_t, bool> insert(std::string_view key);
    std::optional<std::size_t> find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear();
    // Room for `keys` keys of `bytes` bytes together.
    void reserve(std::size_t keys, std::size_t bytes);

  private:
    struct Entry {
        std::size_t hash;
        std::size_t offset;
        std::size_t length;
    };
    std::string_view key_at(const Entry& entry) const {
        return std::string_view(text_).substr(entry.offset, entry.length);
    }
    void rehash(std::size_t slot_count);

    std::string text_;
    std::vector<Entry> entries_;
    std::vector<std::size_t> slots_;  // an entry's index + 1; 0 is a free slot
};

// ---- Seams ----

// One entry of a folder listing.
struct DirectoryEntry {
    std::string name;  // exactly as the file system lists it
    // A folder, links followed. An entry whose metadata cannot be read counts as a file.
    bool is_folder = false;
    // Set when the lister looked at the file itself (links followed), as the system's lister
    // does for audio and CUE names: `modified` then holds its modification time in whole Unix
    // seconds (0 before 1970), or none when the look failed. Unset, the scan asks the system.
    bool looked = false;
    std::optional<std::int64_t> modified;
};

// One folder's listing, with the folder's identity (device and inode, links followed) that the
// walk's cycle guard compares.
struct DirectoryListing {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::vector<DirectoryEntry> entries;  // in listing order, without "." and ".."
    // Set when reading the listing failed part way: `entries` holds what was read before.
    std::optional<std::error_code> incomplete;
};

class DirectoryLister {
  public:
    virtual ~DirectoryLister() = default;
    // The folder's entries, or the system error of opening it.
    virtual std::expected<DirectoryListing, std::error_code> list(
        const std::filesystem::path& folder) const = 0;
};

// The file system's listing (opendir/readdir; a stat relative to the folder for links, unknown
// types and audio and CUE names, whose modification time the scan's change test then uses).
std::shared_ptr<const DirectoryLister> system_directory_lister();

// Reads one audio file (extract_metadata by default).
using FileReader = MetadataProbe;
// Turns one CUE sheet into its tracks (cue_to_virtual_tracks by default).
using CueSheetReader = std::function<std::expected<std::vector<Track>, CueTracksError>(
    const std::filesystem::path& sheet, std::int64_t library_id)>;

// ---- The scan context ----

// What a scan task builds for one scan. The cancel flag is shared with the application and
// every other scan; the scan only reads it.
struct Scanner {
    std::shared_ptr<Database> db;
    std::shared_ptr<const std::atomic<bool>> cancel_flag;
    std::int64_t library_id = kDefaultLibraryId;

    // Tests put their own in; null or empty means the real one.
    std::shared_ptr<const DirectoryLister> lister;
    FileReader read_file;
    CueSheetReader read_cue_sheet;

    // Whether ScanResult::audio_files is filled. A caller that never reads it (the scan of a
    // whole library, with its 100,000 path objects) leaves it empty.
    bool list_audio_files = true;

    // The search index a first load fills beside its writes (IndexFill); none for a scan whose
    // caller brings the index up to date by itself.
    std::shared_ptr<SearchIndex> search_index;

    // The longest a first load keeps the write lock, reading included: other writers wait for it
    // up to their busy timeout (5 s). A larger first scan goes on chunk by chunk after it. Tests
    // that look at one whole load lift it, so a slow machine cannot split their load.
    std::chrono::milliseconds first_load_hold{1000};

    bool cancelled() const { return cancel_flag && cancel_flag->load(std::memory_order_relaxed); }
};

// ---- Folder walk ----

struct CollectedFiles {
    // Every audio file in walk order, then every CUE sheet in walk order.
    std::vector<std::filesystem::path> paths;
    // Folders that could not be listed, or only in part: what lies below them was not seen.
    std::vector<std::filesystem::path> unlisted_folders;
    // A folder was left out because the cancel flag was set: the lists are partial.
    bool cancelled = false;
};

// Walks the folder depth first, in listing order, without sorting: folders are followed through
// links, a folder whose name starts with "." below the root is skipped, each real folder is
// walked once (so a link back to an ancestor ends there), and the cancel flag is read at the
// start of every folder. A folder that cannot be listed gives the warning "Failed to read
// directory {}: {}" and contributes nothing. Never fails.
CollectedFiles collect_scan_files(const Scanner& scanner, const std::filesystem::path& folder);

// ---- Folder scan ----

struct ScanResult {
    // The final progress: complete, no current file.
    ScanProgressSnapshot progress;
    // Every audio file the walk found, CUE sheets excepted, in walk order; the audio files that
    // CUE sheets cover included. Empty when the scanner's list_audio_files is off.
    std::vector<std::filesystem::path> audio_files;
    // From the walk: what it did not see, so removals can leave those tracks alone.
    std::vector<std::filesystem::path> unlisted_folders;
    bool walk_cancelled = false;
    // The path keys of the folders that hold a walked audio file or CUE sheet, at any depth, and
    // of every folder above them.
    std::unordered_set<std::string> audio_folders;
    // The path keys (path_key) of the files this scan found there through the system (a stat
    // or a read that succeeded), so that removals need not ask again.
    PathKeySet present_files;
    // With the scanner's search index, when the whole scan was one first load: the fill of the
    // index with what it wrote, for the refresh to complete.
    std::shared_ptr<IndexFill> index_fill;
};

// Opens the scan pool's own libraries (its allocator, its thread server) and starts all of its
// threads, returning once they run or after 50 ms. While another thread opens a library, the
// dynamic loader holds a lock that every new thread waits for: called ahead of a long library
// load, so a scan starting meanwhile finds its pool ready.
void prepare_scan_pool();

// Brings one folder tree into the scanner's library:
// 1. walk; 2. every CUE sheet becomes its virtual tracks, all sheets in one transaction (the
// sheet's audio file then leaves the file phase); 3. the other audio files in chunks of
// kScanChunkSize: a file whose stored modified_at is not older than the file's is skipped, the
// rest are read on the pool and written in one transaction per chunk.
// `progress` receives a snapshot when the file phase starts and after each chunk, on this thread.
//
// A file that cannot be read, or whose track cannot be stored, is counted as failed and listed
// with its error. A chunk whose commit fails is rolled back and all its tracks are counted as
// failed, never as added. A path that is not valid UTF-8 fails with "path is not valid UTF-8".
ScanResult parallel_scan(const Scanner& scanner, const std::filesystem::path& folder,
                         const ProgressCallback& progress);

// ---- Album artwork ----

// Gives every album without artwork a local image: a cover file in the folder of its first track
// (used where it lies), else the picture embedded in that track, written to
// `cache_dir`/album_{id}.{png|jpg}. Folder probing and tag reading run on the pool; the paths
// found are written in one batch. An album's existing artwork is never replaced.
// With `below`, only the albums with a track below that folder are looked at: after a rescan of
// one folder, the others cannot have gained a cover or a track.
void scan_album_artwork(const Scanner& scanner, const std::filesystem::path& cache_dir,
                        const std::optional<std::filesystem::path>& below = std::nullopt);

// Deletes the cached images of albums and artists that no longer exist: "album_{id}[_...]" and
// "artist_{id}[.ext]" names whose id is no row id. "album_{id}.{ext}" names are never touched.
// When the albums or artists cannot be read nothing is deleted. Answers the files deleted.
std::uint64_t remove_orphan_artwork(Database& db, const std::filesystem::path& cache_dir);

// ---- Removals ----

// A folder whose missing tracks were kept, and why: the notice of a scan names it.
struct KeptFolder {
    enum class Reason { empty_or_unmounted, unreadable };
    std::string folder;
    Reason reason = Reason::empty_or_unmounted;
};

// The rule that keeps tracks: deleting tracks never follows from a failure to read, and a folder
// that held tracks and now shows no audio file is such a failure as often as not (an unplugged
// drive or a share not yet connected leaves its mount point behind, empty, or a drive of its own
// mounted there, with only an unreadable lost+found). So a missing file (reported not found)
// is kept when a folder between its library root and the file:
// - lies at or below a folder the walk could not list (unreadable);
// - was a mount point at the last scan and is not one now (unmounted);
// - exists (or is a link that leads nowhere) and shows no audio file, readable or not;
// - is the root itself and cannot be reached.
// A folder that is gone altogether, below a root that shows files, lets its tracks go: that is
// how a folder the user deleted looks. An emptied folder that is left in place keeps its tracks
// until the user deletes it, or removes it from the library.

// Removes the library's tracks whose files are gone, every row of such a path in every library,
// by the rule above; a track under no root goes when its parent folder is there. A failed read
// of the tracks or libraries removes nothing. Answers the paths removed. With `scan`, what that
// scan's walk found counts as shown, and its unlisted folders as unreadable; the other roots'
// folders show the stored files that are still there. `kept` receives the folders that kept
// tracks.
std::uint64_t remove_missing_tracks(Database& db, std::int64_t library_id,
                                    const ScanResult* scan = nullptr,
                                    std::vector<KeptFolder>* kept = nullptr);

// The text a scan's closing record carries for the folders that kept their tracks (none when
// none did); logs it too.
std::optional<std::string> kept_folders_notice(Database& db, std::int64_t library_id,
                                               const std::vector<KeptFolder>& kept);

// Stores the mount points at or below the library's roots, so that the next scan knows which
// folders were mounted; a remembered one that is mounted no longer stays remembered while tracks
// lie below it. Failures are logged only.
void remember_mount_points(Database& db, std::int64_t library_id);

// Whether `path` is, or lies below or above, a mount point that a library's last scan saw and
// that is not mounted now: a vanished path of that kind is an unmounted drive, not a deletion.
bool near_unmounted_point(Database& db, const std::filesystem::path& path);

// The stored paths of the library that lie below `folder` (whole components, letter case
// included), in database order.
DbResult<std::vector<std::string>> query_track_paths_under(Database& db, std::int64_t library_id,
                                                           const std::filesystem::path& folder);

// Deletes every row, in every library, whose path is `path` or lies below it; answers the rows
// deleted, 0 after a logged failure.
std::uint64_t remove_tracks_under_path(Database& db, const std::filesystem::path& path);

// After a scan of `folder`: removes the library's stored paths below the folder that the scan's
// walk did not find, in one transaction, by the rule above with `folder` in place of the root.
// Nothing is removed when the walk was cut short by the cancel flag, and no file the system does
// not report as not found. Answers the paths removed; `kept` as for remove_missing_tracks.
std::uint64_t remove_missing_tracks_under(Database& db, std::int64_t library_id,
                                          const std::filesystem::path& folder,
                                          const ScanResult& scan,
                                          std::vector<KeptFolder>* kept = nullptr);

}  // namespace kestu::library
