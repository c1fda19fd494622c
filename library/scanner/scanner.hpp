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
#include "library/scanner/scan_walk.hpp"

namespace kestu::library {

class IndexFill;
class SearchIndex;

// The most files one chunk of a folder scan reads, writes in one transaction and reports.
inline constexpr std::size_t kScanChunkSize = 500;

// ---- Seams ----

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
