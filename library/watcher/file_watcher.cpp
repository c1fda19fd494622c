/*
 * Turns kernel file events into folders to rescan. InotifyWatcher's thread reads the events, adds
 * watches for new folders and gathers the paths in a Debouncer; when its window ends, the batch
 * goes through the sink to watcher_event_loop, where plan_batch sorts it into existing folders and
 * vanished paths for the AutoRescanner. State's mutex covers the watch table, the roots and the
 * debouncer, which that thread shares with callers of watch, and messages are sent with it
 * released. WatchedPaths has its own lock, shared by FolderWatcher and the event loop.
 */
#include "library/watcher/file_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "base/hand_off.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/path.hpp"
#include "library/scanner/scan_progress.hpp"

namespace kestu::library {

namespace fs = std::filesystem;

// ---- Path comparison ----

namespace {

// The parts are views into the text that was split, so that string must outlive this.
struct PathParts {
    bool absolute = false;
    std::vector<std::string_view> parts;
};

PathParts split_path(const std::string& text) {
    PathParts result;
    result.absolute = !text.empty() && text.front() == '/';
    base::for_each_component(text, [&](std::string_view part) { result.parts.push_back(part); });
    return result;
}

// A path as its logs show it: the text, ill-formed UTF-8 replaced.
std::string shown(const fs::path& path) {
    return path_text(path);
}

}  // namespace

// Follows links, so a link whose target is gone counts as missing, and so does a path whose status
// cannot be read.
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// Compares by components and not by text, and a relative path never equals an absolute one.
bool same_path(const fs::path& a, const fs::path& b) {
    const PathParts left = split_path(a.native());
    const PathParts right = split_path(b.native());
    return left.absolute == right.absolute && left.parts == right.parts;
}

// True when the folder's components are the first components of the path, so a path is inside
// itself. /music/rock is inside /music, while /musical is not, although its text begins the same
// way.
bool path_inside(const fs::path& path, const fs::path& folder) {
    const PathParts inner = split_path(path.native());
    const PathParts outer = split_path(folder.native());
    if (inner.absolute != outer.absolute || inner.parts.size() < outer.parts.size()) {
        return false;
    }
    return std::equal(outer.parts.begin(), outer.parts.end(), inner.parts.begin());
}

// ---- Watcher output ----

constexpr base::EnumName<WatchEventKind> kWatchEventKindNames[] = {
    {WatchEventKind::Any, "Any"},
    {WatchEventKind::Rescan, "Rescan"},
};

std::string_view watch_event_kind_name(WatchEventKind kind) {
    return base::enum_name(kWatchEventKindNames, kind, "Any");
}

// Two paths give "message [/a, /b]"; an error without paths ends in "[]".
std::string WatcherError::text() const {
    std::string result = message;
    result += " [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) {
            result += ", ";
        }
        result += shown(paths[i]);
    }
    result += "]";
    return result;
}

// Holds each path once. Only the first path opens the window and later ones do not extend it, so a
// steady stream of changes cannot put the batch off: with a window of 500 ms, events at 0 and 400
// ms are both due at 500 ms.
void Debouncer::add(fs::path path, WatchEventKind kind, Clock::time_point now) {
    if (!opened_) {
        opened_ = now;
    }
    for (WatchEvent& event : pending_) {
        if (event.path == path) {
            // Rescan replaces Any but not the other way round, so a Rescan is not lost to an
            // ordinary event on the same path.
            if (kind == WatchEventKind::Rescan) {
                event.kind = kind;
            }
            return;
        }
    }
    pending_.push_back(WatchEvent{std::move(path), kind});
}

// Nothing while no path is pending, which lets the watcher thread wait without a limit.
std::optional<Debouncer::Clock::time_point> Debouncer::deadline() const {
    if (!opened_) {
        return std::nullopt;
    }
    return *opened_ + window_;
}

