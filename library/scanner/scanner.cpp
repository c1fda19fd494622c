#include "library/scanner/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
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
#include <unordered_map>
#include <unordered_set>

#include "base/expected.hpp"
#include "base/hand_off.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "library/database/database_detail.hpp"
#include "library/metadata/local_artwork.hpp"
#include "library/search/search_index.hpp"
#include "library/scanner/library_changes.hpp"

namespace kestu::library {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;

namespace {

constexpr std::array<std::string_view, 12> kAudioExtensions = {
    "flac", "opus", "aiff", "mp3", "m4a", "aac", "ogg", "wav", "aif", "ape", "wma", "wv"};

// How system errors read in log lines and failure texts, the same form the metadata reader uses.
std::string io_error_text(std::error_code error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

using base::HandOff;

// The file's modification time in whole Unix seconds, 0 before 1970; links followed.
std::optional<std::int64_t> modified_seconds(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::max<std::int64_t>(info.st_mtim.tv_sec, 0);
}

bool is_folder(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The answer a missing file gets from the system: only these say the file is not there. Every
// other failure (no access, a link loop, an I/O error) says nothing about the file.
enum class FileState { present, not_found, unknown };

FileState file_state(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return FileState::present;
    }
    return errno == ENOENT || errno == ENOTDIR ? FileState::not_found : FileState::unknown;
}

// The parent folder's text of a stored path, "" when it has none.
std::string parent_text(std::string_view path) {
    auto folder = folder_of_path(path);
    return folder ? *folder : std::string();
}

bool has_audio_extension(std::string_view name) {
    const std::string extension = base::lowercase_extension(name);
    return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), extension) !=
           kAudioExtensions.end();
}

bool has_cue_extension(std::string_view name) { return base::lowercase_extension(name) == "cue"; }

// A name the walk collects: an audio file or a CUE sheet.
bool is_scanned_name(std::string_view name) {
    return has_audio_extension(name) || has_cue_extension(name);
}

// ---- The file system's lister ----

class SystemDirectoryLister final : public DirectoryLister {
  public:
    // `look_at_files`: look at the audio and CUE files for their times. A walk that has no
    // stored times to compare them with (an empty library, or one that only wants the paths)
    // looks only at links and unknown types.
    explicit SystemDirectoryLister(bool look_at_files) : look_at_files_(look_at_files) {}

    std::expected<DirectoryListing, std::error_code> list(const fs::path& folder) const override {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        const int fd = ::dirfd(dir);
        DirectoryListing listing;
        struct stat info {};
        if (::fstat(fd, &info) == 0) {
            listing.device = static_cast<std::uint64_t>(info.st_dev);
            listing.inode = static_cast<std::uint64_t>(info.st_ino);
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) {
                    listing.incomplete = std::error_code(errno, std::system_category());
                }
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            DirectoryEntry& listed =
                listing.entries.emplace_back(DirectoryEntry{std::string(name), false});
            // Links and unknown types are judged by what they point at; a failed look counts as
            // a file, so a broken link named like an audio file is still collected. The files
            // the scan will test are looked at here, relative to the open folder, so the change
            // test needs no look of its own.
            const bool linked = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
            if (entry->d_type == DT_DIR) {
                listed.is_folder = true;
            } else if (linked || (look_at_files_ && is_scanned_name(name))) {
                struct stat target {};
                const bool seen = ::fstatat(fd, entry->d_name, &target, 0) == 0;
                listed.is_folder = seen && S_ISDIR(target.st_mode);
                if (!listed.is_folder) {
                    listed.looked = true;
                    if (seen) {
                        listed.modified = std::max<std::int64_t>(target.st_mtim.tv_sec, 0);
                    }
                }
            }
        }
        ::closedir(dir);
        return listing;
    }

  private:
    bool look_at_files_;
};

// ---- Linking ----

// The artist and album ids looked up during one transaction. The scan holds the write lock for
// the whole transaction and never deletes rows, so an id found once stays right until it ends;
// the tracks of one album then cost one lookup instead of one each.
class LinkCache {
  public:
    explicit LinkCache(Database& db) : db_(db) {}

