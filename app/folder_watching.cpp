#include "app/folder_watching.hpp"

#include <malloc.h>

#include <thread>
#include <utility>

#include "app/page_cache.hpp"
#include "app/remote.hpp"
#include "base/log.hpp"
#include "library/scanner/scanner.hpp"

namespace kestu::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = kAppLogTarget;

class AppWatcherHost final : public library::WatcherHost {
  public:
    AppWatcherHost(std::weak_ptr<AppState> state, EventSink emit)
        : state_(std::move(state)), emit_(std::move(emit)) {}

    void with_database(const std::function<void(library::Database&)>& work) override {
        if (auto state = state_.lock()) {
            auto db = state->db.lock();
            work(*db);
        }
    }
    std::shared_ptr<library::SearchIndex> search_index() override {
        auto state = state_.lock();
        return state ? state->search_index : nullptr;
    }
    void emit(std::string_view event, std::string payload) override {
        if (emit_)
            emit_(event, std::move(payload));
    }
    void store_folder_tree(std::vector<library::FolderNode> tree) override {
        if (auto state = state_.lock()) {
            state->folder_tree_cache.replace(std::move(tree));
            push_remote_caches(*state);
        }
    }
    void store_album_cache(std::vector<library::Album> albums) override {
        if (auto state = state_.lock()) {
            state->album_cache.replace(std::move(albums));
            push_remote_caches(*state);
        }
    }
    void store_artist_cache(std::vector<library::Artist> artists) override {
        if (auto state = state_.lock()) {
            state->artist_cache.replace(std::move(artists));
            push_remote_caches(*state);
        }
    }

  private:
    std::weak_ptr<AppState> state_;
    EventSink emit_;
};

std::vector<library::Library> read_libraries(AppState& state) {
    auto db = state.db.lock();
    return db->get_libraries().value_or(std::vector<library::Library>{});
}

}  // namespace

std::shared_ptr<library::WatcherHost> make_watcher_host(std::shared_ptr<AppState> state,
                                                        EventSink emit) {
    return std::make_shared<AppWatcherHost>(state, std::move(emit));
}

WatchedLibraries watch_library_folders(std::span<const library::Library> libraries,
                                       const library::InotifyWatcher::Options& options) {
    WatchedLibraries out;
    if (libraries.empty())
        return out;
    auto [sink, messages] = base::make_unbounded_channel<library::WatcherMessage>();
    auto watcher = library::FolderWatcher::create(std::move(sink), options);
    if (!watcher) {
        KLOG_WARN(kTarget, "Failed to start file system watcher: {}", watcher.error().text());
        return out;
    }
    library::start_watching_libraries(*watcher, libraries);
    out.watcher = std::move(*watcher);
    out.messages = std::move(messages);
    out.libraries = libraries.size();
    return out;
}

void run_folder_watcher(AppState& state, WatchedLibraries watched,
                        std::shared_ptr<library::AutoRescanner> rescanner) {
    if (!watched.watcher || !watched.messages)
        return;
    std::shared_ptr<const library::WatchedPaths> paths = watched.watcher->watched_paths();
    // Never joined: it ends when the watcher closes the channel, or with the process.
    std::thread loop([messages = std::move(*watched.messages), paths = std::move(paths),
                      rescanner = std::move(rescanner)]() mutable {
        library::watcher_event_loop(std::move(messages), std::move(paths), std::move(rescanner));
    });
    loop.detach();
    state.watcher.replace(std::move(*watched.watcher));
    KLOG_INFO(kTarget, "File system watcher started for {} library folder(s)", watched.libraries);
}

void start_folder_watcher(AppState& state, std::shared_ptr<library::AutoRescanner> rescanner,
                          const library::InotifyWatcher::Options& options) {
    run_folder_watcher(state, watch_library_folders(read_libraries(state), options),
                       std::move(rescanner));
}

void start_startup_scan(const std::shared_ptr<AppState>& state,
                        std::shared_ptr<library::AutoRescanner> rescanner, base::Runtime& runtime) {
    std::vector<fs::path> folders;
    for (const library::Library& library : read_libraries(*state)) {
        for (const fs::path& folder : library.paths) {
            std::error_code error;
            (void)fs::status(folder, error);
            if (!error)
                folders.push_back(folder);
        }
    }
    if (folders.empty())
        return;
    auto scan = [folders = std::move(folders), rescanner = std::move(rescanner),
                 weak_state = std::weak_ptr<AppState>(state)]() -> base::asio::awaitable<void> {
        const std::uint64_t asked_at = rescanner->cancel_count();
        for (const fs::path& folder : folders) {
            KLOG_INFO(kTarget, "Startup scan: {}", library::path_text(folder));
            auto scanned = co_await rescanner->auto_scan_folder(folder, {}, asked_at);
            if (!scanned)
                KLOG_WARN(kTarget, "Startup scan failed: {}", scanned.error());
            // A request made while one folder was scanned is for the whole start-up scan.
            if (rescanner->cancel_count() != asked_at) {
                KLOG_INFO(kTarget, "Startup scan cancelled");
                break;
            }
        }
        // The scan's workers leave what they freed (the scan connection's page cache, the tags
        // they read) in their allocator arenas, which glibc keeps for as long as the process
        // runs: tens of MB that a player sitting in the tray would hold for nothing.
        ::malloc_trim(0);
        // In the same way the library's map keeps every page of the file that the start-up
        // read whole (the scan's comparison, the album merge, the artwork pass), some 8 MB of a
        // 20,000-track library: a fresh map holds only what the views read from now on.
        if (auto held = weak_state.lock())
            remap_library_file(*held->db.lock());
    };
    runtime.spawn(std::move(scan));
}

}  // namespace kestu::app