// Gives the whole batch once the window has ended, and an empty one before that. Closing the
// window here means the next add opens a new one.
WatchBatch Debouncer::take_due(Clock::time_point now) {
    if (!opened_ || now < *opened_ + window_) {
        return {};
    }
    opened_.reset();
    return std::exchange(pending_, {});
}

// ---- The inotify watcher ----

namespace {

// Opening and reading files are left out, so a rescan that only reads the library raises no events
// that would call for another.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

}  // namespace

// What the watcher thread and the InotifyWatcher's callers share. Both descriptors are set before
// the thread starts and stay unchanged until it has been joined.
struct InotifyWatcher::State {
    State(base::Sender<WatcherMessage> sink, Options options)
        : sink(std::move(sink)), options(std::move(options)), debouncer(this->options.debounce) {}

    ~State() {
        // A descriptor is still -1 when create gives up early, so only those that were opened are
        // closed.
        if (inotify_fd >= 0) {
            ::close(inotify_fd);
        }
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }

    base::Sender<WatcherMessage> sink;
    Options options;
    int inotify_fd = -1;
    int wake_fd = -1;

    std::mutex mutex;                           // everything below
    std::unordered_map<int, fs::path> folders;  // watch descriptor -> the folder it watches
    std::vector<fs::path> roots;
    Debouncer debouncer;
    bool stopping = false;
    bool overflow_requested = false;