    std::optional<std::int64_t> artist(const std::string& name) {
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

    std::optional<std::int64_t> album(const std::string& title, std::int64_t artist_id) {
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

// Gives the track its artist and album ids from its names, CUE tracks as any other. Lookup
// failures leave the ids as they came.
void link_track(LinkCache& links, Track& track) {
    const std::optional<std::string>& name = track.album_artist ? track.album_artist : track.artist;
    if (name) {
        if (auto artist = links.artist(*name)) {
            if (!track.album_artist) {
                track.artist_id = *artist;
            }
            if (track.album) {
                if (auto album = links.album(*track.album, *artist)) {
                    track.album_id = *album;
                }
            }
        }
    }
    if (track.artist && !track.artist_id) {
        if (auto artist = links.artist(*track.artist)) {
            track.artist_id = *artist;
        }
    }
}

// ---- Transactions ----

// Opens the write transaction of one batch. IMMEDIATE takes the write lock up front, so waiting
// for another writer happens here, once, instead of half-way through the batch.
bool begin_batch(Database& db, std::string_view what) {
    auto begun = db.execute_sql("BEGIN IMMEDIATE");
    if (!begun) {
        KLOG_WARN(kScannerLogTarget, "Failed to begin the transaction of {}: {}", what,
                  begun.error().text());
    }
    return static_cast<bool>(begun);
}

// Commits the batch, with one retry. On failure the transaction is rolled back, so the next
// batch starts clean instead of joining a transaction that never ends; the error is answered.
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
            try {
                auto read = scanner.read_cue_sheet
                                ? scanner.read_cue_sheet(sheet, scanner.library_id)
                                : cue_to_virtual_tracks(sheet, scanner.library_id);
                if (read) {
                    tracks = std::move(*read);
                } else {
                    tracks = std::unexpected(read.error().text());
                }
            } catch (const std::exception& error) {
                tracks = std::unexpected(std::string(error.what()));
            }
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

// ---- File phase ----

// One file the walk found: its text as the walk joined it ("/" between the folder and the name,
// as std::filesystem::path joins them) and what the lister saw of it.
struct WalkedFile {
    std::string text;
    bool looked = false;
    std::optional<std::int64_t> modified;
};

// What the walk found, before any of it becomes a path object.
struct WalkedFiles {
    std::vector<WalkedFile> audio;       // in walk order
    std::vector<WalkedFile> cue_sheets;  // in walk order
    std::vector<fs::path> unlisted_folders;
    std::vector<std::pair<fs::path, std::string>> walk_failures;
    bool cancelled = false;
};

// True when path_key gives the text back: no empty or "." component, no trailing "/" ("/"
// itself excepted).
bool in_key_form(std::string_view text) {
    std::size_t start = text.starts_with('/') ? 1 : 0;
    if (start == text.size()) {
        return start == 1;
    }
    for (;;) {
        const std::size_t end = text.find('/', start);
        const std::string_view component =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == ".") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// path_key(path_text(text)): the text itself for the usual ASCII path already in key form, else
// the key made in `scratch`.
std::string_view key_of_text(std::string_view text, std::string& scratch) {
    if (is_ascii(text)) {
        if (in_key_form(text)) {
            return text;
        }
        scratch = path_key(text);
    } else {
        scratch = path_key(base::utf8_lossy(text));
    }
    return scratch;
}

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

std::pair<std::string, std::string> below_range(const std::string& folder_text);

// A small page cache on the connection while one statement reads a whole table once: filling
// the connection's large cache with pages that are read once only cost more than the reading
// (every page a fresh allocation). The connection's own size comes back afterwards.
class OnePassRead {
  public:
    explicit OnePassRead(Database& db) : connection_(detail::connection_of(db)) {
        auto statement = connection_.prepare("PRAGMA cache_size");
        if (statement && statement->step().value_or(sqlite::Step::done) == sqlite::Step::row) {
            previous_ = sqlite3_column_int64(statement->handle(), 0);
            (void)connection_.execute_batch("PRAGMA cache_size = -2000");
        }
    }
    ~OnePassRead() {
        if (previous_) {
            (void)connection_.execute_batch(fmt::format("PRAGMA cache_size = {}", *previous_));
        }
    }
    OnePassRead(const OnePassRead&) = delete;
    OnePassRead& operator=(const OnePassRead&) = delete;

  private:
    sqlite::Connection& connection_;
    std::optional<std::int64_t> previous_;
};

// Reads (path key, modified_at) rows into `known`; false on any unreadable row. The columns are
// read in place: a path in key form, nearly every one, is copied once, into the table.
template <class... P>
bool read_known_times(Database& db, std::string_view sql, KnownTimes& known,
                      std::size_t& stored_entries, const P&... params) {
    auto statement = detail::connection_of(db).prepare(sql);
    if (!statement || !statement->bind_all(params...)) {
        return false;
    }
    sqlite3_stmt* const handle = statement->handle();
    std::string scratch;
    for (;;) {
        auto step = statement->step();
        if (!step) {
            return false;
        }
        if (*step == sqlite::Step::done) {
            return true;
        }
        if (sqlite3_column_type(handle, 0) != SQLITE_TEXT ||
            sqlite3_column_type(handle, 1) != SQLITE_INTEGER) {
            return false;
        }
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle, 0));
        const std::string_view path(
            bytes == nullptr ? "" : bytes,
            bytes == nullptr ? 0 : static_cast<std::size_t>(sqlite3_column_bytes(handle, 0)));
        const std::int64_t modified_at = sqlite3_column_int64(handle, 1);
        ++stored_entries;
        known.assign(in_key_form(path) ? path : std::string_view(scratch = path_key(path)),
                     modified_at);
    }
}

// Folder scans that find at most this many files (a watcher's rescan of one folder) load the
// stored times of that folder only; a larger one reads them all, which costs less than finding
// most of them through the path index.
constexpr std::size_t kScopedKnownTimesFiles = 2000;

// The folder's key as the stored-times reads compare it.
std::string folder_key_of(const fs::path& folder) {
    return trim_trailing_separators(std::string_view(path_key(trim_trailing_separators(folder))));
}

// Every stored time; none after a failed read, as for an empty library. `keys` and `bytes` size
// the table (0 when not known).
KnownTimes load_all_known_times(Database& db, std::size_t keys, std::size_t bytes,
                                std::size_t& stored_entries) {
    KnownTimes known;
    stored_entries = 0;
    known.reserve(keys, bytes);
    const OnePassRead one_pass(db);
    if (!read_known_times(db, "SELECT path, modified_at FROM tracks", known, stored_entries)) {
        known.clear();
        stored_entries = 0;
    }
    return known;
}

// Whether the tracks table is empty (a failed read says no): then no stored time can be compared
// with a file's, and the walk need not look at the files.
bool tracks_table_empty(Database& db) {
    auto has_rows = db.query_row("SELECT EXISTS (SELECT 1 FROM tracks)",
                                 [](const sqlite::Row& row) { return row.get<bool>(0); });
    return has_rows && !*has_rows;
}

// Whether the walk of `folder` will want every stored time whatever it finds: the folder is no
// absolute path, or more stored paths lie below it than a scoped read is for. Known before the
// walk, so the read can run beside it; a failed count says no.
bool wants_all_known_times(Database& db, const fs::path& folder) {
    const std::string key = folder_key_of(folder);
    if (!key.starts_with('/')) {
        return true;
    }
    const auto [lower, upper] = below_range(key);
    auto count = db.query_row(
        "SELECT COUNT(*) FROM (SELECT 1 FROM tracks WHERE path >= ? AND path < ? LIMIT ?)",
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, lower, upper,
        static_cast<std::int64_t>(kScopedKnownTimesFiles + 1));
    return count && *count > static_cast<std::int64_t>(kScopedKnownTimesFiles);
}

// The stored times of the tracks the walk of `folder` can meet, by path key. For a small walk,
// the paths below the folder's key and below its text, and those whose text is not in key form
// (they may lie below it all the same; a partial index holds only them); else every
// stored path. A failed read gives none, as for an empty library.
// `walked_bytes`, the length of the walked paths together, sizes the table for a full read.
KnownTimes load_known_times(Database& db, const fs::path& folder, std::size_t walked_files,
                            std::size_t walked_bytes, std::size_t& stored_entries) {
    const std::string text = trim_trailing_separators(folder);
    const std::string key = folder_key_of(folder);
    if (walked_files > kScopedKnownTimesFiles || !key.starts_with('/')) {
        return load_all_known_times(db, walked_files, walked_bytes, stored_entries);
    }
    KnownTimes known;
    stored_entries = 0;
    bool read = false;
    {
        constexpr std::string_view below =
            "SELECT path, modified_at FROM tracks WHERE path >= ? AND path < ?";
        const auto [lower, upper] = below_range(key);
        read = read_known_times(db, below, known, stored_entries, lower, upper);
        if (read && text != key) {
            const auto [text_lower, text_upper] = below_range(text);
            read = read_known_times(db, below, known, stored_entries, text_lower, text_upper);
        }
        read = read &&
               read_known_times(db,
                                "SELECT path, modified_at FROM tracks INDEXED BY "
                                "idx_tracks_irregular_path WHERE instr(path, '//') > 0 OR "
                                "instr(path, '/./') > 0 OR substr(path, -2) = '/.' OR substr(path, "
                                "-1) = '/'",
                                known, stored_entries);
    }
    if (!read) {
        known.clear();
        stored_entries = 0;
    }
    return known;
}

// The change test over one chunk of walked files: the paths that must be read. The keys of the
// known files found there go to `present`; the files that need no reading are counted in
// `unchanged`.
std::vector<ReadItem> filter_changed_files(const Scanner& scanner,
                                           std::span<const WalkedFile> chunk,
                                           const KnownTimes& known, std::size_t& unchanged,
                                           PathKeySet& present) {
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
        if (*stored < *modified) {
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
        // Nothing thrown inside a reader may leave the pool thread: it becomes this file's error.
        try {
            auto result = scanner.read_file ? scanner.read_file(path, scanner.library_id)
                                            : extract_metadata(path, scanner.library_id);
            if (result) {
                read = std::move(*result);
            } else {
                read = std::unexpected(result.error().text());
            }
        } catch (const std::exception& error) {
            read = std::unexpected(std::string(error.what()));
        }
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

// The longest a first load keeps the write lock, reading included: other writers wait for it
// up to their busy timeout (5 s). A larger first scan goes on chunk by chunk after it.
constexpr std::chrono::milliseconds kFirstLoadHold{1000};

// A first load into an empty tracks table: the chunks are written in one transaction without the
// look-up indexes, which the schema builds once at its end, before the commit, so no reader
// ever sees the table without them. It ends after the last chunk, or before it has held the write
// lock for longer than kFirstLoadHold.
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
                      const std::shared_ptr<SearchIndex>& index) {
        if (!begin_batch(db, "the first load")) {
            return false;
        }
        if (tracks_table_empty(db) && db.drop_track_lookup_indexes()) {
            load.emplace(db);
            load->records_inserts_ = pause_track_insert_records(db);
            if (index) {
                load->fill_ = std::make_shared<IndexFill>(index);
            }
            return true;
        }
        (void)db.execute_sql("ROLLBACK");
        return false;
    }

    explicit FirstLoad(Database& db)
        : db_(&db), links_(db), begun_(std::chrono::steady_clock::now()), last_write_(begun_) {}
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
    bool due() const { return last_write_ - begun_ + longest_cycle_ >= kFirstLoadHold; }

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
    std::chrono::steady_clock::time_point begun_;
    std::chrono::steady_clock::time_point last_write_;
    std::chrono::steady_clock::duration longest_cycle_{};
    std::vector<const ReadItem*> stored_;
    std::vector<std::vector<ReadItem>> held_;
    bool records_inserts_ = false;  // the change recorder's per-row record is off until the end
    std::shared_ptr<IndexFill> fill_;
};

// One album of the artwork pass: its first track and that track's folder.
struct ArtworkItem {
    std::int64_t album_id;
    std::string title;
    fs::path folder;
    fs::path track_path;
};

bool write_file(const fs::path& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    out.close();
    return static_cast<bool>(out);
}

// A cover file in the folder, used where it lies, else the first track's embedded picture
// written into the cache; on a pool thread.
std::optional<fs::path> local_artwork(const ArtworkItem& item, const fs::path& cache_dir) {
    try {
        if (auto cover = find_folder_cover(item.folder)) {
            KLOG_DEBUG(kScannerLogTarget, "Found folder artwork for '{}': {}", item.title,
                       path_text(*cover));
            return cover;
        }
        auto picture = extract_embedded_cover(item.track_path);
        if (!picture) {
            return std::nullopt;
        }
        fs::path cached =
            cache_dir / fmt::format("album_{}.{}", item.album_id, cover_extension(*picture));
        if (!write_file(cached, *picture)) {
            return std::nullopt;
        }
        KLOG_DEBUG(kScannerLogTarget, "Extracted embedded artwork for '{}': {}", item.title,
                   path_text(cached));
        return cached;
    } catch (const std::exception&) {
        // A tag reader that throws leaves this album without a local image, nothing more.
        return std::nullopt;
    }
}

// A signed 64-bit decimal with at most one leading sign; nothing else.
std::optional<std::int64_t> parse_row_id(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

DbResult<std::unordered_set<std::int64_t>> read_ids(Database& db, std::string_view sql) {
    auto ids = detail::collect<std::int64_t>(detail::connection_of(db), sql, id_from_row);
    KESTU_TRY(ids);
    return std::unordered_set<std::int64_t>(ids->begin(), ids->end());
}

// The lower bound and the first text past every path below `folder_text` (trailing separators
// already removed): the paths that begin with folder_text + "/" sort between them, byte by byte.
std::pair<std::string, std::string> below_range(const std::string& folder_text) {
    std::string lower = folder_text + "/";
    std::string upper = folder_text + "0";  // '0' is the byte after '/'
    return {std::move(lower), std::move(upper)};
}

}  // namespace

// ---- Names and paths ----

std::pair<std::size_t, bool> PathKeySet::insert(std::string_view key) {
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        rehash(std::max<std::size_t>(64, slots_.size() * 2));
    }
    const std::size_t hash = std::hash<std::string_view>()(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t index = slots_[slot] - 1;
        if (entries_[index].hash == hash && key_at(entries_[index]) == key) {
            return {index, false};
        }
    }
    entries_.push_back(Entry{hash, text_.size(), key.size()});
    text_.append(key);
    slots_[slot] = entries_.size();
    return {entries_.size() - 1, true};
}

std::optional<std::size_t> PathKeySet::find(std::string_view key) const {
    if (slots_.empty()) {
        return std::nullopt;
    }
    const std::size_t hash = std::hash<std::string_view>()(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t index = slots_[slot] - 1;
        if (entries_[index].hash == hash && key_at(entries_[index]) == key) {
            return index;
        }
    }
    return std::nullopt;
}

void PathKeySet::clear() {
    text_.clear();
    entries_.clear();
    slots_.clear();
}

void PathKeySet::reserve(std::size_t keys, std::size_t bytes) {
    text_.reserve(bytes);
    entries_.reserve(keys);
    std::size_t slot_count = 64;
    while (slot_count < keys * 2) {
        slot_count *= 2;
    }
    if (slot_count > slots_.size()) {
        rehash(slot_count);
    }
}

void PathKeySet::rehash(std::size_t slot_count) {
    std::vector<std::size_t> slots(slot_count, 0);
    const std::size_t mask = slot_count - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = entries_[i].hash & mask;
        while (slots[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots[slot] = i + 1;
    }
    slots_ = std::move(slots);
}

bool is_audio_file(const fs::path& path) { return has_audio_extension(path.native()); }

bool is_cue_file(const fs::path& path) { return has_cue_extension(path.native()); }

std::string path_key(std::string_view path_text) {
    std::string key;
    key.reserve(path_text.size());
    const bool absolute = path_text.starts_with('/');
    if (absolute) {
        key.push_back('/');
    }
    std::size_t start = 0;
    while (start <= path_text.size()) {
        std::size_t end = path_text.find('/', start);
        if (end == std::string_view::npos) {
            end = path_text.size();
        }
        const std::string_view component = path_text.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (key.size() > (absolute ? 1U : 0U)) {
                key.push_back('/');
            }
            key.append(component);
        }
        start = end + 1;
    }
    return key;
}

std::shared_ptr<const DirectoryLister> system_directory_lister() {
    static const auto lister = std::make_shared<const SystemDirectoryLister>(true);
    return lister;
}

// ---- Folder walk ----

namespace {

struct IdentityHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& id) const {
        return std::hash<std::uint64_t>()(id.first * 0x9E3779B97F4A7C15ULL ^ id.second);
    }
};
using FolderIdentities = std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, IdentityHash>;

