// The scan commands: scan a folder, scan single files, cancel the running scan.
#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "base/log.hpp"
#include "library/file_scan.hpp"
#include "library/scan_task.hpp"

namespace kestu::app::commands {

namespace fs = std::filesystem;

namespace {

class EventProgressSink final : public library::ScanProgressSink {
  public:
    void scan_progress(const library::FolderScanProgress& progress) override {
        emit_event("scan-progress", library::serialize_scan_progress(progress));
    }
};

fs::path artwork_dir_for(const fs::path& db_path) {
    return db_path.has_parent_path() ? db_path.parent_path() / "artwork_cache"
                                     : fs::path("artwork_cache");
}

std::string folder_tree_text(const std::vector<library::FolderNode>& tree) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const auto& node : tree)
        array.push_back(library::to_json(node));
    return json::to_text(array);
}

// Everything derived from the library contents, after a user's scan.
void refresh_after_scan(AppState& state) {
    std::vector<library::Track> tracks;
    std::vector<library::Album> albums;
    std::vector<library::Artist> artists;
    {
        auto db = state.db.lock();
        tracks = db->get_tracks(std::nullopt).value_or(std::vector<library::Track>{});
        albums = db->get_albums().value_or(std::vector<library::Album>{});
        artists = db->get_artists().value_or(std::vector<library::Artist>{});
    }
    if (state.search_index) {
        if (auto rebuilt = state.search_index->rebuild(tracks, albums, artists); !rebuilt)
            KLOG_WARN(kLogTarget, "Failed to rebuild search index: {}", rebuilt.error().text());
    }
    {
        auto db = state.db.lock();
        if (auto refreshed = db->refresh_all_smart_playlists(); !refreshed) {
            KLOG_WARN(kLogTarget, "Failed to refresh smart playlists: {}",
                      refreshed.error().text());
        } else if (*refreshed != 0) {
            KLOG_INFO(kLogTarget, "Refreshed {} smart playlists", *refreshed);
        }
    }
    std::vector<library::FolderNode> tree;
    {
        auto db = state.db.lock();
        tree = db->get_folder_tree().value_or(std::vector<library::FolderNode>{});
    }
    const std::string tree_text = folder_tree_text(tree);
    {
        auto db = state.db.lock();
        if (auto saved = db->set_setting("folder_tree_cache", tree_text); !saved)
            KLOG_WARN(kLogTarget, "Failed to save folder tree cache: {}", saved.error().text());
    }
    state.folder_tree_cache.replace(tree);
    {
        // The album and artist caches, rebuilt from the new contents.
        auto db = state.db.lock();
        if (auto rebuilt = db->get_albums())
            state.album_cache.replace(std::move(*rebuilt));
        if (auto rebuilt = db->get_artists())
            state.artist_cache.replace(std::move(*rebuilt));
    }
    emit_event("folder-cache-updated", tree_text);
    KLOG_DEBUG(kLogTarget, "Rebuilt folder tree cache after scan");
}

std::optional<fs::path> database_path(AppState& state) {
    auto db = state.db.lock();
    return db->path();
}

base::asio::awaitable<Result> library_scan_folder(std::shared_ptr<AppState> state, Args args) {
    auto path = args.required<std::string>("path");
    if (!path)
        co_return std::unexpected(path.error());
    std::error_code missing;
    const auto status = fs::status(*path, missing);
    if (path->empty() || missing || !fs::exists(status))
        co_return std::unexpected(
            to_command_error(fmt::format("Folder does not exist: {}", *path)));
    const auto db_path = database_path(*state);
    if (!db_path)
        co_return std::unexpected(to_command_error("Cannot scan with in-memory database"));

    library::FolderScanRequest request;
    request.progress = std::make_shared<EventProgressSink>();
    request.db_path = *db_path;
    request.folder = *path;
    request.folder_path = fs::path(*path);
    request.artwork_dir = artwork_dir_for(*db_path);
    request.cancel_flag = state->scan_cancel;
    std::expected<library::FolderScanProgress, std::string> scanned;
    try {
        auto job = [request = std::move(request)]() mutable {
            return library::scan_folder_task(std::move(request));
        };
        scanned = co_await base::Runtime::shared().run_blocking(std::move(job));
    } catch (const std::exception& error) {
        co_return std::unexpected(
            to_command_error(fmt::format("Scan task failed: {}", error.what())));
    }
    if (!scanned)
        co_return std::unexpected(to_command_error(std::move(scanned.error())));

    refresh_after_scan(*state);
    emit_event("scan-progress", library::serialize_scan_progress(*scanned));
    {
        auto watcher = state->watcher.lock();
        if (*watcher) {
            if (auto watched = (*watcher)->watch_folder(fs::path(*path)); !watched)
                KLOG_WARN(kLogTarget, "Failed to add file watcher for {}: {}", *path,
                          watched.error().text());
        }
    }
    co_return library::to_json(*scanned);
}

base::asio::awaitable<Result> library_scan_files(std::shared_ptr<AppState> state, Args args) {
    auto paths = args.required<std::vector<std::string>>("paths");
    if (!paths)
        co_return std::unexpected(paths.error());
    const auto db_path = database_path(*state);
    if (!db_path)
        co_return std::unexpected(to_command_error("Cannot scan with in-memory database"));
    std::vector<fs::path> files(paths->begin(), paths->end());
    std::expected<library::FolderScanProgress, std::string> scanned;
    try {
        auto job = [db_path = *db_path, files = std::move(files), cancel = state->scan_cancel] {
            return library::scan_files_task(std::make_shared<EventProgressSink>(), db_path, files,
                                            cancel);
        };
        scanned = co_await base::Runtime::shared().run_blocking(std::move(job));
    } catch (const std::exception& error) {
        co_return std::unexpected(
            to_command_error(fmt::format("Scan task failed: {}", error.what())));
    }
    if (!scanned)
        co_return std::unexpected(to_command_error(std::move(scanned.error())));
    refresh_after_scan(*state);
    emit_event("scan-progress", library::serialize_scan_progress(*scanned));
    co_return library::to_json(*scanned);
}

Result library_cancel_scan(AppState& state, const Args&) {
    state.scan_cancel->store(true);
    return true;
}

}  // namespace

void register_scan_commands(Registry& registry) {
    registry.task("library_scan_folder", library_scan_folder);
    registry.task("library_scan_files", library_scan_files);
    registry.at_once("library_cancel_scan", library_cancel_scan);
}

}  // namespace kestu::app::commands
