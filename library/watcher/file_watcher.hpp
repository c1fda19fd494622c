#pragma once

// Watching the library folders and rescanning what changes.
//
// InotifyWatcher watches folder trees recursively (folders created later included) and hands the
// changed paths on in debounced batches through a channel. FolderWatcher adds the set of watched
// paths on top. watcher_event_loop, on a thread of its own, turns each batch into folders to
// rescan and paths that vanished, and hands them to the AutoRescanner, which rescans the folders
// one after another in the background (at most one run at a time) and then refreshes the search
// index, the smart playlists and the caches through the WatcherHost the application provides.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "library/database/database.hpp"
#include "library/database/records.hpp"
#include "library/watcher/watcher_rescan.hpp"

namespace kestu::library {

class SearchIndex;

inline constexpr std::string_view kFileWatcherLogTarget = "kestu_app_lib::file_watcher";

inline constexpr std::chrono::milliseconds kDefaultDebounce{500};

// ---- Path comparison ----
//
// Paths compare by components: repeated separators, a trailing separator and "." components do
// not count; everything else compares exactly, letter case included.

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `path` is `folder` or lies below it; "/m/Music2/x" is not inside "/m/Music".
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);
// Whether the path's metadata can be read, links followed.
bool metadata_readable(const std::filesystem::path& path);

// ---- Watcher output ----

enum class WatchEventKind : std::uint8_t {
    Any,     // something happened at the path
    Rescan,  // events were lost below this watched root: look at all of it again
};
std::string_view watch_event_kind_name(WatchEventKind kind);

struct WatchEvent {
    std::filesystem::path path;
    WatchEventKind kind = WatchEventKind::Any;

    bool operator==(const WatchEvent&) const = default;
};
using WatchBatch = std::vector<WatchEvent>;

struct WatcherError {
    std::string message;
    std::vector<std::filesystem::path> paths;

    // The message, then the paths in brackets: "watch limit reached [/m/a]".
    std::string text() const;
};

// One channel item: a batch of changed paths, or an error of the watcher.
using WatcherMessage = std::variant<WatchBatch, WatcherError>;

// Collects changed paths into windows: the window opens with its first path and closes `window`
// later; each path is in a batch once, in the order it first came. Not thread-safe; the clock is
// the caller's, so it can be tested without waiting.
class Debouncer {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Debouncer(Clock::duration window) : window_(window) {}

    void add(std::filesystem::path path, WatchEventKind kind, Clock::time_point now);
    // When the open window closes; none while nothing waits.
    std::optional<Clock::time_point> deadline() const;
    // The batch of the window once it has closed at `now`, else an empty batch.
    WatchBatch take_due(Clock::time_point now);

  private:
    Clock::duration window_;
    std::optional<Clock::time_point> opened_;
    WatchBatch pending_;
};

// The recursive inotify watcher. A service thread reads the kernel's events, watches folders as
// they appear, and sends a batch to the channel when each debounce window closes. When the
// kernel's queue overflows, or a new folder cannot be watched because the watch limit is reached,
// it sends an error and then a Rescan event for each affected root, so nothing is missed.
class InotifyWatcher {
  public:
    struct Options {
        std::chrono::steady_clock::duration debounce = kDefaultDebounce;
        // Adds one kernel watch; inotify_add_watch by default. Tests stand in for it to reach the
        // watch limit. Answers the watch descriptor or -1 with errno set. Called from several
        // threads at once while a tree is being watched.
        std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
    };

    static std::expected<std::unique_ptr<InotifyWatcher>, WatcherError> create(
        base::Sender<WatcherMessage> sink, Options options);
    // Stops the service thread; the channel closes with the last sender.
    ~InotifyWatcher();
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    // Watches the folder and every folder below it (or the one file). Answers once every watch is
    // in place, or the error when the path is neither an existing folder nor an existing file or
    // its own watch cannot be added.
    std::expected<void, WatcherError> watch(const std::filesystem::path& path);

    // What the service thread does when the kernel reports a queue overflow; lets tests drive it.
    void simulate_overflow();

  private:
    struct State;
    explicit InotifyWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::thread service_;
};

// ---- The folder watcher ----

// Every path whose watch request succeeded, exactly as the caller gave it; only ever grows.
class WatchedPaths {
  public:
    bool contains(const std::filesystem::path& path) const;
    void insert(std::filesystem::path path);
    std::vector<std::filesystem::path> snapshot() const;

    // Held by the event loop while it classifies a batch.
    std::mutex& mutex() const { return mutex_; }
    // With mutex() held.
    bool holds_inside_locked(const std::filesystem::path& path) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> paths_;
};

class FolderWatcher {
  public:
    static std::expected<FolderWatcher, WatcherError> create(base::Sender<WatcherMessage> sink,
                                                             InotifyWatcher::Options options);
    static std::expected<FolderWatcher, WatcherError> create(base::Sender<WatcherMessage> sink) {
        return create(std::move(sink), InotifyWatcher::Options{});
    }

    // Already in the set: success, nothing changes. Otherwise the watch is requested (the set's
    // lock is not held meanwhile) and the path enters the set on success.
    std::expected<void, WatcherError> watch_folder(const std::filesystem::path& path);

    const std::shared_ptr<WatchedPaths>& watched_paths() const { return watched_; }
    InotifyWatcher& watcher() { return *watcher_; }

  private:
    FolderWatcher(std::unique_ptr<InotifyWatcher> watcher, std::shared_ptr<WatchedPaths> watched)
        : watcher_(std::move(watcher)), watched_(std::move(watched)) {}

