#include "library/scanner/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "base/expected.hpp"
#include "base/hand_off.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "library/database/database_detail.hpp"
#include "library/scanner/scan_internal.hpp"
#include "library/metadata/local_artwork.hpp"
#include "library/search/search_index.hpp"
#include "library/scanner/library_changes.hpp"

namespace kestu::library {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;

using namespace scan_detail;

namespace {

using base::HandOff;

// The file's modification time in whole Unix seconds, 0 before 1970; links followed.
std::optional<std::int64_t> modified_seconds(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::max<std::int64_t>(info.st_mtim.tv_sec, 0);
}

// ---- Linking ----

// The artist and album ids looked up during one transaction. The scan holds the write lock for
// the whole transaction and never deletes rows, so an id found once stays right until it ends;
// the tracks of one album then cost one lookup instead of one each.
class LinkCache {
  public:
    explicit LinkCache(Database& db) : db_(db) {}

    std::optional<std::int64_t> get_or_create_artist(const std::string& name) {
        if (auto found = artists_.find(name); found != artists_.end()) {
            return found->second;
        }
        auto id = db_.get_or_create_artist(name);
        if (!id) {
            return std::nullopt;
        }
        artists_.emplace(name, *id);
        return *id;
    }

    std::optional<std::int64_t> get_or_create_album(const std::string& title,
                                                    std::int64_t artist_id) {
        auto key = std::pair(title, artist_id);
        if (auto found = albums_.find(key); found != albums_.end()) {
            return found->second;
        }
        auto id = db_.get_or_create_album(title, artist_id);
        if (!id) {
            return std::nullopt;
        }
        albums_.emplace(std::move(key), *id);
        return *id;
    }

  private:
    struct AlbumKeyHash {
        std::size_t operator()(const std::pair<std::string, std::int64_t>& key) const {
            return std::hash<std::string>()(key.first) ^
                   (std::hash<std::int64_t>()(key.second) * 0x9E3779B97F4A7C15ULL);
        }
    };