    // Makes the thread's poll return. The result can be ignored: a full counter is the case in
    // which this write would not go through, and the descriptor is then readable already.
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }

    // Called from several pool threads at once while a tree is added, so a replacement for
    // options.add_watch must allow that.
    int add_one(const fs::path& path, std::uint32_t mask) {
        return options.add_watch(inotify_fd, path.c_str(), mask);
    }

    // With the lock held. Watches `top` and every folder below it (links to folders are not
    // followed, so a link cycle cannot trap the walk). Answers errno when `top` itself cannot be
    // watched; folders below it that hit the watch limit are appended to `limit_reached` (depth
    // first in listing order), other failures below it (a folder gone meanwhile, no access) are
    // passed over.
    int add_tree(const fs::path& top, bool top_is_folder, std::vector<fs::path>& limit_reached) {
        // With IN_ONLYDIR the kernel refuses a path that has stopped being a folder since it was
        // looked at.
        const int top_wd = add_one(top, top_is_folder ? (kWatchMask | IN_ONLYDIR) : kWatchMask);
        if (top_wd < 0) {
            return errno;
        }
        // The kernel gives the same descriptor for a folder that is already watched, so this
        // replaces the old path, for instance after a move.
        folders[top_wd] = top;
        if (!top_is_folder) {
            return 0;
        }
        // Each folder is watched before its own folders are listed, so one made meanwhile is
        // either listed or reported. The folders are independent of each other: on a large
        // library the watches and listings are spread over the pool (an arena of their own, so
        // waiting here never runs a scan's work), then taken in in the walk's order.
        WatchNode tree;
        tree.path = top.native();
        tree.wd = top_wd;
        const std::vector<std::string> names = sub_folder_names(top.c_str());
        if (names.empty()) {
            return 0;
        }
        {
            tbb::task_arena arena;
            tbb::task_group tasks;
            base::HandOff hand_off;
            arena.execute([&] {
                spawn_below(tree, names, tasks, hand_off);
                tasks.wait();
            });
            hand_off.take();
        }
        // Only this thread changes the watch table, after all tasks have ended; the tasks write to
        // nothing but their own nodes.
        take_in(tree, limit_reached);
        return 0;
    }

    // One folder of a tree being watched: its watch (or the errno of adding it) and the folders
    // listed in it, in listing order.
    struct WatchNode {
        std::string path;
        int wd = -1;
        int error = 0;
        std::vector<std::unique_ptr<WatchNode>> below;
    };

    void spawn_below(WatchNode& node, const std::vector<std::string>& names,
                     tbb::task_group& tasks, base::HandOff& hand_off) {
        // The list of nodes is complete before the first task starts, as each task goes on to fill
        // its own node. A task spawns the folders below it in the same group, so the one wait in
        // add_tree covers the whole tree.
        node.below.reserve(names.size());
        for (const std::string& name : names) {
            auto below = std::make_unique<WatchNode>();
            below->path = (fs::path(node.path) / name).native();
            node.below.push_back(std::move(below));
        }
        for (auto& below : node.below) {
            tasks.run([this, below = below.get(), &tasks, &hand_off] {
                below->wd = add_one(below->path, kWatchMask | IN_ONLYDIR);
                if (below->wd < 0) {
                    // errno belongs to the thread, so it is kept in the node by the task whose
                    // call failed.
                    below->error = errno;
                } else if (const auto names = sub_folder_names(below->path.c_str());
                           !names.empty()) {
                    spawn_below(*below, names, tasks, hand_off);
                }
                hand_off.done();
            });
        }
    }

    // With the lock held: the watches of a walked tree, depth first in listing order as a walk
    // on this thread would have added them.
    void take_in(WatchNode& tree, std::vector<fs::path>& limit_reached) {
        // Nodes are pushed in reverse so that the first listed is popped first: for A and B, B
        // goes in before A, then A comes out and its own folders are handled before B.
        std::vector<WatchNode*> stack;
        for (auto it = tree.below.rbegin(); it != tree.below.rend(); ++it) {
            stack.push_back(it->get());
        }
        while (!stack.empty()) {
            WatchNode* node = stack.back();
            stack.pop_back();
            if (node->wd < 0) {
                // ENOSPC is the kernel's answer at the user's watch limit. Nothing was listed
                // below such a folder, so its one entry stands for all that lies under it.
                if (node->error == ENOSPC) {
                    limit_reached.emplace_back(std::move(node->path));
                }
                continue;
            }
            folders[node->wd] = fs::path(std::move(node->path));
            for (auto it = node->below.rbegin(); it != node->below.rend(); ++it) {
                stack.push_back(it->get());
            }
        }
    }

    // The names of the folder's entries that are folders themselves, links not followed, in
    // listing order; none when it cannot be read.
    static std::vector<std::string> sub_folder_names(const char* folder) {
        std::vector<std::string> names;
        DIR* dir = ::opendir(folder);
        if (dir == nullptr) {
            return names;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            bool is_folder = entry->d_type == DT_DIR;
            // Some file systems do not tell the type in the listing, so the entry itself is asked,
            // again without following a link.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                is_folder = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISDIR(info.st_mode);
            }
            if (is_folder) {
                names.emplace_back(name);
            }
        }
        ::closedir(dir);
        return names;
    }

    // With the lock held: the watched root that holds `path`, else `path` itself.
    fs::path root_of(const fs::path& path) const {
        for (const fs::path& root : roots) {
            if (path_inside(path, root)) {
                return root;
            }
        }
        return path;
    }

    // With the lock held: every root gets a Rescan; answers the error to send.
    WatcherError overflow_locked(Debouncer::Clock::time_point now) {
        for (const fs::path& root : roots) {
            debouncer.add(root, WatchEventKind::Rescan, now);
        }
        return WatcherError{"event queue overflowed, rescanning the watched folders", roots};
    }

    // With the lock held: the folders below a root that could not be watched get their root
    // rescanned now; answers the error to send, if any.
    std::optional<WatcherError> limit_locked(const std::vector<fs::path>& limit_reached,
                                             Debouncer::Clock::time_point now) {
        if (limit_reached.empty()) {
            return std::nullopt;
        }
        for (const fs::path& folder : limit_reached) {
            debouncer.add(root_of(folder), WatchEventKind::Rescan, now);
        }
        return WatcherError{"watch limit reached, changes below these folders are not seen",
                            limit_reached};
    }

    // Called without the lock, so a send does not hold up threads that need the mutex.
    void send_errors(std::vector<WatcherError> errors) {
        for (auto& error : errors) {
            KLOG_DEBUG(kFileWatcherLogTarget, "Watcher reports: {}", error.text());
            (void)sink.send(WatcherMessage{std::move(error)});
        }
    }

    // With the lock held: one kernel event.
    void handle_event(const inotify_event& event, Debouncer::Clock::time_point now,
                      std::vector<WatcherError>& errors) {
        // Has to come before the lookup: an overflow belongs to no watch and carries the
        // descriptor -1.
        if (event.mask & IN_Q_OVERFLOW) {
            errors.push_back(overflow_locked(now));
            return;
        }
        const auto found = folders.find(event.wd);
        // Events can still be queued for a folder that was already forgotten, for instance after
        // it was moved away.
        if (found == folders.end()) {
            return;
        }
        // The kernel has dropped this watch, for instance because the folder was deleted, and its
        // descriptor means nothing from now on.
        if (event.mask & IN_IGNORED) {
            folders.erase(found);
            return;
        }
        if (event.len == 0 || event.name[0] == '\0') {
            // Events about a watched folder itself (deleted, moved, unmounted) are not reported:
            // the folder above it reports them when it is watched, and a root that vanishes is
            // not taken as its tracks being gone.
            if (!(event.mask & (IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE)) ||
                (event.mask & IN_ISDIR)) {
                return;
            }
            debouncer.add(found->second, WatchEventKind::Any, now);
            return;
        }
        fs::path path = found->second / event.name;
        if (event.mask & IN_ISDIR) {
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
                std::vector<fs::path> limit_reached;
                // A new folder can arrive with a whole tree in it, so its subfolders are watched
                // as well. Files put in before the watch existed raise no events, but the folder's
                // own path is added below and its rescan finds them.
                const int error = add_tree(path, true, limit_reached);
                // add_tree answers for the top folder by errno alone, so it is added to the list
                // here. Other errors, such as a folder that is gone again, are passed over.
                if (error == ENOSPC) {
                    limit_reached.push_back(path);
                }
                if (auto limit = limit_locked(limit_reached, now)) {
                    errors.push_back(std::move(*limit));
                }
            } else if (event.mask & IN_MOVED_FROM) {
                // Its watches now see a folder elsewhere: forget them (a move back re-adds them).
                std::erase_if(folders,
                              [&](const auto& entry) { return path_inside(entry.second, path); });
            }
        }
        // Deleted and moved paths are added as well; plan_batch checks later what still exists.
        debouncer.add(std::move(path), WatchEventKind::Any, now);
    }

    // The thread's loop: wait for events, a wake or the debouncer's deadline, handle what came
    // under the lock, then send with the lock released. It ends when stopping is set or poll
    // fails.
    void run() {
        // Events are read in place through a cast, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            int timeout_ms = -1;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    return;
                }
                if (const auto deadline = debouncer.deadline()) {
                    const auto left = *deadline - Debouncer::Clock::now();
                    // Rounded up, because 0.4 ms left would otherwise become 0 and poll would spin
                    // until the deadline. A deadline already past is clamped to 0, and a wait of
                    // more than a minute just goes round the loop again.
                    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                    timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
                }
            }
            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout_ms);
            // An interrupted poll goes on with ready at -1: both reads are skipped, but stopping
            // and a due batch are still looked at.
            if (ready < 0 && errno != EINTR) {
                send_errors(
                    {WatcherError{fmt::format("poll failed: {}", base::os_error_text(errno)), {}}});
                return;
            }
            std::vector<WatcherError> errors;
            WatchBatch due;
            {
                std::lock_guard lock(mutex);
                // Looked at again because the wake may have come from the destructor. Paths still
                // pending are then dropped.
                if (stopping) {
                    return;
                }
                const auto now = Debouncer::Clock::now();
                if (ready > 0 && (fds[1].revents & POLLIN)) {
                    std::uint64_t count = 0;
                    // Reading sets the counter back to zero; left unread, it would make every
                    // later poll return at once.
                    [[maybe_unused]] const auto got = ::read(wake_fd, &count, sizeof count);
                }
                if (std::exchange(overflow_requested, false)) {
                    errors.push_back(overflow_locked(now));
                }
                if (ready > 0 && (fds[0].revents & POLLIN)) {
                    for (;;) {
                        // The descriptor does not block, so this reads until the queue is empty
                        // and read fails.
                        const ssize_t length = ::read(inotify_fd, buffer, sizeof buffer);
                        if (length <= 0) {
                            break;
                        }
                        for (ssize_t offset = 0; offset < length;) {
                            const auto* event =
                                reinterpret_cast<const inotify_event*>(buffer + offset);
                            handle_event(*event, now, errors);
                            // Events vary in length, as the name follows the 16-byte header: a len
                            // of 16 puts the next event 32 bytes on.
                            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                        }
                    }
                }
                // The clock is read anew, since watching a large new tree above can take long
                // enough for the window to end.
                due = debouncer.take_due(Debouncer::Clock::now());
            }
            send_errors(std::move(errors));
            if (!due.empty()) {
                (void)sink.send(WatcherMessage{std::move(due)});
            }
        }
    }
};