// A name joined to a folder's text as a path object joins it: one "/" unless the folder is empty
// or already ends in one.
std::string join_name(std::string_view folder, std::string_view name) {
    std::string text;
    text.reserve(folder.size() + 1 + name.size());
    text.append(folder);
    if (!text.empty() && text.back() != '/') {
        text.push_back('/');
    }
    text.append(name);
    return text;
}

// Hidden folders are not entered. The first byte decides: a name that is not UTF-8 cannot start
// with a lossy ".".
bool is_hidden_name(std::string_view name) {
    return name.starts_with('.');
}

// A folder listed ahead of the walk, on the pool, with the folders in it the walk would enter.
// On a large tree the listings (a system call for each file, to learn its time) cost most of the
// walk, and they are independent of each other; the walk itself then runs as before, in its own
// order, over what was listed. Whatever was not listed ahead (cut short by the cancel flag, or
// a real folder reached again through a link) the walk lists itself.
struct ListedAhead {
    std::optional<std::expected<DirectoryListing, std::error_code>> listing;
    // The folder entries the walk would enter (by their index in the listing), in listing order.
    std::vector<std::pair<std::size_t, std::unique_ptr<ListedAhead>>> folders;
};

class AheadLister {
  public:
    AheadLister(const Scanner& scanner, const DirectoryLister& lister)
        : scanner_(scanner), lister_(lister) {}