    Database& db_;
    std::unordered_map<std::string, std::int64_t> artists_;
    std::unordered_map<std::pair<std::string, std::int64_t>, std::int64_t, AlbumKeyHash> albums_;
};

// ---- Reading ----

// What `read()` answers, its error as text. Nothing thrown inside a reader may leave a pool
// thread: what it throws becomes the error.
template <class Read>
auto read_with_text_error(Read&& read)
    -> std::expected<typename std::invoke_result_t<Read&>::value_type, std::string> {
    try {
        auto result = read();
        if (!result) {
            return std::unexpected(result.error().text());
        }
        return std::move(*result);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

// ---- CUE phase ----

// Stores the tracks of every CUE sheet in one transaction and answers the keys of the audio files
// the sheets cover.
std::unordered_set<std::string> run_cue_phase(const Scanner& scanner,
                                              const std::vector<fs::path>& sheets) {
    Database& db = *scanner.db;
    std::unordered_set<std::string> covered;
    const bool begun = begin_batch(db, "the CUE sheets");
    LinkCache links(db);
    for (const fs::path& sheet : sheets) {
        if (scanner.cancelled()) {
            break;
        }
        const std::string sheet_text = path_text(sheet);
        std::expected<std::vector<Track>, std::string> tracks =
            std::unexpected(std::string(kPathNotUtf8));
        if (base::is_valid_utf8(sheet.native())) {
            tracks = read_with_text_error([&] {
                return scanner.read_cue_sheet ? scanner.read_cue_sheet(sheet, scanner.library_id)
                                              : cue_to_virtual_tracks(sheet, scanner.library_id);
            });
        }
        // A track stored under a path that is not the file's own name would never be found
        // again; its sheet is treated as unreadable.
        if (tracks && !tracks->empty() && !base::is_valid_utf8(tracks->front().path.native())) {
            tracks = std::unexpected(std::string(kPathNotUtf8));
        }
        if (!tracks) {
            KLOG_WARN(kScannerLogTarget,
                      "Failed to process CUE file {}: {} (audio file will be scanned as single "
                      "track)",
                      sheet_text, tracks.error());
            continue;
        }
        if (!tracks->empty()) {
            const fs::path& audio = tracks->front().path;
            covered.insert(path_key(path_text(audio)));
            if (auto deleted = db.delete_plain_track_by_path(audio); !deleted) {
                KLOG_DEBUG(kScannerLogTarget, "Could not delete non-CUE track: {}",
                           deleted.error().text());
            }
        }
        for (Track& track : *tracks) {
            link_track(links, track);
            if (auto stored = db.upsert_track(track); !stored) {
                KLOG_WARN(kScannerLogTarget, "Failed to insert CUE track {}: {}", track.title,
                          stored.error().text());
            }
        }
        KLOG_INFO(kScannerLogTarget, "Processed CUE sheet: {}", sheet_text);
    }
    if (begun && commit_batch(db, "the CUE sheets")) {
        // Nothing of the sheets was stored: their audio files are scanned as single tracks.
        covered.clear();
    }
    return covered;
}

struct ReadItem {
    fs::path path;
    bool known = false;  // the path has a stored row: a write counts as updated, else as added
};

struct ReadTrack {
    const ReadItem* item;
    Track track;
};

// One chunk's paths to read and the tracks read from them (which point into `items`), and how
// many files the change test passed over.
struct ReadChunk {
    std::vector<ReadItem> items;
    std::vector<ReadTrack> tracks;
    std::size_t unchanged = 0;
};

// The change test over one chunk of walked files: the paths that must be read. The keys of the
// known files found there go to `present`; the files that need no reading are counted in
// `unchanged`.
std::vector<ReadItem> filter_changed_files(const Scanner& scanner,
                                           std::span<const WalkedFile> chunk,
                                           const KnownTimes& known, bool read_known,
                                           std::size_t& unchanged, PathKeySet& present) {
    std::vector<ReadItem> to_read;
    std::string scratch;
    for (const WalkedFile& file : chunk) {
        if (scanner.cancelled()) {
            continue;
        }
        if (known.empty()) {
            to_read.push_back(ReadItem{fs::path(file.text), false});
            continue;
        }
        const std::string_view key = key_of_text(file.text, scratch);
        const std::int64_t* stored = known.find(key);
        if (stored == nullptr) {
            to_read.push_back(ReadItem{fs::path(file.text), false});
            continue;
        }
        const auto modified = file.looked ? file.modified : modified_seconds(file.text);
        if (!modified) {
            continue;
        }
        present.insert(key);
        if (read_known || *stored < *modified) {
            to_read.push_back(ReadItem{fs::path(file.text), true});
        } else {
            ++unchanged;
        }
    }
    return to_read;
}

void record_failed(ScanProgressState& state, const fs::path& path, std::string error) {
    state.files_failed.fetch_add(1, std::memory_order_relaxed);
    state.record_failure(path, std::move(error));
}

// The per-file step, on a pool thread.
std::optional<Track> process_scan_file(const Scanner& scanner, ScanProgressState& state,
                                       const fs::path& path) {
    if (scanner.cancelled()) {
        return std::nullopt;
    }
    state.set_current_file(path_text(path));
    std::expected<Track, std::string> read = std::unexpected(std::string(kPathNotUtf8));
    if (base::is_valid_utf8(path.native())) {
        read = read_with_text_error([&] {
            return scanner.read_file ? scanner.read_file(path, scanner.library_id)
                                     : extract_metadata(path, scanner.library_id);
        });
    }
    state.files_scanned.fetch_add(1, std::memory_order_relaxed);
    if (!read) {
        KLOG_DEBUG(kScannerLogTarget, "Failed to process {}: {}", path_text(path), read.error());
        record_failed(state, path, std::move(read.error()));
        return std::nullopt;
    }
    return std::move(*read);
}

std::vector<ReadTrack> read_chunk(const Scanner& scanner, ScanProgressState& state,
                                  const std::vector<ReadItem>& items) {
    std::vector<std::optional<Track>> results(items.size());
    HandOff hand_off;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              results[i] = process_scan_file(scanner, state, items[i].path);
                          }
                          hand_off.done();
                      });
    hand_off.take();
    std::vector<ReadTrack> tracks;
    tracks.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (results[i]) {
            tracks.push_back(ReadTrack{&items[i], std::move(*results[i])});
        }
    }
    return tracks;
}