std::expected<std::unique_ptr<InotifyWatcher>, WatcherError> InotifyWatcher::create(
    base::Sender<WatcherMessage> sink, Options options) {
    // Without a function from the caller the plain system call is used.
    if (!options.add_watch) {
        options.add_watch = [](int fd, const char* path, std::uint32_t mask) {
            return ::inotify_add_watch(fd, path, mask);
        };
    }
    // From here on State owns the descriptors, so the early returns below close what was opened.
    auto state = std::make_unique<State>(std::move(sink), std::move(options));
    state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify_fd < 0) {
        return std::unexpected(
            WatcherError{fmt::format("inotify_init1 failed: {}", base::os_error_text(errno)), {}});
    }
    state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wake_fd < 0) {
        return std::unexpected(
            WatcherError{fmt::format("eventfd failed: {}", base::os_error_text(errno)), {}});
    }
    return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(state)));
}

InotifyWatcher::InotifyWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {
    // The thread gets a plain pointer, which stays valid because the destructor joins it before
    // state_ is released.
    service_ = std::thread([state = state_.get()] { state->run(); });
}

// The order matters: the mark is set first, then the wake ends a poll that may have no time limit,
// and the join waits until the thread has seen the mark.
InotifyWatcher::~InotifyWatcher() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake();
    service_.join();
}