    std::unique_ptr<ListedAhead> list_tree(std::string root) {
        auto top = std::make_unique<ListedAhead>();
        list(std::move(root), *top);
        tasks_.wait();
        hand_off_.take();
        return top;
    }

  private:
    void list(std::string text, ListedAhead& node) {
        if (scanner_.cancelled()) {
            return;
        }
        node.listing = lister_.list(fs::path(text));
        if (!*node.listing || !claim(node.listing->value())) {
            return;  // a folder listed already below another path: the walk decides
        }
        const std::vector<DirectoryEntry>& entries = node.listing->value().entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].is_folder && !is_hidden_name(entries[i].name)) {
                node.folders.emplace_back(i, std::make_unique<ListedAhead>());
            }
        }
        for (auto& [index, below] : node.folders) {
            tasks_.run([this, text = join_name(text, entries[index].name), below = below.get()] {
                list(text, *below);
                hand_off_.done();
            });
        }
    }

    bool claim(const DirectoryListing& listing) {
        const std::lock_guard lock(mutex_);
        return claimed_.emplace(listing.device, listing.inode).second;
    }

    const Scanner& scanner_;
    const DirectoryLister& lister_;
    tbb::task_group tasks_;
    HandOff hand_off_;
    std::mutex mutex_;
    FolderIdentities claimed_;
};

