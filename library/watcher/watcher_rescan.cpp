#include "library/watcher/watcher_rescan.hpp"

#include <utility>

#include "base/log.hpp"
#include "library/watcher/file_watcher.hpp"
#include "library/scanner/scan_task.hpp"
#include "library/scanner/scanner.hpp"

namespace kestu::library {

std::expected<WatcherScanOutcome, std::string> watcher_scan_task(
    const WatcherScanRequest& request) {
    auto opened = Database::open(request.db_path);
    if (!opened) {
        return std::unexpected(opened.error().text());
    }
    auto db = std::make_shared<Database>(std::move(*opened));
    const std::int64_t changes_before = total_changes(*db);
    ChangeRecorder recorder(*db);
    Scanner scanner;
    scanner.db = db;
    scanner.cancel_flag = request.cancel_flag;
    scanner.library_id = request.library_id;

    std::uint64_t stale_removed = 0;
    for (const auto& stale : request.stale_paths) {
        // A mount point that vanished with its drive (as the desktop's automounter removes it)
        // is no deletion by the user.
        if (near_unmounted_point(*db, stale)) {
            KLOG_INFO(kFileWatcherLogTarget,
                      "Keeping the tracks under {}: its drive is not mounted", path_text(stale));
            continue;
        }
        stale_removed += remove_tracks_under_path(*db, stale);
    }
    if (stale_removed > 0) {
        KLOG_INFO(kFileWatcherLogTarget, "Removed {} tracks under stale paths", stale_removed);
    }

    WatcherScanOutcome outcome{.files_added = 0, .files_failed = 0, .folder = request.folder};
    if (request.folder_exists) {
        ScanResult scan = parallel_scan(scanner, request.folder_path,
                                        report_scan_progress(request.folder, request.progress));
        outcome.files_added = scan.progress.files_added;
        outcome.files_failed = scan.progress.files_failed;

        // Only the albums of the folder: a cover that came elsewhere has a rescan of its own.
        scan_album_artwork(scanner, request.artwork_dir, request.folder_path);

        std::vector<KeptFolder> kept;
        const std::uint64_t missing =
            remove_missing_tracks_under(*db, request.library_id, request.folder_path, scan, &kept);
        outcome.notice = kept_folders_notice(*db, request.library_id, kept);
        remember_mount_points(*db, request.library_id);
        if (missing > 0) {
            KLOG_INFO(kFileWatcherLogTarget, "Auto-scan removed {} missing tracks (scoped)",
                      missing);
        }
    }

    // Only the albums and artists that the rescan's writes touched: a one-file change costs what
    // it changed, not a pass over the whole library.
    if (auto orphans = recorder.delete_orphans(); !orphans) {
        KLOG_WARN(kFileWatcherLogTarget, "Failed to cleanup orphans: {}", orphans.error().text());
    }

    const std::uint64_t artwork_removed = remove_orphan_artwork(*db, request.artwork_dir);
    if (artwork_removed > 0) {
        KLOG_INFO(kFileWatcherLogTarget, "Auto-scan removed {} orphaned artwork files",
                  artwork_removed);
    }

    if (auto merged = recorder.consolidate_albums(); merged && *merged > 0) {
        KLOG_INFO(kFileWatcherLogTarget, "Auto-scan consolidated {} duplicate albums", *merged);
    }
    outcome.library_changed = total_changes(*db) != changes_before;
    outcome.changes = recorder.collect();
    return outcome;
}

}  // namespace kestu::library
