#pragma once

// The folder scan task: all the library-database work behind the command that scans one folder.
// It runs to its end on one blocking worker thread with a database connection of its own and
// never touches the commands' connection; what follows it (search index, smart playlists,
// caches, events, watcher) is the command's.

#include <atomic>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "library/artwork/cache_folder.hpp"
#include "library/database/database.hpp"
#include "library/scanner/library_changes.hpp"
#include "library/scanner/scan_progress.hpp"
#include "library/search/search_index.hpp"

namespace kestu::library {

// The task's own log target: it is the command's work.
inline constexpr std::string_view kCommandsLogTarget = "kestu_app_lib::commands";

struct FolderScanRequest {
    // Receives the scan's progress records; the task sends nothing else. May be null.
    std::shared_ptr<ScanProgressSink> progress;
    // The library database file (the file of the commands' connection).
    std::filesystem::path db_path;
    // The folder exactly as the command received it: the folder text of every record and the
    // name of a library the task creates.
    std::string folder;
    // The same folder as a path: the scan root and the entry of the library's folder list.
    std::filesystem::path folder_path;
    // The artwork cache folder, "artwork_cache" beside the database file.
    std::filesystem::path artwork_dir;
    // The application's scan-cancel flag, shared with every scan. The task clears it once the
    // owning library is chosen, before the scan; a request made after that stops the scan and the
    // artwork pass early, and the clean-up still runs.
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    // The search index the refresh after the task brings up to date: a first scan fills it
    // beside its writes (IndexFill). May be null.
    std::shared_ptr<SearchIndex> search_index;
};

// Opens its own database (its error text is the only error answered; nothing else runs then),
// files the folder under the library that lists it (else the library named by the folder text,
// which gains it as one more folder, else a new one; library 1 when that fails), scans it, gives
// albums local artwork, removes the library's tracks whose files are gone, the albums and artists
// left without tracks and their cached images, merges duplicate albums, and answers the scan's
// final record (complete, without a current file) with whether anything was changed.
struct FolderScanOutcome {
    FolderScanProgress progress;
    // False when the task left the library's tracks, albums, artists and libraries as they were
    // (an unchanged rescan): what is derived from them then stands as it is.
    bool library_changed = true;
    // What the task wrote, when that is known and small; none means it may be anything.
    std::optional<LibraryChanges> changes;
    // The scan's own connection, still open: it holds in its cache what the scan wrote, so the
    // refresh after the scan reads the library on it.
    std::shared_ptr<Database> connection;
    // Ready once the log the scan wrote is folded back into the database file (on a connection
    // of its own, beside the rest); dropping the last copy waits for that.
    std::shared_future<void> log_folded;
    // The index's fill that a first scan made beside its writes, for the refresh to complete.
    std::shared_ptr<IndexFill> index_fill;
};

std::expected<FolderScanOutcome, std::string> scan_folder_task(FolderScanRequest request);

// The rows the connection has inserted, updated or deleted since it was opened.
std::int64_t total_changes(Database& db);

// Stores a cache's text under `key` unless the stored text is the same already; answers whether
// the text differs from what was stored (then the in-memory copy must follow). A failed read
// counts as different; a failed write is logged (and noted in `failures`, when given).
bool store_cache_text(Database& db, std::string_view key, const std::string& text,
                      std::string_view log_target, RefreshFailures* failures = nullptr);

}  // namespace kestu::library