// The walk itself, on path texts: a path object is made only for what leaves the scanner.
// With the system's lister the tree is listed ahead on the pool; a lister of the caller's own is
// asked from this thread only, one folder at a time.
WalkedFiles walk_files(const Scanner& scanner, const fs::path& folder, bool look_at_files) {
    static const auto lister_without_looks = std::make_shared<const SystemDirectoryLister>(false);
    const std::shared_ptr<const DirectoryLister> lister =
        scanner.lister  ? scanner.lister
        : look_at_files ? system_directory_lister()
                        : lister_without_looks;
    std::unique_ptr<ListedAhead> ahead;
    if (!scanner.lister) {
        ahead = AheadLister(scanner, *lister).list_tree(folder.native());
    }

    struct Frame {
        std::string folder;
        std::vector<DirectoryEntry> entries;
        std::size_t next = 0;
        ListedAhead* ahead = nullptr;  // what was listed ahead below this folder, if anything
        std::size_t next_ahead = 0;
    };

    WalkedFiles walked;
    FolderIdentities walked_folders;
    // An explicit stack in place of recursion: a deep tree cannot exhaust the thread's stack.
    std::vector<Frame> stack;

    const auto enter = [&](std::string text, ListedAhead* listed) {
        if (scanner.cancelled()) {
            walked.cancelled = true;
            return;
        }
        fs::path path(text);
        auto listing = listed && listed->listing ? std::move(*listed->listing) : lister->list(path);
        if (listed && !listed->listing) {
            listed = nullptr;  // listed here: nothing below it was listed ahead either
        }
        if (!listing) {
            KLOG_WARN(kScannerLogTarget, "Failed to read directory {}: {}", path_text(path),
                      io_error_text(listing.error()));
            walked.walk_failures.emplace_back(
                path, fmt::format("Failed to read directory: {}", io_error_text(listing.error())));
            walked.unlisted_folders.push_back(std::move(path));
            return;
        }
        // A folder reached a second time (through a link) is not walked again, so a link to an
        // ancestor ends the descent there.
        if (!walked_folders.emplace(listing->device, listing->inode).second) {
            KLOG_DEBUG(kScannerLogTarget, "Skipping {}: its folder was walked already",
                       path_text(path));
            return;
        }
        if (listing->incomplete) {
            KLOG_WARN(kScannerLogTarget, "Failed to read directory {}: {}", path_text(path),
                      io_error_text(*listing->incomplete));
            walked.walk_failures.emplace_back(
                path,
                fmt::format("Failed to read directory: {}", io_error_text(*listing->incomplete)));
            walked.unlisted_folders.push_back(std::move(path));
        }
        stack.push_back(Frame{std::move(text), std::move(listing->entries), 0, listed});
    };

    enter(folder.native(), ahead.get());
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t index = top.next++;
        DirectoryEntry& entry = top.entries[index];
        std::string text = join_name(top.folder, entry.name);
        if (entry.is_folder) {
            if (!is_hidden_name(entry.name)) {
                ListedAhead* below = nullptr;
                if (top.ahead != nullptr && top.next_ahead < top.ahead->folders.size() &&
                    top.ahead->folders[top.next_ahead].first == index) {
                    below = top.ahead->folders[top.next_ahead++].second.get();
                }
                enter(std::move(text), below);  // may move `top`: nothing of it is used after
            }
            continue;
        }
        if (has_cue_extension(entry.name)) {
            walked.cue_sheets.push_back(WalkedFile{std::move(text), entry.looked, entry.modified});
        } else if (has_audio_extension(entry.name)) {
            walked.audio.push_back(WalkedFile{std::move(text), entry.looked, entry.modified});
        }
    }
    return walked;
}

}  // namespace