// Links and upserts one chunk's tracks, in path order, inside the open transaction; answers the
// items whose rows were written. A track that cannot be stored is counted as failed. `new_rows`:
// the rows most likely do not exist yet. `texts`, when given, receives the search texts of the
// rows written, with their ids.
std::vector<const ReadItem*> store_tracks(ScanProgressState& state, Database& db, LinkCache& links,
                                          std::vector<ReadTrack>& tracks, bool new_rows,
                                          std::vector<TrackSearchText>* texts = nullptr) {
    std::vector<const ReadItem*> stored;
    stored.reserve(tracks.size());
    for (ReadTrack& read : tracks) {
        link_track(links, read.track);
        auto written = new_rows ? db.insert_new_track(read.track) : db.upsert_track(read.track);
        if (!written) {
            const std::string error = written.error().text();
            KLOG_WARN(kScannerLogTarget, "Failed to store track {}: {}", path_text(read.item->path),
                      error);
            record_failed(state, read.item->path, fmt::format("Failed to store track: {}", error));
            continue;
        }
        stored.push_back(read.item);
        if (texts != nullptr) {
            texts->push_back(TrackSearchText::of(read.track));
            texts->back().id = *written;
        }
    }
    return stored;
}

void count_stored(ScanProgressState& state, std::span<const ReadItem* const> stored) {
    for (const ReadItem* item : stored) {
        (item->known ? state.files_updated : state.files_added)
            .fetch_add(1, std::memory_order_relaxed);
    }
}

void record_lost(ScanProgressState& state, std::span<const ReadItem* const> stored,
                 const DatabaseError& failed) {
    const std::string error = fmt::format("Failed to store track: {}", failed.text());
    for (const ReadItem* item : stored) {
        record_failed(state, item->path, error);
    }
}

// Writes one chunk's tracks in one transaction, in path order. Only a committed write counts as
// added or updated.
void write_chunk(const Scanner& scanner, ScanProgressState& state, std::vector<ReadTrack>& tracks) {
    if (tracks.empty()) {
        return;  // no transaction, and no wait for the write lock, for nothing to write
    }
    Database& db = *scanner.db;
    const std::string what = fmt::format("{} tracks", tracks.size());
    const bool begun = begin_batch(db, what);
    LinkCache links(db);
    const std::vector<const ReadItem*> stored = store_tracks(state, db, links, tracks, false);
    if (begun) {
        if (auto failed = commit_batch(db, what)) {
            record_lost(state, stored, *failed);
            return;
        }
    }
    count_stored(state, stored);
}

// A first load into an empty tracks table: the chunks are written in one transaction without the
// look-up indexes, which the schema builds once at its end, before the commit, so no reader
// ever sees the table without them. It ends after the last chunk, or before it has held the write
// lock for longer than the scanner's first_load_hold.
//
// The rows are inserted without a statement journal each: neither RETURNING nor the change
// recorder's insert trigger, whose records are made at once at the end.
// The rows, ids and change records are those of the chunk-by-chunk writes; each chunk is counted
// as added when written, so the progress reports read as before. Should the end fail, the whole
// load is rolled back and its tracks are counted as failed instead.
class FirstLoad {
  public:
    // Opens the load when the table is empty; false (and nothing changed) otherwise. With a
    // search index, the load fills it beside its writes.
    static bool begin(std::optional<FirstLoad>& load, Database& db,
                      const std::shared_ptr<SearchIndex>& index, std::chrono::milliseconds hold) {
        if (!begin_batch(db, "the first load")) {
            return false;
        }
        if (tracks_table_empty(db) && db.drop_track_lookup_indexes()) {
            load.emplace(db, hold);
            load->records_inserts_ = pause_track_insert_records(db);
            if (index) {
                load->fill_ = std::make_shared<IndexFill>(index);
            }
            return true;
        }
        (void)db.execute_sql("ROLLBACK");
        return false;
    }