std::expected<void, WatcherError> InotifyWatcher::watch(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // The status follows links, so a root may itself be a link to a folder, unlike the folders
    // found below it.
    if (ec || !(fs::is_directory(status) || fs::is_regular_file(status))) {
        const int error = ec ? ec.value() : ENOENT;
        return std::unexpected(
            WatcherError{fmt::format("cannot watch: {}", ec ? base::os_error_text(error)
                                                            : std::string("not a file or folder")),
                         {path}});
    }
    std::optional<WatcherError> limit;
    {
        std::lock_guard lock(state_->mutex);
        std::vector<fs::path> limit_reached;
        const int error = state_->add_tree(path, fs::is_directory(status), limit_reached);
        // Only a failure on the path itself fails the call. Folders below it that hit the limit
        // are reported through the sink, and the call still succeeds.
        if (error != 0) {
            return std::unexpected(
                WatcherError{fmt::format("cannot watch: {}", base::os_error_text(error)), {path}});
        }
        // A root is kept once however often it is watched, so an overflow does not name it twice.
        if (std::none_of(state_->roots.begin(), state_->roots.end(),
                         [&](const fs::path& root) { return same_path(root, path); })) {
            state_->roots.push_back(path);
        }
        limit = state_->limit_locked(limit_reached, Debouncer::Clock::now());
    }
    if (limit) {
        state_->send_errors({std::move(*limit)});
        // limit_locked has opened the debounce window, but the thread may be in a poll without a
        // timeout. The wake makes it work out its deadline.
        state_->wake();
    }
    return {};
}