CollectedFiles collect_scan_files(const Scanner& scanner, const fs::path& folder) {
    WalkedFiles walked = walk_files(scanner, folder, false);
    CollectedFiles collected;
    collected.paths.reserve(walked.audio.size() + walked.cue_sheets.size());
    for (WalkedFile& file : walked.audio) {
        collected.paths.emplace_back(std::move(file.text));
    }
    for (WalkedFile& file : walked.cue_sheets) {
        collected.paths.emplace_back(std::move(file.text));
    }
    collected.unlisted_folders = std::move(walked.unlisted_folders);
    collected.walk_failures = std::move(walked.walk_failures);
    collected.cancelled = walked.cancelled;
    return collected;
}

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

ScanResult parallel_scan(const Scanner& scanner, const fs::path& folder,
                         const ProgressCallback& progress) {
    const auto started = std::chrono::steady_clock::now();
    KLOG_INFO(kScannerLogTarget, "Starting parallel scan of: {}", path_text(folder));

    // A large folder's stored times are read whole beside the walk, on the scan's connection,
    // which the walk does not use.
    std::optional<KnownTimes> early_known;
    std::size_t early_entries = 0;
    WalkedFiles walked;
    {
        // Asked before the early read begins: the connection is for one thread at a time.
        const bool look_at_files = !tracks_table_empty(*scanner.db);
        std::jthread early_reader;
        if (wants_all_known_times(*scanner.db, folder)) {
            try {
                early_reader = std::jthread([&] {
                    early_known = load_all_known_times(*scanner.db, 0, 0, early_entries);
                });
            } catch (const std::system_error&) {
                // no thread to be had: read after the walk
            }
        }
        walked = walk_files(scanner, folder, look_at_files);
    }
    if (!walked.cue_sheets.empty()) {
        early_known.reset();  // the CUE phase writes first: read after it, as it left them
    }
    ScanResult result;
    result.unlisted_folders = std::move(walked.unlisted_folders);
    result.walk_cancelled = walked.cancelled;
    KLOG_INFO(kScannerLogTarget, "Found {} CUE files and {} audio files",
              walked.cue_sheets.size(), walked.audio.size());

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
    // What the walk could not read is a failure of this scan like a file that cannot be read.
    for (auto& [path, error] : walked.walk_failures) {
        record_failed(state, path, std::move(error));
    }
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
        read.items =
            filter_changed_files(scanner, chunk, known, read.unchanged, result.present_files);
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
            FirstLoad::begin(first_load, *scanner.db, scanner.search_index);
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

// ---- Album artwork ----

namespace {

// An album without artwork and the path of its first track (none when it has no track).
struct AlbumToLookAt {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> first_track;
};

DbResult<AlbumToLookAt> album_to_look_at(const sqlite::Row& row) {
    AlbumToLookAt album;
    auto id = row.get<std::int64_t>(0);
    KESTU_TRY(id);
    auto title = row.get<std::string>(1);
    KESTU_TRY(title);
    auto first_track = row.get<std::optional<std::string>>(2);
    KESTU_TRY(first_track);
    return AlbumToLookAt{*id, std::move(*title), std::move(*first_track)};
}

// The albums query_albums_without_artwork lists, in album order, each with the track
// query_first_track_of_album finds (the same ordered look-up, as a sub-query): one statement
// instead of a total over every track and a query per album. With `below`, only the albums with
// a track below that folder.
DbResult<std::vector<AlbumToLookAt>> query_albums_to_look_at(
    Database& db, const std::optional<fs::path>& below) {
    constexpr std::string_view select =
        "SELECT a.id, a.title, (SELECT t.path FROM tracks t WHERE t.album_id = a.id ORDER BY "
        "t.disc_number, t.track_number LIMIT 1) FROM albums a WHERE a.artwork_path IS NULL ";
    const auto step = detail::mapped_step<AlbumToLookAt>(album_to_look_at);
    if (!below) {
        return detail::collect<AlbumToLookAt>(detail::connection_of(db),
                                              fmt::format("{}ORDER BY a.id", select), step);
    }
    const auto [lower, upper] = below_range(trim_trailing_separators(*below));
    return detail::collect<AlbumToLookAt>(
        detail::connection_of(db),
        fmt::format("{}AND a.id IN (SELECT album_id FROM tracks INDEXED BY idx_tracks_path WHERE "
                    "path >= ? AND path < ?) ORDER BY a.id",
                    select),
        step, lower, upper);
}

}  // namespace

void scan_album_artwork(const Scanner& scanner, const fs::path& cache_dir,
                        const std::optional<fs::path>& below) {
    Database& db = *scanner.db;
    std::error_code created;
    fs::create_directories(cache_dir, created);
    if (created) {
        KLOG_WARN(kScannerLogTarget, "Failed to create artwork cache directory: {}",
                  io_error_text(created));
        return;
    }
    auto albums = query_albums_to_look_at(db, below);
    if (!albums) {
        KLOG_WARN(kScannerLogTarget, "Failed to get albums without artwork: {}",
                  albums.error().text());
        return;
    }
    KLOG_INFO(kScannerLogTarget, "Scanning artwork for {} albums (parallel)", albums->size());

    // Read here, before the pool starts: the connection never reaches it.
    std::vector<ArtworkItem> items;
    for (AlbumToLookAt& album : *albums) {
        if (scanner.cancelled() || !album.first_track) {
            continue;
        }
        fs::path track_path(std::move(*album.first_track));
        fs::path folder = track_path.parent_path();
        if (folder.empty()) {
            continue;
        }
        items.push_back(
            ArtworkItem{album.id, std::move(album.title), std::move(folder), std::move(track_path)});
    }

    std::vector<std::optional<fs::path>> found(items.size());
    HandOff hand_off;
    tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t i) {
        if (!scanner.cancelled()) {
            found[i] = local_artwork(items[i], cache_dir);
        }
        hand_off.done();
    });
    hand_off.take();

    std::vector<std::pair<std::int64_t, fs::path>> artwork;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (found[i]) {
            artwork.emplace_back(items[i].album_id, std::move(*found[i]));
        }
    }
    if (artwork.empty()) {
        return;
    }
    if (auto updated = update_album_artwork_batch(db, artwork); !updated) {
        KLOG_WARN(kScannerLogTarget, "Failed to batch update album artwork: {}",
                  updated.error().text());
    }
    KLOG_INFO(kScannerLogTarget, "Found artwork for {} albums", artwork.size());
}