    FirstLoad(Database& db, std::chrono::milliseconds hold)
        : db_(&db), links_(db), hold_(hold), begun_(std::chrono::steady_clock::now()),
          last_write_(begun_) {}
    FirstLoad(const FirstLoad&) = delete;
    FirstLoad& operator=(const FirstLoad&) = delete;
    // Left open by an exception: nothing of it stays.
    ~FirstLoad() {
        if (db_ != nullptr) {
            (void)db_->execute_sql("ROLLBACK");
        }
    }

    void write(ScanProgressState& state, ReadChunk& chunk) {
        std::vector<TrackSearchText> texts;
        if (fill_) {
            texts.reserve(chunk.tracks.size());
        }
        const auto stored =
            store_tracks(state, *db_, links_, chunk.tracks, true, fill_ ? &texts : nullptr);
        if (fill_) {
            fill_->add_tracks(std::move(texts));
        }
        count_stored(state, stored);
        stored_.insert(stored_.end(), stored.begin(), stored.end());
        held_.push_back(std::move(chunk.items));  // the stored items point into it
        const auto now = std::chrono::steady_clock::now();
        longest_cycle_ = std::max(longest_cycle_, now - last_write_);
        last_write_ = now;
    }

    // Whether the next chunk could take the load past its hold.
    bool due() const { return last_write_ - begun_ + longest_cycle_ >= hold_; }

    // `last`: no chunk follows. Answers the index's fill when the load was the whole scan and
    // it committed; a load that ends before the scan does gives its fill up.
    std::shared_ptr<IndexFill> finish(ScanProgressState& state, bool last) {
        Database& db = *std::exchange(db_, nullptr);
        std::shared_ptr<IndexFill> fill = std::exchange(fill_, nullptr);
        if (fill && last) {
            fill->tracks_done();  // its documents are written while the tables are completed
        } else {
            fill.reset();
        }
        auto completed = records_inserts_ ? record_every_track_inserted(db) : DbResult<void>();
        if (completed) {
            completed = db.complete_schema();
        }
        std::optional<DatabaseError> failed;
        if (!completed) {
            failed = std::move(completed.error());
            KLOG_WARN(kScannerLogTarget, "Failed to complete the first load, rolled back: {}",
                      failed->text());
            (void)db.execute_sql("ROLLBACK");
        } else {
            failed = commit_batch(db, "the first load");
        }
        if (failed) {
            for (const ReadItem* item : stored_) {
                (item->known ? state.files_updated : state.files_added)
                    .fetch_sub(1, std::memory_order_relaxed);
            }
            record_lost(state, stored_, *failed);
            fill.reset();
        }
        return fill;
    }

  private:
    Database* db_;
    LinkCache links_;
    std::chrono::milliseconds hold_;
    std::chrono::steady_clock::time_point begun_;
    std::chrono::steady_clock::time_point last_write_;
    std::chrono::steady_clock::duration longest_cycle_{};
    std::vector<const ReadItem*> stored_;
    std::vector<std::vector<ReadItem>> held_;
    bool records_inserts_ = false;  // the change recorder's per-row record is off until the end
    std::shared_ptr<IndexFill> fill_;
};

}  // namespace

