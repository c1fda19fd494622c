#pragma once

// The one application-state object every command receives, the stored audio output settings,
// and the registry through which commands and handlers find the state.
//
// AppState holds no logic: it is a record of parts, each that changes after start-up behind its
// own mutex. Lock order: `db` before any other part, before `remote_state`, before the FFmpeg
// slot; no two cache mutexes together.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/startup.hpp"
#include "base/json.hpp"
#include "base/locked_access.hpp"
#include "engine/handle.hpp"
#include "library/artwork/job.hpp"
#include "library/database/database.hpp"
#include "library/watcher/file_watcher.hpp"
#include "library/database/records.hpp"
#include "library/search/search_index.hpp"
#include "output/output.hpp"

namespace kestu::base {
class Notify;
}

namespace kestu::remote {
class RemoteState;
}

namespace kestu::app {

// A value behind its own mutex. lock() gives access for as long as the returned guard lives.
template <class T>
class Lockable {
  public:
    using Access = base::LockedAccess<T, std::unique_lock<std::mutex>>;

    Lockable() = default;
    explicit Lockable(T value) : value_(std::move(value)) {}

    Access lock() { return Access(std::unique_lock(mutex_), value_); }

    // Replaces the value under the lock; the old one is released after the unlock.
    void replace(T value) {
        {
            std::lock_guard guard(mutex_);
            std::swap(value_, value);
        }
    }

  private:
    std::mutex mutex_;
    T value_;
};

// The log target of the audio settings reader.
inline constexpr std::string_view kStateLogTarget = "kestu_app_lib::state";

// The stored audio output settings (setting `audio_config`).
struct AudioConfig {
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint8_t> bit_depth;
    std::uint32_t buffer_ms = 20;
    std::string backend;
    bool volume_in_exclusive = false;

    // What start-up uses when nothing readable is stored: back end "shared", 20 ms.
    static AudioConfig defaults();

    // The output settings sent to the engine: device from device_id, back end by exact text.
    output::OutputConfig output_config() const;

    bool operator==(const AudioConfig&) const = default;
};

// Reads an AudioConfig as the settings page and the stored text give it: an object (exact key
// case, unknown keys skipped, a key twice refused) or an array of at most eight values in the
// order device_id, device_name, sample_rate, bit_depth, buffer_ms, buffer_size, backend,
// volume_in_exclusive. Null means absent except for backend and volume_in_exclusive, whose
// missing values are "" and false. Anything else is refused naming "struct Helper". Without
// buffer_ms the legacy buffer_size (samples) is migrated and logged; with neither, 20 ms.
std::expected<AudioConfig, json::Error> parse_audio_config(json::Value value);

// The stored setting's text: the same reader, for an object only (as the settings commands
// store it); trailing text fails.
std::expected<AudioConfig, json::Error> read_audio_config(std::string_view text);

// The legacy buffer length in samples as milliseconds: 256..4096 by table, anything else from
// 44.1 kHz snapped to 3, 5, 10, 20, 50, 100 or 200 (the smaller on a tie).
std::uint32_t migrate_buffer_ms(std::uint32_t buffer_size);

json::OrderedJson to_json(const AudioConfig& config);

// One output device as the front end sees it.
struct AudioDeviceInfo {
    std::string id;
    std::string name;
    bool is_default = false;
    std::vector<std::uint32_t> sample_rates;
    std::uint16_t max_channels = 0;

    bool operator==(const AudioDeviceInfo&) const = default;
};

// A background task that can be stopped: aborting asks it to end at its next suspension.
struct TaskHandle {
    std::shared_ptr<std::atomic<bool>> abort_requested;
};

// The remote server's supervisor: setting `abort` ends it at its next wait. `port` is the one
// it was started on, where its server listens.
struct RemoteTask {
    std::shared_ptr<base::Notify> abort;
    std::uint16_t port = 0;
};

// The data folder's single-instance lock: an open file with an exclusive flock, given up when
// this closes it (or the process ends).
class InstanceLock {
  public:
    InstanceLock() = default;
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~InstanceLock();

  private:
    int fd_ = -1;
};

class AppState {
  public:
    AppState(engine::EngineHandle engine, library::Database db,
             std::shared_ptr<library::SearchIndex> search_index, AudioConfig audio_config,
             std::filesystem::path diag_path);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Declaration order is release order: the engine handle goes first.
    engine::EngineHandle engine;
    Lockable<library::Database> db;
    std::shared_ptr<library::SearchIndex> search_index;
    std::shared_ptr<Lockable<AudioConfig>> audio_config;
    Lockable<std::shared_ptr<remote::RemoteState>> remote_state;
    Lockable<std::optional<RemoteTask>> remote_task;
    Lockable<std::map<std::string, std::vector<AudioDeviceInfo>>> device_cache;
    std::shared_ptr<std::atomic<bool>> scan_cancel = std::make_shared<std::atomic<bool>>(false);
    Lockable<std::optional<std::pair<std::shared_ptr<std::atomic<bool>>, TaskHandle>>> artwork_task;
    Lockable<std::optional<library::ArtworkFetchJob>> artwork_fetch;
    Lockable<bool> remote_running{false};
    Lockable<std::optional<std::string>> remote_error;
    // True from a supervisor's start until it records an outcome: the error above may then be
    // an earlier start's, which the window must not show as this one's.
    Lockable<bool> remote_starting{false};
    // False in one-shot tools, which run no remote server: saving its configuration then only
    // stores it. Set by the set-up before any command runs.
    bool serves_remote = true;
    Lockable<std::optional<library::FolderWatcher>> watcher;
    // The watcher's scan bookkeeping (folders waiting, the one automatic scan running); set with
    // the watcher.
    Lockable<std::shared_ptr<library::AutoRescanner>> watcher_queue;
    Lockable<std::optional<std::vector<library::FolderNode>>> folder_tree_cache;
    Lockable<std::optional<std::vector<library::Album>>> album_cache;
    Lockable<std::optional<std::vector<library::Artist>>> artist_cache;
    std::atomic<bool> folder_cache_building{false};
    const std::filesystem::path diag_path;
    Lockable<std::optional<CaptureSender>> diag_sender;
    InstanceLock instance_lock;
    // The start-up's FFmpeg step, which runs beside the later steps and the first commands;
    // ready once it is over. Last, so that releasing the state waits for the step first.
    Lockable<std::shared_future<void>> ffmpeg_step;
};

// Asks every scan that runs to stop: the user's scans read `scan_cancel`, the automatic ones
// (start-up and watcher rescans) a flag of their own, so that a scan starting, which clears its
// flag, never withdraws a request from a scan of the other kind.
void cancel_every_scan(AppState& state);

// The shell's managed-state registry, for the one AppState.
class ManagedState {
  public:
    // Keeps the first state registered; a later one is released. True when `state` was kept.
    bool manage(std::shared_ptr<AppState> state);
    // The registered state, or null.
    std::shared_ptr<AppState> try_state() const;
    // The registered state; before registration a fatal error ("state() called before manage()
    // for kestu_app_lib::state::AppState") ends the process.
    std::shared_ptr<AppState> state() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<AppState> state_;
};

// The process's registry; never destroyed.
ManagedState& managed_state();

}  // namespace kestu::app