std::uint64_t remove_orphan_artwork(Database& db, const fs::path& cache_dir) {
    // Taking a failed read for an empty library would delete every image the library still uses.
    auto albums = read_ids(db, "SELECT id FROM albums");
    auto artists = albums ? read_ids(db, "SELECT id FROM artists")
                          : DbResult<std::unordered_set<std::int64_t>>();
    if (!albums || !artists) {
        KLOG_WARN(kScannerLogTarget, "Skipping orphan artwork removal: {}",
                  (!albums ? albums.error() : artists.error()).text());
        return 0;
    }
    std::error_code error;
    fs::directory_iterator entries(cache_dir, error);
    if (error) {
        return 0;
    }
    std::uint64_t removed = 0;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            break;
        }
        const std::string name = base::utf8_lossy(entries->path().filename().native());
        const bool album_image = name.starts_with("album_");
        bool orphan = false;
        if (album_image) {
            // The id runs to the next "_": "album_{id}.{ext}", the artwork pass's own name, never
            // yields one and is never removed.
            const std::string_view rest = std::string_view(name).substr(6);
            const auto id = parse_row_id(rest.substr(0, rest.find('_')));
            orphan = id && !albums->contains(*id);
        } else if (name.starts_with("artist_")) {
            const std::string_view rest = std::string_view(name).substr(7);
            const auto id = parse_row_id(rest.substr(0, rest.find('.')));
            orphan = id && !artists->contains(*id);
        }
        // unlink, not remove: a folder that happens to carry such a name is left alone.
        if (!orphan || ::unlink(entries->path().c_str()) != 0) {
            continue;
        }
        if (album_image) {
            KLOG_DEBUG(kScannerLogTarget, "Removed orphan album artwork: {}", name);
        } else {
            KLOG_DEBUG(kScannerLogTarget, "Removed orphan artist image: {}", name);
        }
        ++removed;
    }
    if (removed > 0) {
        KLOG_INFO(kScannerLogTarget, "Removed {} orphaned artwork files", removed);
    }
    return removed;
}

// ---- Removals ----