namespace scan_detail {


bool begin_batch(Database& db, std::string_view what) {
    auto begun = db.execute_sql("BEGIN IMMEDIATE");
    if (!begun) {
        KLOG_WARN(kScannerLogTarget, "Failed to begin the transaction of {}: {}", what,
                  begun.error().text());
    }
    return static_cast<bool>(begun);
}

std::optional<DatabaseError> commit_batch(Database& db, std::string_view what) {
    auto committed = db.execute_sql("COMMIT");
    if (committed) {
        return std::nullopt;
    }
    if (db.execute_sql("COMMIT")) {
        return std::nullopt;
    }
    (void)db.execute_sql("ROLLBACK");
    KLOG_WARN(kScannerLogTarget, "Failed to commit {}, rolled back: {}", what,
              committed.error().text());
    return std::move(committed.error());
}


std::pair<std::string, std::string> below_range(const std::string& folder_text) {
    std::string lower = folder_text + "/";
    std::string upper = folder_text + "0";  // '0' is the byte after '/'
    return {std::move(lower), std::move(upper)};
}

}  // namespace scan_detail

// ---- Folder scan ----

void prepare_scan_pool() {
    // One task per thread of the pool, each held until all have started: the pool cannot run
    // them all without starting every thread. Threads that never come free the rest at the
    // deadline.
    const int threads = tbb::this_task_arena::max_concurrency();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    tbb::task_group tasks;
    for (int i = 0; i < threads; ++i) {
        tasks.run([&] {
            std::unique_lock lock(mutex);
            if (++started == threads) {
                all_started.notify_all();
            }
            all_started.wait_until(lock, deadline, [&] { return started == threads; });
        });
    }
    tasks.wait();
}

// What the walk found, with the stored times read beside it when it was clear beforehand that
// every one of them will be wanted.
struct EarlyWalk {
    WalkedFiles walked;
    std::optional<KnownTimes> known;
    std::size_t entries = 0;
};

EarlyWalk walk_with_early_times(const Scanner& scanner, const fs::path& folder) {
    // A large folder's stored times are read whole beside the walk, on the scan's connection,
    // which the walk does not use.
    EarlyWalk early;
    {
        // Asked before the early read begins: the connection is for one thread at a time.
        const bool look_at_files = !tracks_table_empty(*scanner.db);
        std::jthread early_reader;
        if (wants_all_known_times(*scanner.db, folder)) {
            try {
                early_reader = std::jthread([&] {
                    early.known = load_all_known_times(*scanner.db, 0, 0, early.entries);
                });
            } catch (const std::system_error&) {
                // no thread to be had: read after the walk
            }
        }
        early.walked =
            walk_files(scanner.lister, scanner.cancel_flag.get(), folder, look_at_files);
    }
    return early;
}

