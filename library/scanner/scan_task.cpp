#include "library/scanner/scan_task.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <utility>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "library/database/database.hpp"
#include "library/scanner/scanner.hpp"

namespace kestu::library {

namespace {

constexpr std::string_view kScanCheckpointPragma = "PRAGMA wal_autocheckpoint = 10000";

// The libraries without the time they were last scanned, which every scan sets.
std::optional<std::vector<Library>> libraries_as_filed(Database& db) {
    auto libraries = db.get_libraries();
    if (!libraries) {
        return std::nullopt;
    }
    for (Library& library : *libraries) {
        library.updated_at = 0;
    }
    return std::move(*libraries);
}

// Rows a scan writes before its log is folded back beside the rest of the task: below that the
// log stays under the usual bound, and no commit would fold it.
constexpr std::int64_t kFoldLogAfterRows = 1000;

// A scan's connection folds its log back only at a bound of its own, leaving the rest to the next
// commit past the usual bound: the refresh's first one, which then waits for the disk. A passive
// fold on a connection of its own waits for no one and runs beside the artwork pass, the clean-up
// and the refresh instead; a commit meanwhile finds the fold taken and leaves it.
std::shared_future<void> fold_log_back(const std::filesystem::path& db_path) {
    return std::async(std::launch::async, [db_path] {
        auto connection = base::sqlite::Connection::open(db_path);
        if (!connection) {
            KLOG_DEBUG(kCommandsLogTarget, "The scan's log is folded back later: {}",
                       connection.error().text());
            return;
        }
        if (auto folded = connection->execute_batch("PRAGMA wal_checkpoint(PASSIVE)"); !folded) {
            KLOG_DEBUG(kCommandsLogTarget, "The scan's log is folded back later: {}",
                       folded.error().text());
        }
    });
}

}  // namespace

std::int64_t total_changes(Database& db) {
    return detail::connection_of(db).total_changes();
}

bool store_cache_text(Database& db, std::string_view key, const std::string& text,
                      std::string_view log_target, RefreshFailures* failures) {
    if (auto stored = db.get_setting(key); stored && *stored && **stored == text) {
        return false;
    }
    if (auto saved = db.set_setting(key, text); !saved) {
        std::string failure = fmt::format("Failed to save {}: {}", key, saved.error().text());
        KLOG_WARN(log_target, "{}", failure);
        if (failures != nullptr) {
            failures->add(std::move(failure));
        }
    }
    return true;
}

std::expected<FolderScanOutcome, std::string> scan_folder_task(FolderScanRequest request) {
    auto opened = Database::open(request.db_path);
    if (!opened) {
        return std::unexpected(opened.error().text());
    }
    auto db = std::make_shared<Database>(std::move(*opened));
    // Each chunk's commit rewrites the same index pages into the log; folding the log back every
    // 1,000 pages copied most of them again and again, with two syncs each time. A scan's
    // connection folds it back at a bound of its own; the next commit past the usual bound, on
    // any connection, folds back what the scan left.
    if (auto bounded = db->execute_sql(kScanCheckpointPragma); !bounded) {
        KLOG_DEBUG(kCommandsLogTarget, "Scan connection keeps the usual checkpoints: {}",
                   bounded.error().text());
    }
    const auto libraries_before = libraries_as_filed(*db);
    // A folder that cannot be filed is not scanned: its tracks would land in another library.
    auto filed = db->get_or_create_library_for_folder(request.folder, request.folder_path);
    if (!filed) {
        return std::unexpected(
            fmt::format("Failed to file the folder under a library: {}", filed.error().text()));
    }
    const std::int64_t library_id = *filed;
    // Every row written from here on is a change of the library's contents.
    const std::int64_t changes_before = total_changes(*db);
    ChangeRecorder recorder(*db);
    const bool library_filed_anew =
        !libraries_before || libraries_before != libraries_as_filed(*db);

    if (request.cancel_flag) {
        request.cancel_flag->store(false);
    }
    const Scanner scanner{.db = db,
                          .cancel_flag = request.cancel_flag,
                          .library_id = library_id,
                          .list_audio_files = false,
                          .search_index = std::move(request.search_index)};

    ScanResult scan = parallel_scan(scanner, request.folder_path,
                                    report_scan_progress(request.folder, request.progress));
    std::shared_future<void> log_folded;
    if (total_changes(*db) - changes_before >= kFoldLogAfterRows) {
        log_folded = fold_log_back(request.db_path);
    }
    scan_album_artwork(scanner, request.artwork_dir);

    std::vector<KeptFolder> kept;
    if (const auto removed = remove_missing_tracks(*db, library_id, &scan, &kept); removed > 0) {
        KLOG_INFO(kCommandsLogTarget, "Removed {} missing tracks", removed);
    }
    std::optional<std::string> unreachable = kept_folders_notice(*db, library_id, kept);
    remember_mount_points(*db, library_id);
    if (auto orphans = recorder.delete_orphans(); !orphans) {
        KLOG_WARN(kCommandsLogTarget, "Failed to cleanup orphans: {}", orphans.error().text());
    }
    if (const auto removed = remove_orphan_artwork(*db, request.artwork_dir); removed > 0) {
        KLOG_INFO(kCommandsLogTarget, "Removed {} orphaned artwork files", removed);
    }
    if (auto merged = recorder.consolidate_albums(); merged && *merged > 0) {
        KLOG_INFO(kCommandsLogTarget, "Consolidated {} duplicate albums", *merged);
    }

    FolderScanOutcome outcome{
        .progress = make_folder_scan_progress(std::move(request.folder), scan.progress),
        .library_changed = library_filed_anew || total_changes(*db) != changes_before,
        .changes = recorder.collect(),
        .connection = db,
        .log_folded = std::move(log_folded),
        .index_fill = std::move(scan.index_fill)};
    outcome.progress.notice = std::move(unreachable);
    // A folder filed anew is a new root of the folder tree.
    if (library_filed_anew && outcome.changes) {
        outcome.changes->folder_tree = true;
    }
    return outcome;
}

}  // namespace kestu::library
