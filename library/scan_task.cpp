/*
 * Runs one whole folder scan on the calling thread: tracks are read first, album images are looked
 * up next, and the clean-up follows. All steps share one database connection, which the Scanner
 * holds together with the library id and the cancel flag. A database that cannot be opened ends
 * the task with an error text, while a failed clean-up of orphans is only logged.
 */
#include "library/scan_task.hpp"

#include <utility>

#include "base/log.hpp"
#include "library/database.hpp"
#include "library/scanner.hpp"

namespace kestu::library {

std::expected<FolderScanProgress, std::string> scan_folder_task(FolderScanRequest request) {
    auto opened = Database::open(request.db_path);
    if (!opened) {
        return std::unexpected(opened.error().text());
    }
    auto db = std::make_shared<Database>(std::move(*opened));
    const std::int64_t library_id =
        db->get_or_create_library_for_folder(request.folder, request.folder_path);

    if (request.cancel_flag) {
        request.cancel_flag->store(false);
    }
    const Scanner scanner{.db = db, .cancel_flag = request.cancel_flag, .library_id = library_id};

    const ScanResult scan = parallel_scan(scanner, request.folder_path,
                                          report_scan_progress(request.folder, request.progress));
    scan_album_artwork(scanner, request.artwork_dir);

    // Missing tracks go before orphans, because an album or artist may lose its last track here.
    // The artwork removal comes after both, since it keeps each image whose id still has a row.
    if (const auto removed = remove_missing_tracks(*db, library_id); removed > 0) {
        KLOG_INFO(kCommandsLogTarget, "Removed {} missing tracks", removed);
    }
    if (auto orphans = db->delete_orphans(); !orphans) {
        KLOG_WARN(kCommandsLogTarget, "Failed to cleanup orphans: {}", orphans.error().text());
    }
    if (const auto removed = remove_orphan_artwork(*db, request.artwork_dir); removed > 0) {
        KLOG_INFO(kCommandsLogTarget, "Removed {} orphaned artwork files", removed);
    }
    if (auto merged = db->consolidate_albums(); merged && *merged > 0) {
        KLOG_INFO(kCommandsLogTarget, "Consolidated {} duplicate albums", *merged);
    }

    return make_folder_scan_progress(std::move(request.folder), scan.progress);
}

}  // namespace kestu::library