// The file phase: the walked files tested against their stored times and the changed ones read
// and written, chunk by chunk.
void scan_chunks(const Scanner& scanner, const std::vector<WalkedFile>& phase_files,
                 const KnownTimes& known, bool read_known, ScanProgressState& state,
                 ScanResult& result, const ProgressCallback& progress) {
    // The pool works one chunk ahead: while this thread writes one chunk, the pool tests the
    // next (with the looks the walk made) and reads the files it keeps. A chunk begins, with its
    // cancellation check, when the chunk before it has been read. The first chunk is tested and
    // read before any write.
    const std::span<const WalkedFile> files(phase_files);
    const std::size_t chunks = (files.size() + kScanChunkSize - 1) / kScanChunkSize;
    const auto test_chunk_at = [&](std::size_t index) {
        const std::size_t start = index * kScanChunkSize;
        const auto chunk = files.subspan(start, std::min(kScanChunkSize, files.size() - start));
        ReadChunk read;
        read.items = filter_changed_files(scanner, chunk, known, read_known, read.unchanged,
                                          result.present_files);
        return read;
    };
    const auto read_tested = [&](ReadChunk& read) {
        read.tracks = read_chunk(scanner, state, read.items);
    };
    const auto may_begin = [&] {
        if (scanner.cancelled()) {
            KLOG_INFO(kScannerLogTarget, "Parallel scan cancelled");
            return false;
        }
        return true;
    };
    // A first scan of at least a chunk into an empty table loads without the look-up indexes.
    bool first_load_possible = known.empty() && files.size() >= kScanChunkSize;
    std::optional<FirstLoad> first_load;
    const auto write_current = [&](ReadChunk& chunk) {
        if (first_load_possible && !chunk.tracks.empty()) {
            first_load_possible = false;
            FirstLoad::begin(first_load, *scanner.db, scanner.search_index, scanner.first_load_hold);
        }
        if (!first_load) {
            write_chunk(scanner, state, chunk.tracks);
            return;
        }
        first_load->write(state, chunk);
        if (first_load->due()) {
            first_load->finish(state, false);
            first_load.reset();
        }
    };
    std::optional<ReadChunk> current;
    if (chunks > 0 && may_begin()) {
        current = test_chunk_at(0);
        if (!current->items.empty()) {
            read_tested(*current);
        }
    }
    tbb::task_group reading;
    for (std::size_t index = 0; current; ++index) {
        // This chunk's keys go in first: the next chunk's change test, on the pool, adds its own
        // while this thread writes.
        state.files_scanned.fetch_add(current->unchanged, std::memory_order_relaxed);
        state.files_updated.fetch_add(current->unchanged, std::memory_order_relaxed);
        for (const ReadTrack& track : current->tracks) {
            if (!track.item->known) {
                result.present_files.insert(path_key(path_text(track.item->path)));  // just read
            }
        }
        std::optional<ReadChunk> next;
        HandOff hand_off;
        if (index + 1 < chunks && may_begin()) {
            next.emplace();
            reading.run([&] {
                *next = test_chunk_at(index + 1);
                if (!next->items.empty()) {
                    read_tested(*next);
                }
                hand_off.done();
            });
        }
        write_current(*current);
        if (progress) {
            progress(state.snapshot(false));
        }
        if (next) {
            reading.wait();
            hand_off.take();
        }
        current = std::move(next);
    }
    if (first_load) {
        result.index_fill = first_load->finish(state, true);
        first_load.reset();
    }
}

namespace {

// The places marked for reading again (Database::get_reread_paths) that a scan of the folder
// meets; none when the reading fails.
std::vector<std::string> reread_places_met(Database& db, std::string_view folder_text) {
    auto places = db.get_reread_paths();
    if (!places) {
        return {};
    }
    std::erase_if(*places, [&](const std::string& place) {
        return !path_is_within(place, folder_text) && !path_is_within(folder_text, place);
    });
    return std::move(*places);
}

// After a scan that saw the whole folder: the marked places within it have been read.
void forget_reread_places(Database& db, std::string_view folder_text) {
    auto places = db.get_reread_paths();
    if (!places) {
        return;
    }
    const std::size_t before = places->size();
    std::erase_if(*places,
                  [&](const std::string& place) { return path_is_within(place, folder_text); });
    if (places->size() == before) {
        return;
    }
    if (auto stored = db.set_reread_paths(*places); !stored) {
        KLOG_WARN(kScannerLogTarget, "Failed to store the folders still to read again: {}",
                  stored.error().text());
    }
}

}  // namespace

CollectedFiles collect_scan_files(const Scanner& scanner, const fs::path& folder) {
    WalkedFiles walked = walk_files(scanner.lister, scanner.cancel_flag.get(), folder, false);
    CollectedFiles collected;
    collected.paths.reserve(walked.audio.size() + walked.cue_sheets.size());
    for (WalkedFile& file : walked.audio) {
        collected.paths.emplace_back(std::move(file.text));
    }
    for (WalkedFile& file : walked.cue_sheets) {
        collected.paths.emplace_back(std::move(file.text));
    }
    collected.unlisted_folders = std::move(walked.unlisted_folders);
    collected.cancelled = walked.cancelled;
    return collected;
}


