/*
 * Runs the automatic rescans one at a time. enqueue adds folders and vanished paths to a queue
 * and, when no run is active, starts a coroutine that takes work until the queue is empty. For
 * each piece of work it finds the library, runs the scan task as a blocking job, then has the
 * host's search index, smart playlists and caches refreshed and announces the result. mutex_
 * guards the queue, the active mark, the cancel count and the kept notices, and it is not held
 * while a scan runs.
 */
#include "library/watcher/file_watcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "library/scanner/post_scan.hpp"
#include "library/scanner/scan_progress.hpp"
#include "library/scanner/scan_task.hpp"
#include "library/search/search_index.hpp"

namespace kestu::library {

namespace fs = std::filesystem;

// ---- Automatic rescans ----

namespace {

// Passes a running scan's progress on as the same "scan-progress" event that auto_scan_folder
// sends at the end. It shares ownership of the host, so the host lives as long as a scan holds
// this sink.
class HostProgressSink final : public ScanProgressSink {
  public:
    explicit HostProgressSink(std::shared_ptr<WatcherHost> host) : host_(std::move(host)) {}
    void scan_progress(const FolderScanProgress& progress) override {
        host_->emit("scan-progress", serialize_scan_progress(progress));
    }

  private:
    std::shared_ptr<WatcherHost> host_;
};

}  // namespace

AutoRescanner::AutoRescanner(base::Runtime& runtime, std::shared_ptr<WatcherHost> host,
                             WatcherScanTask scan_task)
    : runtime_(runtime), host_(std::move(host)), scan_task_(std::move(scan_task)) {}

AutoRescanner::AutoRescanner(base::Runtime& runtime, std::shared_ptr<WatcherHost> host)
    : AutoRescanner(runtime, std::move(host), &watcher_scan_task) {}

// An empty queue alone is not idle: take_work_locked removes the work before its scan runs, and
// scan_active_ covers that time.
bool AutoRescanner::idle() const {
    std::lock_guard lock(mutex_);
    return !scan_active_ && pending_folders_.empty() && pending_stale_paths_.empty();
}

std::vector<fs::path> AutoRescanner::pending_folders() const {
    std::lock_guard lock(mutex_);
    return pending_folders_.folders();
}

// The caller holds mutex_. Folders go out one by one, but all stale paths leave with the first
// work: folders A and B with stale x and y give {A, [x, y]}, then {B, []}. The cancel count goes
// along so that a cancel made after this point can be noticed.
std::optional<AutoRescanner::Work> AutoRescanner::take_work_locked() {
    if (auto folder = pending_folders_.take_first()) {
        return Work{std::move(*folder), std::exchange(pending_stale_paths_, {}), cancels_};
    }
    if (!pending_stale_paths_.empty()) {
        // An empty folder marks work that only removes stale paths; auto_scan_folder then looks
        // for no library.
        return Work{fs::path(), std::exchange(pending_stale_paths_, {}), cancels_};
    }
    return std::nullopt;
}

// Reaches work in all three stages: the flag is shared with the running scan, the raised count
// stops work that was taken but has not begun, and the queue is emptied. scan_active_ stays as it
// is, since the running coroutine clears it once it finds no more work.
void AutoRescanner::cancel() {
    std::lock_guard lock(mutex_);
    ++cancels_;
    cancel_flag_->store(true);
    if (!pending_folders_.empty() || !pending_stale_paths_.empty()) {
        // The stale paths count as one rescan, as they are taken together: 3 folders and 5 stale
        // paths are logged as 4.
        KLOG_INFO(kFileWatcherLogTarget, "Dropped {} queued automatic rescans",
                  pending_folders_.folders().size() + (pending_stale_paths_.empty() ? 0 : 1));
    }
    pending_folders_ = PendingFolders();
    pending_stale_paths_.clear();
}

// Keeps the latest notice of each folder. A later scan without a notice removes the old one, so a
// window that opens late is not shown an outdated one.
void AutoRescanner::remember_notice(const std::string& folder,
                                    const std::optional<std::string>& notice) {
    std::lock_guard lock(mutex_);
    if (notice) {
        notices_.insert_or_assign(folder, *notice);
    } else {
        notices_.erase(folder);
    }
}

std::vector<std::pair<std::string, std::string>> AutoRescanner::kept_folder_notices() const {
    std::lock_guard lock(mutex_);
    return {notices_.begin(), notices_.end()};
}

std::uint64_t AutoRescanner::cancel_count() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

// Queuing and the look at scan_active_ happen under one lock, the same one under which the
// coroutine finds the queue empty and clears the mark. New work is therefore either seen by the
// running coroutine or starts a new one, and is never left waiting between the two.
void AutoRescanner::enqueue(std::vector<fs::path> folders, std::vector<fs::path> stale_paths) {
    if (folders.empty() && stale_paths.empty()) {
        return;
    }
    std::optional<Work> work;
    {
        std::lock_guard lock(mutex_);
        for (fs::path& folder : folders) {
            if (scan_active_) {
                KLOG_DEBUG(kFileWatcherLogTarget, "Watcher scan already active, queuing: {}",
                           path_text(folder));
            }
            pending_folders_.insert(std::move(folder));
        }
        for (fs::path& stale : stale_paths) {
            pending_stale_paths_.push_back(std::move(stale));
        }
        if (scan_active_) {
            return;
        }
        work = take_work_locked();
        scan_active_ = work.has_value();
    }
    if (work) {
        // Spawned after the lock is released, as the coroutine takes it too. shared_from_this
        // keeps the rescanner alive for the whole run, so it must be owned by a shared_ptr.
        runtime_.spawn(run_pending_watcher_scans(shared_from_this(), std::move(*work)));
    }
}

base::asio::awaitable<void> AutoRescanner::run_pending_watcher_scans(
    std::shared_ptr<AutoRescanner> self, Work first) {
    Work work = std::move(first);
    for (;;) {
        // A failed scan is only logged. An exception leaving the loop would keep scan_active_ set,
        // and later work would be queued without ever being run.
        try {
            auto scan = self->auto_scan_folder(std::move(work.folder), std::move(work.stale_paths),
                                               work.asked_at);
            auto result = co_await std::move(scan);
            if (!result) {
                KLOG_WARN(kFileWatcherLogTarget, "Auto-scan failed: {}", result.error());
            }
        } catch (const std::exception& error) {
            KLOG_WARN(kFileWatcherLogTarget, "Auto-scan failed: {}", error.what());
        }
        // Taken after the co_await and released before the next one, so the coroutine does not
        // suspend while holding it.
        std::lock_guard lock(self->mutex_);
        auto next = self->take_work_locked();
        if (!next) {
            self->scan_active_ = false;
            co_return;
        }
        KLOG_INFO(kFileWatcherLogTarget, "Running pending watcher scan: {}", path_text(next->folder));
        work = std::move(*next);
    }
}

// An error returned here ends up in the log of run_pending_watcher_scans; work with nothing left
// to do counts as success. Without asked_at the check for an earlier cancel is skipped.
base::asio::awaitable<std::expected<void, std::string>> AutoRescanner::auto_scan_folder(
    fs::path folder, std::vector<fs::path> stale_paths, std::optional<std::uint64_t> asked_at) {
    // Asked twice, here and again when the request is built, because the folder can vanish in
    // between.
    const auto folder_found = [&folder] { return !folder.empty() && metadata_readable(folder); };
    bool folder_exists = folder_found();
    if (!folder_exists && stale_paths.empty()) {
        KLOG_DEBUG(kFileWatcherLogTarget, "Path no longer exists, skipping scan: {}",
                   path_text(folder));
        co_return std::expected<void, std::string>{};
    }

    std::optional<fs::path> db_path;
    std::optional<std::int64_t> library_id;
    host_->with_database([&](Database& db) {
        db_path = db.path();
        if (folder.empty()) {
            return;
        }
        auto libraries = db.get_libraries();
        if (!libraries) {
            return;
        }
        for (const Library& library : *libraries) {
            for (const fs::path& root : library.paths) {
                // The first library with a root that holds the folder wins, in the order the
                // database lists them.
                if (path_inside(folder, root)) {
                    library_id = library.id;
                    return;
                }
            }
        }
    });
    if (library_id) {
        KLOG_DEBUG(kFileWatcherLogTarget, "Found parent library ID {} for path {}", *library_id,
                   path_text(folder));
    } else if (!folder.empty()) {
        // A folder of no library (its library was removed, for one) is not scanned into the
        // default library: only the tracks of vanished paths go.
        KLOG_DEBUG(kFileWatcherLogTarget, "No library holds {}, only stale paths are removed",
                   path_text(folder));
        if (stale_paths.empty()) {
            co_return std::expected<void, std::string>{};
        }
    }
    if (!db_path) {
        co_return std::unexpected(std::string("Cannot scan with in-memory database"));
    }

    WatcherScanRequest request;
    request.db_path = *db_path;
    request.folder = path_text(folder);
    request.folder_path = folder;
    request.artwork_dir = artwork_cache_folder(*db_path);
    request.library_id = library_id.value_or(kDefaultLibraryId);
    request.stale_paths = std::move(stale_paths);
    // False for a folder of no library even when it is on disk, so the default id above does not
    // come with a folder to scan.
    request.folder_exists = library_id.has_value() && folder_found();
    request.cancel_flag = cancel_flag_;
    request.progress = std::make_shared<HostProgressSink>(host_);

    {
        // The flag is cleared here, under the queue's lock, and not by the task: a cancel made
        // between the rescan's start and the task's would otherwise be lost.
        std::lock_guard lock(mutex_);
        // Work taken while the count was 4 is dropped here if a cancel has since made it 5.
        if (asked_at && *asked_at != cancels_) {
            KLOG_INFO(kFileWatcherLogTarget, "Automatic rescan of {} cancelled before it began",
                      path_text(folder));
            co_return std::expected<void, std::string>{};
        }
        cancel_flag_->store(false);
    }
    std::expected<WatcherScanOutcome, std::string> outcome;
    try {
        // The job owns its copy of the task and the request, so it refers to none of the
        // coroutine's locals.
        auto job = [task = scan_task_, request = std::move(request)] { return task(request); };
        outcome = co_await runtime_.run_blocking(std::move(job));
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Scan task failed: {}", error.what()));
    } catch (...) {
        co_return std::unexpected(std::string("Scan task failed: unknown failure"));
    }
    KESTU_CO_TRY(outcome);
    KLOG_INFO(kFileWatcherLogTarget, "Auto-scan complete for {}: {} added, {} failed",
              outcome->folder, outcome->files_added, outcome->files_failed);

    // A failed refresh does not fail the rescan: its text goes out as the error of the final
    // progress event.
    std::optional<std::string> failure =
        refresh_after_scan(outcome->library_changed, outcome->changes);

    FolderScanProgress progress;
    progress.folder = outcome->folder;
    progress.files_added = outcome->files_added;
    progress.files_failed = outcome->files_failed;
    progress.is_complete = true;
    progress.error = std::move(failure);
    progress.notice = outcome->notice;
    // Kept for a window that was not listening yet: the start-up scan runs before the page has
    // loaded.
    remember_notice(outcome->folder, outcome->notice);
    host_->emit("scan-progress", serialize_scan_progress(progress));
    co_return std::expected<void, std::string>{};
}

// Each step calls with_database on its own, so others can use the database in between. A failing
// step adds its text to failures and the later steps still run.
std::optional<std::string> AutoRescanner::refresh_after_scan(
    bool library_changed, const std::optional<LibraryChanges>& recorded) {
    RefreshFailures failures;
    const auto index = host_->search_index();
    // Read before the index is brought up to date, which clears its mark.
    const std::optional<LibraryChanges>& changes = trusted_changes(index.get(), recorded);
    if (library_changed) {
        if (index) {
            // Gets a way to reach the database, not an open one, so this must stay outside any
            // with_database call.
            update_search_index(
                [this](const std::function<void(Database&)>& work) { host_->with_database(work); },
                *index, changes, kFileWatcherLogTarget, &failures);
        }
    }

    host_->with_database([&](Database& db) {
        if (auto refreshed = db.refresh_all_smart_playlists(); !refreshed) {
            std::string failure =
                fmt::format("Failed to refresh smart playlists: {}", refreshed.error().text());
            KLOG_WARN(kFileWatcherLogTarget, "{}", failure);
            failures.add(std::move(failure));
        }
    });

    // Without a change that can reach them the stored caches stand.
    const CacheChanges may_change = caches_may_change(library_changed, changes);
    // True from the start when the tree cannot have changed, so "folder-cache-updated" is sent in
    // that case too.
    bool tree_stored = !may_change.folder_tree;
    if (may_change.folder_tree) {
        host_->with_database([&](Database& db) {
            auto tree = db.get_folder_tree();
            if (!tree) {
                std::string failure =
                    fmt::format("Failed to rebuild folder cache: {}", tree.error().text());
                KLOG_WARN(kFileWatcherLogTarget, "{}", failure);
                failures.add(std::move(failure));
                // Leaves tree_stored false, so listeners are not told of a tree that could not be
                // read.
                return;
            }
            // Stored as well, so the next start shows the tree as it is now.
            if (store_cache_text(db, "folder_tree_cache", to_json_text(*tree),
                                 kFileWatcherLogTarget, &failures)) {
                host_->store_folder_tree(std::move(*tree));
            }
            tree_stored = true;
        });
    }
    // Sent once the database is released: a listener may well read it.
    if (tree_stored) {
        host_->emit("folder-cache-updated", "null");
    }
    if (!may_change.albums && !may_change.artists) {
        return failures.text();
    }

    host_->with_database([&](Database& db) {
        AlbumArtistCaches changed = rebuild_album_artist_caches(
            db, kFileWatcherLogTarget, may_change.albums, may_change.artists, &failures);
        if (changed.albums) {
            host_->store_album_cache(std::move(*changed.albums));
        }
        if (changed.artists) {
            host_->store_artist_cache(std::move(*changed.artists));
        }
    });
    return failures.text();
}

}  // namespace kestu::library