// Only sets a mark; the watcher thread takes it up and goes the same way as for an overflow
// reported by the kernel.
void InotifyWatcher::simulate_overflow() {
    {
        std::lock_guard lock(state_->mutex);
        state_->overflow_requested = true;
    }
    state_->wake();
}

// ---- The folder watcher ----

bool WatchedPaths::contains(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    return std::any_of(paths_.begin(), paths_.end(),
                       [&](const fs::path& held) { return same_path(held, path); });
}

// The look and the insertion share one lock, so two threads cannot both add the same path.
void WatchedPaths::insert(fs::path path) {
    std::lock_guard lock(mutex_);
    if (std::none_of(paths_.begin(), paths_.end(),
                     [&](const fs::path& held) { return same_path(held, path); })) {
        paths_.push_back(std::move(path));
    }
}

std::vector<fs::path> WatchedPaths::snapshot() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

// The caller holds mutex(), so that plan_batch can lock once for a whole batch. Calling contains
// or snapshot under that lock would deadlock, as they take it themselves.
bool WatchedPaths::holds_inside_locked(const fs::path& path) const {
    return std::any_of(paths_.begin(), paths_.end(),
                       [&](const fs::path& held) { return path_inside(path, held); });
}

std::expected<FolderWatcher, WatcherError> FolderWatcher::create(base::Sender<WatcherMessage> sink,
                                                                 InotifyWatcher::Options options) {
    auto watcher = InotifyWatcher::create(std::move(sink), std::move(options));
    KESTU_TRY(watcher);
    return FolderWatcher(std::move(*watcher), std::make_shared<WatchedPaths>());
}

// Only the same path counts as watched already, so a folder inside a watched one still becomes a
// root of its own. A path is remembered only after its watch succeeded, which leaves a failed one
// free to be tried again.
std::expected<void, WatcherError> FolderWatcher::watch_folder(const fs::path& path) {
    if (watched_->contains(path)) {
        KLOG_DEBUG(kFileWatcherLogTarget, "Path already being watched: {}", shown(path));
        return {};
    }
    if (auto watched = watcher_->watch(path); !watched) {
        return watched;
    }
    watched_->insert(path);
    KLOG_INFO(kFileWatcherLogTarget, "Now watching for changes: {}", shown(path));
    return {};
}

// A path that is missing or cannot be watched is logged and the others are still tried.
void start_watching_libraries(FolderWatcher& watcher, std::span<const Library> libraries) {
    for (const Library& library : libraries) {
        for (const fs::path& path : library.paths) {
            if (!metadata_readable(path)) {
                KLOG_DEBUG(kFileWatcherLogTarget, "Skipping non-existent path: {}", shown(path));
                continue;
            }
            if (auto watched = watcher.watch_folder(path); !watched) {
                KLOG_WARN(kFileWatcherLogTarget, "Failed to watch {}: {}", shown(path),
                          watched.error().text());
            }
        }
    }
}

// ---- Pending folders ----

void PendingFolders::insert(fs::path folder) {
    for (const fs::path& waiting : folders_) {
        if (path_inside(folder, waiting)) {
            return;
        }
    }
    const auto first_nested = std::find_if(folders_.begin(), folders_.end(),
                                           [&](const auto& f) { return path_inside(f, folder); });
    if (first_nested == folders_.end()) {
        folders_.push_back(std::move(folder));
        return;
    }
    *first_nested = std::move(folder);
    // Stays valid during the removal, which only moves elements behind it.
    const fs::path& kept = *first_nested;
    folders_.erase(std::remove_if(std::next(first_nested), folders_.end(),
                                  [&](const fs::path& f) { return path_inside(f, kept); }),
                   folders_.end());
}