ScanResult parallel_scan(const Scanner& scanner, const fs::path& folder,
                         const ProgressCallback& progress) {
    const auto started = std::chrono::steady_clock::now();
    KLOG_INFO(kScannerLogTarget, "Starting parallel scan of: {}", path_text(folder));
    const std::string folder_text = path_text(folder);
    const bool read_known = !reread_places_met(*scanner.db, folder_text).empty();
    if (read_known) {
        KLOG_INFO(kScannerLogTarget,
                  "Reading every file of {} again: the library's track fields grew", folder_text);
    }

    EarlyWalk early = walk_with_early_times(scanner, folder);
    WalkedFiles& walked = early.walked;
    std::optional<KnownTimes>& early_known = early.known;
    const std::size_t early_entries = early.entries;
    if (!walked.cue_sheets.empty()) {
        early_known.reset();  // the CUE phase writes first: read after it, as it left them
    }
    ScanResult result;
    result.unlisted_folders = std::move(walked.unlisted_folders);
    result.walk_cancelled = walked.cancelled;
    KLOG_INFO(kScannerLogTarget, "Found {} CUE files and {} audio files",
              walked.cue_sheets.size(), walked.audio.size());
    result.audio_folders = folders_holding(walked);

    std::vector<fs::path> cue_sheets;
    cue_sheets.reserve(walked.cue_sheets.size());
    for (WalkedFile& sheet : walked.cue_sheets) {
        cue_sheets.emplace_back(std::move(sheet.text));
    }
    const std::unordered_set<std::string> covered = run_cue_phase(scanner, cue_sheets);
    const auto make_audio_files = [&result, &walked, &scanner] {
        if (!scanner.list_audio_files) {
            return;
        }
        result.audio_files.reserve(walked.audio.size());
        for (const WalkedFile& file : walked.audio) {
            result.audio_files.emplace_back(file.text);
        }
    };
    std::vector<WalkedFile>& phase_files = walked.audio;
    // The path objects of every walked file are for the callers only: made beside the file
    // phase, which reads the walked texts and never changes them, unless CUE sheets take files
    // out of that list first.
    std::thread audio_files_maker;
    if (!covered.empty()) {
        make_audio_files();
        std::string scratch;
        std::erase_if(phase_files, [&](const WalkedFile& file) {
            return covered.contains(std::string(key_of_text(file.text, scratch)));
        });
    } else if (scanner.list_audio_files && phase_files.size() > kScanChunkSize) {
        try {
            audio_files_maker = std::thread(make_audio_files);
        } catch (const std::system_error&) {
            make_audio_files();  // no thread to be had: made here, before the file phase
        }
    } else {
        make_audio_files();
    }
    std::size_t walked_bytes = 0;
    for (const WalkedFile& file : phase_files) {
        walked_bytes += file.text.size();
    }

    ScanProgressState state(cue_sheets.size() + phase_files.size());
    // A folder the walk could not list was a warning of its own (unlisted_folders keeps what
    // lies below it from being taken for removed); no file of it failed.
    if (progress) {
        progress(state.snapshot(false));
    }
    KLOG_INFO(kScannerLogTarget, "Found {} audio files, processing in parallel...",
              state.files_found);
    KLOG_INFO(kScannerLogTarget, "Using {} threads for parallel scanning",
              tbb::this_task_arena::max_concurrency());

    std::size_t stored_entries = early_entries;
    const KnownTimes known =
        early_known ? std::move(*early_known)
                    : load_known_times(*scanner.db, folder, phase_files.size(), walked_bytes,
                                       stored_entries);
    KLOG_INFO(kScannerLogTarget, "Loaded {} existing tracks for duplicate checking",
              stored_entries);
    result.present_files.reserve(phase_files.size(), walked_bytes);

    scan_chunks(scanner, phase_files, known, read_known, state, result, progress);
    if (read_known && !result.walk_cancelled && !scanner.cancelled() &&
        result.unlisted_folders.empty()) {
        forget_reread_places(*scanner.db, folder_text);
    }

    if (audio_files_maker.joinable()) {
        audio_files_maker.join();
    }
    result.progress = state.snapshot(true);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    KLOG_INFO(kScannerLogTarget,
              "Parallel scan complete in {:.1f}s: {} added, {} updated, {} failed", elapsed.count(),
              result.progress.files_added, result.progress.files_updated,
              result.progress.files_failed);
    return result;
}

}  // namespace kestu::library