    std::unique_ptr<InotifyWatcher> watcher_;
    std::shared_ptr<WatchedPaths> watched_;
};

// Watches every existing path of every library, in the order given; a missing path or a failed
// request is logged and the next path follows.
void start_watching_libraries(FolderWatcher& watcher, std::span<const Library> libraries);

// ---- What the application provides to the automatic rescans ----

class WatcherHost {
  public:
    virtual ~WatcherHost() = default;

    // Runs `work` with the commands' database locked.
    virtual void with_database(const std::function<void(Database&)>& work) = 0;
    // The search index to rebuild after a rescan; none skips that step.
    virtual std::shared_ptr<SearchIndex> search_index() = 0;
    // Sends a front-end event with its JSON payload; a failure is the host's affair.
    virtual void emit(std::string_view event, std::string payload) = 0;
    // Replace the in-memory copies (the application state and the remote server's state, when
    // it runs). Called with the database locked; must not take it.
    virtual void store_folder_tree(std::vector<FolderNode> tree) = 0;
    virtual void store_album_cache(std::vector<Album> albums) = 0;
    virtual void store_artist_cache(std::vector<Artist> artists) = 0;
};

// The blocking rescan of one folder (watcher_scan_task); replaceable for tests.
using WatcherScanTask = std::function<std::expected<WatcherScanOutcome, std::string>(
    const WatcherScanRequest& request)>;

// The folders waiting for a rescan: an ordered set in which a folder inside one already waiting
// is dropped and a folder enclosing waiting ones takes their place (at the first one's position).
class PendingFolders {
  public:
    void insert(std::filesystem::path folder);
    std::optional<std::filesystem::path> take_first();
    bool empty() const { return folders_.empty(); }
    const std::vector<std::filesystem::path>& folders() const { return folders_; }

  private:
    std::vector<std::filesystem::path> folders_;
};

// The automatic rescans: a queue of folders and vanished paths, and at most one run that works
// through it.
class AutoRescanner : public std::enable_shared_from_this<AutoRescanner> {
  public:
    AutoRescanner(base::Runtime& runtime, std::shared_ptr<WatcherHost> host,
                  WatcherScanTask scan_task);
    // With watcher_scan_task.
    AutoRescanner(base::Runtime& runtime, std::shared_ptr<WatcherHost> host);

    WatcherHost& host() { return *host_; }
    // Automatic rescans clear and read this flag only, never the one of the user's scans.
    const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_flag_; }

    // Stops the running rescan and drops every queued one; a later change queues its rescan as
    // usual. A rescan asked for before the cancel (with an older cancel_count) does not start.
    void cancel();
    std::uint64_t cancel_count() const;

    // (folder, notice) of each folder whose last scan, automatic or the user's, kept tracks it
    // did not find; a scan that kept nothing forgets its folder's.
    std::vector<std::pair<std::string, std::string>> kept_folder_notices() const;
    void remember_notice(const std::string& folder, const std::optional<std::string>& notice);

    // Queues the folders and stale paths of one batch and starts a run when none is active.
    void enqueue(std::vector<std::filesystem::path> folders,
                 std::vector<std::filesystem::path> stale_paths);

    // Rescans one folder (the empty path: only the stale paths) and refreshes everything derived
    // from the library; success or the error text.
    // With `asked_at`, the cancel_count when the rescan was asked for: a cancel since skips it.
    base::asio::awaitable<std::expected<void, std::string>> auto_scan_folder(
        std::filesystem::path folder, std::vector<std::filesystem::path> stale_paths,
        std::optional<std::uint64_t> asked_at = std::nullopt);

    // Whether a run is active or anything waits, and what waits; for tests and diagnostics.
    bool idle() const;
    std::vector<std::filesystem::path> pending_folders() const;

  private:
    struct Work {
        std::filesystem::path folder;
        std::vector<std::filesystem::path> stale_paths;
        std::uint64_t asked_at = 0;
    };
    // With mutex_ held: the next folder with every waiting stale path, or the stale paths alone,
    // or none (the run then ends).
    std::optional<Work> take_work_locked();
    static base::asio::awaitable<void> run_pending_watcher_scans(
        std::shared_ptr<AutoRescanner> self, Work first);
    // Answers what could not be brought up to date, if anything.
    std::optional<std::string> refresh_after_scan(bool library_changed,
                                                  const std::optional<LibraryChanges>& changes);

    base::Runtime& runtime_;
    std::shared_ptr<WatcherHost> host_;
    WatcherScanTask scan_task_;
    std::shared_ptr<std::atomic<bool>> cancel_flag_ = std::make_shared<std::atomic<bool>>(false);

    mutable std::mutex mutex_;  // the queue below
    PendingFolders pending_folders_;
    std::vector<std::filesystem::path> pending_stale_paths_;
    bool scan_active_ = false;
    std::uint64_t cancels_ = 0;
    std::map<std::string, std::string> notices_;
};

// What one batch asks for: the existing folders to rescan (a folder inside another one of the
// batch merged into it) and the paths that vanished, each in first-seen order.
struct BatchPlan {
    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> stale_paths;
};
// Holds the watched set's lock while it classifies the events (the logs of each event included).
BatchPlan plan_batch(const WatchBatch& batch, const WatchedPaths& watched);

// The event loop's thread body: runs until the channel closes.
void watcher_event_loop(base::Receiver<WatcherMessage> messages,
                        std::shared_ptr<const WatchedPaths> watched,
                        std::shared_ptr<AutoRescanner> rescanner);

}  // namespace kestu::library
