/*
 * Lets a watcher test play the application: RecordingHost keeps a database and records the events
 * and caches a rescan hands over, and CountingScanTask wraps the real scan task and notes the
 * requests it gets. Rescans may write to both on other threads while the test reads, so the
 * readers hand out copies made under a lock.
 */
#pragma once

// Helpers for the watcher tests: a temporary folder, tiny WAV files, a host that records what
// the automatic rescans hand it, and a bounded wait for a condition that another thread makes
// true.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_folder.hpp"
#include "library/database/database.hpp"
#include "library/tests/wav_file.hpp"
#include "library/watcher/file_watcher.hpp"

namespace kestu::library::testing {

namespace fs = std::filesystem;

using base::testing::TempFolder;

// Looks every 5 ms, for up to 20 s.
inline constexpr base::testing::Poll wait_until{.step = std::chrono::milliseconds(5)};

struct EmittedEvent {
    std::string name;
    std::string payload;
};

// The application's side, with the commands' database behind a lock as the application keeps it.
class RecordingHost final : public WatcherHost {
  public:
    explicit RecordingHost(Database db) : db_(std::move(db)) {}

    // The lock is held for as long as work runs and is not recursive, so work must not call
    // with_database, track_paths or track on the same host.
    void with_database(const std::function<void(Database&)>& work) override {
        std::lock_guard lock(db_mutex_);
        work(db_);
    }
    // With no index, the rescanner's refresh skips its search step and goes on to playlists and
    // caches.
    std::shared_ptr<SearchIndex> search_index() override { return nullptr; }
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload)});
    }
    // The rescanner calls this from inside with_database, so it takes mutex_ and not db_mutex_,
    // which that thread already holds.
    void store_folder_tree(std::vector<FolderNode> tree) override {
        std::lock_guard lock(mutex_);
        folder_tree_ = std::move(tree);
    }
    void store_album_cache(std::vector<Album> albums) override {
        std::lock_guard lock(mutex_);
        albums_ = std::move(albums);
    }
    void store_artist_cache(std::vector<Artist> artists) override {
        std::lock_guard lock(mutex_);
        artists_ = std::move(artists);
    }

    std::vector<EmittedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Compares with the JSON text of the path, made here by adding quotes: /tmp/a is looked for as
    // "/tmp/a", quotes included. This fits paths that need no JSON escaping.
    bool announced(const fs::path& folder) const {
        const std::string payload = "\"" + folder.string() + "\"";
        for (const auto& event : events()) {
            if (event.name == "library-folder-changed" && event.payload == payload) {
                return true;
            }
        }
        return false;
    }
    // Empty until the first store, which tells a tree never stored from a stored tree without
    // folders.
    std::optional<std::vector<FolderNode>> folder_tree() const {
        std::lock_guard lock(mutex_);
        return folder_tree_;
    }

    // The stored track paths.
    std::set<std::string> track_paths() {
        std::set<std::string> paths;
        with_database([&](Database& db) {
            // A failed read counts as no tracks, so a polling test simply looks again.
            for (const Track& track : db.get_tracks(std::nullopt).value_or(std::vector<Track>{})) {
                paths.insert(track.path.string());
            }
        });
        return paths;
    }
    std::optional<Track> track(const fs::path& path) {
        std::optional<Track> found;
        with_database([&](Database& db) {
            for (Track& track : db.get_tracks(std::nullopt).value_or(std::vector<Track>{})) {
                if (track.path == path) {
                    found = std::move(track);
                }
            }
        });
        return found;
    }

  private:
    std::mutex db_mutex_;
    Database db_;
    mutable std::mutex mutex_;
    std::vector<EmittedEvent> events_;
    std::optional<std::vector<FolderNode>> folder_tree_;
    std::optional<std::vector<Album>> albums_;
    std::optional<std::vector<Artist>> artists_;
};

// The real rescan task, counting the folders it is asked to rescan.
class CountingScanTask {
  public:
    // The returned task points at this object, which must outlive whoever holds the task. The
    // request is noted before the real task starts, so a count tells of rescans begun, not
    // finished.
    WatcherScanTask task() {
        return [this](const WatcherScanRequest& request) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            return watcher_scan_task(request);
        };
    }
    std::vector<WatcherScanRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t count(const fs::path& folder) const {
        std::size_t n = 0;
        for (const auto& request : requests()) {
            n += request.folder_path == folder ? 1 : 0;
        }
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<WatcherScanRequest> requests_;
};

}  // namespace kestu::library::testing
