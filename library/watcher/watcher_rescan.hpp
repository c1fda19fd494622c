#pragma once

// The blocking work of one automatic rescan: remove the tracks of vanished paths, rescan the
// folder incrementally, give new albums local artwork, remove the tracks whose files the scan no
// longer found under the folder, then clear orphan rows and artwork and merge duplicate albums.
// Runs on a blocking worker thread with a database connection of its own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "library/database/database.hpp"
#include "library/scanner/library_changes.hpp"
#include "library/scanner/scan_progress.hpp"

namespace kestu::library {

struct WatcherScanRequest {
    std::filesystem::path db_path;
    std::string folder;  // the folder as text: progress records and the outcome carry it
    std::filesystem::path folder_path;
    std::filesystem::path artwork_dir;
    std::int64_t library_id = kDefaultLibraryId;
    std::vector<std::filesystem::path> stale_paths;
    // False: only the stale paths are removed and the clean-up runs; nothing is scanned.
    bool folder_exists = false;
    // The automatic rescans' own flag: cleared when the task starts, read by the scan.
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    // Receives the scan's progress records; may be null.
    std::shared_ptr<ScanProgressSink> progress;
};

struct WatcherScanOutcome {
    std::uint64_t files_added = 0;
    std::uint64_t files_failed = 0;
    std::string folder;
    // False when the rescan left the library's rows as they were: what is derived from them
    // then stands.
    bool library_changed = true;
    // What the rescan wrote, when that is known and small; none means it may be anything.
    std::optional<LibraryChanges> changes;
    // Why the rescan left tracks that it could not find (a folder empty or not mounted), for
    // the closing progress record; none when it removed what it did not find.
    std::optional<std::string> notice;

    bool operator==(const WatcherScanOutcome&) const = default;
};

// Answers the counts of the scan (0 and 0 when none ran) with the request's folder text, or the
// text of the error when the database cannot be opened.
std::expected<WatcherScanOutcome, std::string> watcher_scan_task(const WatcherScanRequest& request);

}  // namespace kestu::library