std::optional<fs::path> PendingFolders::take_first() {
    if (folders_.empty()) {
        return std::nullopt;
    }
    fs::path first = std::move(folders_.front());
    folders_.erase(folders_.begin());
    return first;
}

// ---- The event loop ----

BatchPlan plan_batch(const WatchBatch& batch, const WatchedPaths& watched) {
    std::vector<fs::path> candidates;
    {
        std::lock_guard lock(watched.mutex());
        for (const WatchEvent& event : batch) {
            KLOG_DEBUG(kFileWatcherLogTarget, "Event: {} at {}", watch_event_kind_name(event.kind),
                       shown(event.path));
            const bool inside = watched.holds_inside_locked(event.path);
            KLOG_DEBUG(kFileWatcherLogTarget, "Path {} in library: {}", shown(event.path), inside);
            if (!inside) {
                continue;
            }
            std::error_code ec;
            const fs::file_status status = fs::status(event.path, ec);
            // Files are rescanned through their folder. Folders and vanished paths stand for
            // themselves and are told apart below.
            if (!ec && fs::is_regular_file(status) && event.path.has_parent_path()) {
                candidates.push_back(event.path.parent_path());
            } else {
                candidates.push_back(event.path);
            }
        }
    }

    std::vector<fs::path> distinct;
    for (fs::path& candidate : candidates) {
        if (std::none_of(distinct.begin(), distinct.end(),
                         [&](const fs::path& taken) { return same_path(taken, candidate); })) {
            distinct.push_back(std::move(candidate));
        }
    }

    // Vanished paths never hide an existing folder: a file renamed inside A leaves A to rescan,
    // which finds the new name.
    PendingFolders folders;
    BatchPlan plan;
    for (fs::path& path : distinct) {
        // Checked only now, so a path that vanished after the first look is also taken as stale.
        if (!metadata_readable(path)) {
            plan.stale_paths.push_back(std::move(path));
        } else {
            folders.insert(std::move(path));
        }
    }
    plan.folders = folders.folders();
    KLOG_DEBUG(kFileWatcherLogTarget, "Processing {} existing paths, {} stale paths",
               plan.folders.size(), plan.stale_paths.size());
    return plan;
}

// Runs until recv gives nothing more. A watcher error is only logged, and the loop goes on with
// the next message.
void watcher_event_loop(base::Receiver<WatcherMessage> messages,
                        std::shared_ptr<const WatchedPaths> watched,
                        std::shared_ptr<AutoRescanner> rescanner) {
    KLOG_DEBUG(kFileWatcherLogTarget, "File watcher event loop started");
    while (auto message = messages.recv()) {
        if (const auto* error = std::get_if<WatcherError>(&*message)) {
            KLOG_WARN(kFileWatcherLogTarget, "File watcher error: {}", error->text());
            continue;
        }
        const auto& batch = std::get<WatchBatch>(*message);
        KLOG_DEBUG(kFileWatcherLogTarget, "Received {} file system events", batch.size());
        BatchPlan plan = plan_batch(batch, *watched);
        for (const fs::path& folder : plan.folders) {
            KLOG_INFO(kFileWatcherLogTarget, "File change detected, triggering scan: {}",
                      shown(folder));
            // Announced before the work is queued, and for every folder in the plan, even if the
            // queue then merges it into a waiting one.
            rescanner->host().emit("library-folder-changed",
                                   json::to_text(json::Json(path_text(folder))));
        }
        if (plan.folders.empty() && !plan.stale_paths.empty()) {
            KLOG_INFO(kFileWatcherLogTarget, "No scan needed, cleaning up {} stale paths",
                      plan.stale_paths.size());
        }
        // enqueue returns at once when both lists are empty, so a batch outside the library needs
        // no check here.
        rescanner->enqueue(std::move(plan.folders), std::move(plan.stale_paths));
    }
    KLOG_DEBUG(kFileWatcherLogTarget, "File watcher event loop ended");
}

}  // namespace kestu::library
