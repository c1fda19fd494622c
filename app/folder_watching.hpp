#pragma once

// Folder watching and the start-up scan: the watcher over every library folder, its event loop,
// what the automatic rescans need of the application, and the scan of every folder at start.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "app/events.hpp"
#include "app/state.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "library/watcher/file_watcher.hpp"

namespace kestu::app {

// What the automatic rescans need of the application: the state's database, index and caches.
std::shared_ptr<library::WatcherHost> make_watcher_host(std::shared_ptr<AppState> state,
                                                        EventSink emit);

// Builds the watcher (none without libraries), watches every existing library folder and starts
// the event-loop thread. `rescanner` carries out the rescans.
void start_folder_watcher(AppState& state, std::shared_ptr<library::AutoRescanner> rescanner,
                          const library::InotifyWatcher::Options& options);
// Its two halves. The first needs nothing of the caches: the watcher built and every existing
// library folder watched (a walk of each), what it sees kept in its channel until the second
// starts the event loop and hands the watcher to the state.
struct WatchedLibraries {
    std::optional<library::FolderWatcher> watcher;  // none without libraries or on failure
    std::optional<base::Receiver<library::WatcherMessage>> messages;
    std::size_t libraries = 0;
};
WatchedLibraries watch_library_folders(std::span<const library::Library> libraries,
                                       const library::InotifyWatcher::Options& options);
void run_folder_watcher(AppState& state, WatchedLibraries watched,
                        std::shared_ptr<library::AutoRescanner> rescanner);

// Scans every library folder present now, one after another, on `runtime`; does not wait.
void start_startup_scan(const std::shared_ptr<AppState>& state,
                        std::shared_ptr<library::AutoRescanner> rescanner, base::Runtime& runtime);

}  // namespace kestu::app
