// The scan commands: scan a folder, scan single files, cancel the running scan.
#include "app/commands/scan.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>

#include "app/commands/dispatcher.hpp"
#include "app/commands/library.hpp"
#include "app/events.hpp"
#include "app/state.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "library/artwork/cache_folder.hpp"
#include "library/scanner/file_scan.hpp"
#include "library/scanner/post_scan.hpp"
#include "library/scanner/scan_task.hpp"
#include "platform/launch.hpp"

namespace kestu::app::commands {

namespace fs = std::filesystem;

namespace {

class EventProgressSink final : public library::ScanProgressSink {
  public:
    void scan_progress(const library::FolderScanProgress& progress) override {
        emit_event("scan-progress", library::serialize_scan_progress(progress));
    }
};

// Everything derived from the library contents, after a user's scan: the library brings it up to
// date, the application takes over the in-memory copies and tells the front end. Answers what
// could not be brought up to date, if anything.
std::optional<std::string> refresh_after_scan(AppState& state, bool library_changed,
                                              const std::optional<library::LibraryChanges>& changes,
                                              library::Database* scanned_on,
                                              library::IndexFill* fill) {
    const library::WithDatabase with_db = [&](const std::function<void(library::Database&)>& work) {
        auto db = state.db.lock();
        work(*db);
    };
    library::PostScanRefresh refreshed = library::refresh_after_scan(
        with_db, state.search_index.get(), library_changed, changes, scanned_on, fill);
    if (refreshed.folder_tree)
        state.folder_tree_cache.replace(std::move(refreshed.folder_tree));
    take_album_artist_caches(state, std::move(refreshed.caches));
    if (refreshed.folder_tree_text)
        emit_event("folder-cache-updated", *refreshed.folder_tree_text);
    KLOG_DEBUG(kLogTarget, "Rebuilt folder tree cache after scan");
    return std::move(refreshed.failure);
}

std::optional<fs::path> database_path(AppState& state) {
    auto db = state.db.lock();
    return db->path();
}

// Runs a scan job on the blocking pool; once it has succeeded, refreshes everything derived from
// the library contents and reports the scan's final progress, with `beside` (what needs only the
// scan's success, and none of what the refresh touches) run on a thread of its own meanwhile. A
// job that throws or fails fails the command with its text.
template <class Job>
base::asio::awaitable<std::expected<library::FolderScanProgress, Failure>> run_scan(
    AppState& state, Job job, std::function<void()> beside = {}) {
    std::expected<library::FolderScanOutcome, std::string> scanned;
    try {
        scanned = co_await base::Runtime::shared().run_blocking(std::move(job));
    } catch (const std::exception& error) {
        co_return std::unexpected(
            to_command_error(fmt::format("Scan task failed: {}", error.what())));
    }
    if (!scanned)
        co_return std::unexpected(to_command_error(std::move(scanned.error())));
    std::future<void> done_beside;
    if (beside)
        done_beside = std::async(std::launch::async, std::move(beside));
    // The files are stored, but what finds them may not be: the answer and the closing event
    // say so rather than report a plain success.
    library::add_progress_notice(
        scanned->progress,
        refresh_after_scan(state, scanned->library_changed, scanned->changes,
                           scanned->connection.get(), scanned->index_fill.get()));
    scanned->index_fill.reset();
    scanned->connection.reset();
    emit_event("scan-progress", library::serialize_scan_progress(scanned->progress));
    if (done_beside.valid())
        done_beside.get();
    co_return std::move(scanned->progress);
}

base::asio::awaitable<Result> library_scan_folder(std::shared_ptr<AppState> state, Args args) {
    // An empty path is answered as a folder that does not exist (scan_folder), not as a bad
    // argument.
    auto path = args.required<std::string>("path");
    if (!path)
        co_return std::unexpected(path.error());
    if (!path->empty())
        KESTU_CO_TRY(args.normalize_path("path", *path));
    co_return co_await scan_folder(std::move(state), std::move(*path));
}

base::asio::awaitable<Result> library_scan_files(std::shared_ptr<AppState> state, Args args) {
    auto paths = args.required_paths("paths");
    if (!paths)
        co_return std::unexpected(paths.error());
    if (paths->empty())
        co_return std::unexpected(to_command_error("No files provided"));
    const auto db_path = database_path(*state);
    if (!db_path)
        co_return std::unexpected(to_command_error("Cannot scan with in-memory database"));
    std::vector<fs::path> files(paths->begin(), paths->end());
    auto job = [db_path = *db_path, files = std::move(files), cancel = state->scan_cancel]()
        -> std::expected<library::FolderScanOutcome, std::string> {
        std::optional<library::LibraryChanges> changes;
        auto scanned = library::scan_files_task(std::make_shared<EventProgressSink>(), db_path,
                                                files, cancel, &changes);
        KESTU_TRY(scanned);
        return library::FolderScanOutcome{.progress = std::move(*scanned),
                                          .changes = std::move(changes)};
    };
    auto scanned = co_await run_scan(*state, std::move(job));
    KESTU_CO_TRY(scanned);
    co_return library::to_json(*scanned);
}

// The notices of the automatic rescans (the start-up scan's among them) that kept a folder's
// tracks, for a window that was not listening when they ended.
Result library_scan_notices(AppState& state, const Args&) {
    json::OrderedJson notices = json::OrderedJson::array();
    if (std::shared_ptr<library::AutoRescanner> automatic = *state.watcher_queue.lock()) {
        for (auto& [folder, notice] : automatic->kept_folder_notices()) {
            json::OrderedJson entry = json::OrderedJson::object();
            entry["folder"] = std::move(folder);
            entry["notice"] = std::move(notice);
            notices.push_back(std::move(entry));
        }
    }
    return notices;
}

Result library_cancel_scan(AppState& state, const Args&) {
    cancel_every_scan(state);
    KLOG_INFO(kLogTarget, "Library scan cancellation requested");
    return true;
}

Result open_scan_failures(const Args& args, const ScanFailuresOpener& open) {
    using Pair = std::vector<std::string>;
    auto failures = args.required<std::vector<Pair>>("failures");
    KESTU_TRY(failures);
    for (const Pair& pair : *failures) {
        if (pair.size() != 2)
            return std::unexpected(PlainError{fmt::format(
                "invalid args `failures` for command `open_scan_failures`: invalid length {}, "
                "expected a tuple of size 2",
                pair.size())});
    }
    if (failures->empty())
        return false;
    std::string text;
    for (std::size_t i = 0; i < failures->size(); ++i) {
        if (i != 0)
            text += '\n';
        text += fmt::format("{}\n  Error: {}\n", (*failures)[i][0], (*failures)[i][1]);
    }
    auto written = write_scan_failures_report(text);
    if (!written)
        return std::unexpected(
            to_command_error(fmt::format("Failed to write failures file: {}", written.error())));
    if (auto opened = open(*written); !opened)
        return std::unexpected(
            to_command_error(fmt::format("Failed to open failures file: {}", opened.error())));
    return true;
}

}  // namespace

base::asio::awaitable<Result> scan_folder(std::shared_ptr<AppState> state, std::string path) {
    std::error_code missing;
    const auto status = fs::status(path, missing);
    if (path.empty() || missing || !fs::exists(status))
        co_return std::unexpected(
            to_command_error(fmt::format("Folder does not exist: {}", path)));
    const auto db_path = database_path(*state);
    if (!db_path)
        co_return std::unexpected(to_command_error("Cannot scan with in-memory database"));

    library::FolderScanRequest request;
    request.progress = std::make_shared<EventProgressSink>();
    request.db_path = *db_path;
    request.folder = path;
    request.folder_path = fs::path(path);
    request.artwork_dir = library::artwork_cache_folder(*db_path);
    request.cancel_flag = state->scan_cancel;
    request.search_index = state->search_index;
    auto job = [state, request = std::move(request)]() mutable {
        auto scanned = library::scan_folder_task(std::move(request));
        // Before the closing record goes out: a window reloading on it reads this folder's
        // notice as this scan left it.
        if (scanned) {
            if (std::shared_ptr<library::AutoRescanner> automatic = *state->watcher_queue.lock())
                automatic->remember_notice(scanned->progress.folder, scanned->progress.notice);
        }
        return scanned;
    };
    // The watch is added while the refresh runs: it reads the folder's tree of folders, which the
    // refresh never touches, and takes the watcher's lock alone.
    std::function<void()> watch = [state, path] {
        auto watcher = state->watcher.lock();
        if (*watcher) {
            if (auto watched = (*watcher)->watch_folder(fs::path(path)); !watched)
                KLOG_WARN(kLogTarget, "Failed to add file watcher for {}: {}", path,
                          watched.error().text());
        }
    };
    auto scanned = co_await run_scan(*state, std::move(job), std::move(watch));
    KESTU_CO_TRY(scanned);
    co_return library::to_json(*scanned);
}

void register_scan_commands(Registry& registry) {
    registry.task("library_scan_folder", library_scan_folder);
    registry.task("library_scan_files", library_scan_files);
    registry.at_once("library_cancel_scan", library_cancel_scan);
    registry.at_once("library_scan_notices", library_scan_notices);
    register_open_scan_failures(registry, platform::open_with_default_application);
}

void register_open_scan_failures(Registry& registry, ScanFailuresOpener open) {
    registry.stateless("open_scan_failures", [open = std::move(open)](const Args& args) {
        return open_scan_failures(args, open);
    });
}

// A fresh file of its own in the temporary folder, made by mkstemps (0600), so no file or link
// that someone else placed under a fixed name is written through; the name keeps the fixed stem
// for the user to recognise it.
std::expected<fs::path, std::string> write_scan_failures_report(std::string_view text) {
    const char* tmpdir = std::getenv("TMPDIR");
    const fs::path folder = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : "/tmp";
    std::string name = (folder / "kestu_scan_failures-XXXXXX.txt").string();
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    if (auto written = base::write_all(fd, text); !written) {
        const std::string error = std::strerror(written.error().os_error);
        ::close(fd);
        ::unlink(name.c_str());
        return std::unexpected(error);
    }
    if (::close(fd) != 0) {
        const std::string error = std::strerror(errno);
        ::unlink(name.c_str());
        return std::unexpected(error);
    }
    return fs::path(name);
}

}  // namespace kestu::app::commands