std::uint64_t remove_missing_tracks(Database& db, std::int64_t library_id,
                                    const PathKeySet& present_files) {
    // Only the paths matter: the CUE tracks of one audio file share its path and are tested,
    // and deleted, once for all. The rows are read in table order (the order the library index
    // gives one library's rows) and made distinct here: SQLite's DISTINCT sorts every path of the
    // library in a temporary tree first.
    std::vector<std::string> stored;
    {
        const OnePassRead one_pass(db);
        auto statement = detail::connection_of(db).prepare(
            "SELECT path FROM tracks NOT INDEXED WHERE library_id = ?");
        if (!statement || !statement->bind_all(library_id)) {
            return 0;
        }
        sqlite3_stmt* const handle = statement->handle();
        PathKeySet distinct;
        std::string scratch;
        for (;;) {
            auto step = statement->step();
            if (!step) {
                return 0;
            }
            if (*step == sqlite::Step::done) {
                break;
            }
            if (sqlite3_column_type(handle, 0) != SQLITE_TEXT) {
                return 0;
            }
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle, 0));
            const std::string_view text(
                bytes == nullptr ? "" : bytes,
                bytes == nullptr ? 0 : static_cast<std::size_t>(sqlite3_column_bytes(handle, 0)));
            // The common case, a file this scan found, is settled without a copy of its path.
            if (!present_files.empty() &&
                present_files.contains(in_key_form(text) ? text
                                                         : std::string_view(scratch =
                                                                                path_key(text)))) {
                continue;
            }
            if (distinct.insert(text).second) {
                stored.emplace_back(text);
            }
        }
    }
    auto libraries = db.get_libraries();
    if (!libraries) {
        KLOG_DEBUG(kScannerLogTarget, "No missing tracks removed: {}", libraries.error().text());
        return 0;
    }
    std::vector<std::string> roots;
    for (const Library& library : *libraries) {
        if (library.id == library_id) {
            for (const fs::path& root : library.paths) {
                roots.push_back(trim_trailing_separators(root));
            }
        }
    }

    std::unordered_map<std::string, bool> reachable;
    std::uint64_t removed = 0;
    for (const std::string& text : stored) {
        if (file_state(text) != FileState::not_found) {
            continue;
        }
        const auto root = std::find_if(roots.begin(), roots.end(), [&](const std::string& r) {
            return base::is_under(r.empty() ? "/" : r, text);
        });
        std::string folder =
            root != roots.end() ? (root->empty() ? "/" : *root) : parent_text(text);
        auto [known, inserted] = reachable.try_emplace(folder, false);
        if (inserted) {
            known->second = is_folder(folder);
        }
        if (!known->second) {
            KLOG_DEBUG(kScannerLogTarget, "Keeping {}: its folder {} cannot be reached", text,
                       folder);
            continue;
        }
        if (auto deleted = db.delete_track_by_path(text); deleted && *deleted) {
            ++removed;
        }
    }
    if (removed > 0) {
        KLOG_INFO(kScannerLogTarget, "Removed {} missing tracks from library", removed);
    }
    return removed;
}

DbResult<std::vector<std::string>> query_track_paths_under(Database& db, std::int64_t library_id,
                                                           const fs::path& folder) {
    const auto [lower, upper] = below_range(trim_trailing_separators(folder));
    const std::array<SqlParam, 3> params = {SqlParam(library_id), SqlParam(lower), SqlParam(upper)};
    // By the path index: the library's own index would read every track of the library.
    return db.query_texts(
        "SELECT path FROM tracks INDEXED BY idx_tracks_path WHERE library_id = ? AND path >= ? AND "
        "path < ?",
        params);
}

std::uint64_t remove_tracks_under_path(Database& db, const fs::path& path) {
    const std::string text = trim_trailing_separators(path);
    const auto [lower, upper] = below_range(text);
    auto deleted = db.execute("DELETE FROM tracks WHERE path = ? OR (path >= ? AND path < ?)", text,
                              lower, upper);
    if (!deleted) {
        KLOG_WARN(kScannerLogTarget, "Failed to delete tracks under {}: {}", path_text(path),
                  deleted.error().text());
        return 0;
    }
    if (*deleted > 0) {
        KLOG_INFO(kScannerLogTarget, "Removed {} tracks under stale path: {}", *deleted,
                  path_text(path));
    }
    return static_cast<std::uint64_t>(*deleted);
}

std::uint64_t remove_missing_tracks_under(Database& db, std::int64_t library_id,
                                          const fs::path& folder, const ScanResult& scan) {
    if (scan.walk_cancelled) {
        KLOG_DEBUG(kScannerLogTarget, "The walk of {} was cancelled: no missing tracks removed",
                   path_text(folder));
        return 0;
    }
    auto stored = query_track_paths_under(db, library_id, folder);
    if (!stored) {
        KLOG_WARN(kScannerLogTarget, "Failed to get track paths under {}: {}", path_text(folder),
                  stored.error().text());
        return 0;
    }
    std::unordered_set<std::string> found;
    found.reserve(scan.audio_files.size());
    for (const fs::path& path : scan.audio_files) {
        found.insert(path_key(path_text(path)));
    }
    std::vector<std::string> unseen;
    for (const fs::path& unlisted : scan.unlisted_folders) {
        unseen.push_back(path_key(path_text(unlisted)));
    }

    std::vector<std::string> missing;
    for (const std::string& path : *stored) {
        const std::string key = path_key(path);
        if (found.contains(key) ||
            std::any_of(
                unseen.begin(), unseen.end(),
                [&](const std::string& folder_key) { return base::is_under(folder_key, key); }) ||
            file_state(path) != FileState::not_found) {
            continue;
        }
        missing.push_back(path);
    }
    if (missing.empty()) {
        return 0;
    }

    const bool begun = begin_batch(db, "the removal of missing tracks");
    std::uint64_t removed = 0;
    for (const std::string& path : missing) {
        if (auto deleted = db.delete_track_by_path(path); deleted && *deleted) {
            ++removed;
        }
    }
    if (begun && commit_batch(db, "the removal of missing tracks")) {
        return 0;
    }
    if (removed > 0) {
        KLOG_INFO(kScannerLogTarget,
                  "Removed {} missing tracks under {} (set diff, {} on disk, {} in DB)", removed,
                  path_text(folder), scan.audio_files.size(), stored->size());
    }
    return removed;
}

}  // namespace kestu::library
