// A real inotify watch on a temporary library, with a short debounce: changes on disk reach the
// library through the event loop and the automatic rescans.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/inotify.h>

#include <cerrno>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/log_testing.hpp"
#include "library/watcher/file_watcher.hpp"
#include "watcher_support.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Sets up the whole chain on real folders, from the watcher to the library. Nothing exists until a
// test calls start(), because tests pass their own options or scan task.
class WatchedLibrary : public ::testing::Test {
  protected:
    void start(InotifyWatcher::Options options = {}, WatcherScanTask task = {}) {
        fs::create_directories(root_);
        fs::create_directories(outside_);
        // The database lies beside root_, not in it, so writing to it raises no events in the
        // watched tree.
        auto db = Database::open(dir_.path() / "data" / "library.db");
        ASSERT_TRUE(db) << db.error().text();
        library_id_ = db->get_or_create_library_for_folder(root_.string(), root_).value();
        host_ = std::make_shared<RecordingHost>(std::move(*db));

        // Only the default is swapped: a debounce that a test sets itself is kept, and options
        // left alone get 40 ms, which keeps the waits short.
        if (options.debounce == kDefaultDebounce) {
            options.debounce = std::chrono::milliseconds(40);
        }
        rescanner_ = std::make_shared<AutoRescanner>(runtime_, host_,
                                                     task ? std::move(task) : counter_.task());
        auto [sender, receiver] = base::make_unbounded_channel<WatcherMessage>();
        auto watcher = FolderWatcher::create(std::move(sender), std::move(options));
        ASSERT_TRUE(watcher) << watcher.error().text();
        watcher_.emplace(std::move(*watcher));
        // The sender went to the watcher and the receiver goes to this thread. The loop starts
        // before root_ is watched, so the first event already has a reader.
        loop_ = std::thread(watcher_event_loop, std::move(receiver), watcher_->watched_paths(),
                            rescanner_);
        ASSERT_TRUE(watcher_->watch_folder(root_));
    }

    // The order matters: with the channel still open the join would not return, and once the loop
    // has ended it can queue no more work, so idle() is final. The two checks cover a start() that
    // stopped at a failed assertion.
    void TearDown() override {
        watcher_.reset();  // closes the channel: the loop ends
        if (loop_.joinable()) {
            loop_.join();
        }
        if (rescanner_) {
            EXPECT_TRUE(wait_until([&] { return rescanner_->idle(); }));
        }
    }

    bool library_holds(std::set<std::string> paths) {
        return wait_until([&] { return host_->track_paths() == paths; });
    }

    base::Runtime runtime_{1, 2};
    TempFolder dir_;
    fs::path root_ = dir_.path() / "music";
    // In the same temporary folder as root_, so fs::rename can move files between them, which
    // fails across file systems; it is not below root_, so the watch does not cover it.
    fs::path outside_ = dir_.path() / "elsewhere";
    std::int64_t library_id_ = 0;
    CountingScanTask counter_;
    std::shared_ptr<RecordingHost> host_;
    std::shared_ptr<AutoRescanner> rescanner_;
    std::optional<FolderWatcher> watcher_;
    std::thread loop_;
};

TEST_F(WatchedLibrary, EachKindOfChangeShowsInTheLibrary) {
    start();
    const fs::path album = root_ / "Album";
    const std::string a = (album / "a.wav").string();
    const std::string b = (album / "b.wav").string();
    const std::string c = (album / "c.wav").string();

    write_wav(a, 800);
    ASSERT_TRUE(library_holds({a})) << "created";
    EXPECT_EQ(host_->track(a)->library_id, library_id_);

    // A length of 16000 is expected to last 2000 ms, 8 per ms, so the first version with 800
    // lasted 100 ms. The time stamp moves 5 s ahead so that it surely differs from the first
    // write's.
    write_wav(a, 16000);
    fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(5));
    ASSERT_TRUE(wait_until([&] {
        auto track = host_->track(a);
        return track && track->duration == core::Duration::from_millis(2000);
    })) << "modified";

    fs::rename(a, b);
    ASSERT_TRUE(library_holds({b})) << "renamed";

    // Written outside first, so the watched tree sees a bare move and no write. For the move out
    // below, only the old name lies in the watched tree.
    write_wav(outside_ / "c.wav", 800);
    fs::rename(outside_ / "c.wav", c);
    ASSERT_TRUE(library_holds({b, c})) << "moved in";

    fs::rename(b, outside_ / "b.wav");
    ASSERT_TRUE(library_holds({c})) << "moved out";

    fs::remove(c);
    ASSERT_TRUE(library_holds({})) << "deleted";

    // Every rescan also refreshed the cached and stored folder tree.
    EXPECT_TRUE(host_->folder_tree().has_value());
}

TEST_F(WatchedLibrary, NewFoldersAreWatchedAsTheyAppear) {
    start();
    const fs::path deep = root_ / "New" / "Deeper";
    // Deeper may exist before New has a watch of its own, and then its creation raises no event.
    // The folders hold no file yet, so the wait goes by the announcement and not by tracks.
    fs::create_directories(deep);
    ASSERT_TRUE(wait_until([&] { return host_->announced(root_ / "New"); }));
    // Only a watch on the new folders themselves sees files written inside them now.
    write_wav(deep / "x.wav", 800);
    EXPECT_TRUE(library_holds({(deep / "x.wav").string()}));
}

TEST_F(WatchedLibrary, BurstAcrossSiblingFoldersRescansEachFolderOnce) {
    // The first rescan waits at a gate, so the whole burst arrives while a run is active.
    std::mutex mutex;
    std::condition_variable opened;
    bool gate_open = false;
    const fs::path gate = root_ / "gate";
    // start() takes the given task in place of the counter's, so the gate wraps the counting task
    // to keep the counts.
    auto counted = counter_.task();
    start({}, [&, counted](const WatcherScanRequest& request) {
        if (request.folder_path == gate) {
            std::unique_lock lock(mutex);
            opened.wait(lock, [&] { return gate_open; });
        }
        return counted(request);
    });
    write_wav(gate / "g.wav", 800);
    // Announced but not yet counted means that the run for the gate folder has begun and is held
    // before it reaches counted().
    ASSERT_TRUE(wait_until([&] { return counter_.count(gate) == 0 && host_->announced(gate); }));

    std::set<std::string> expected = {(gate / "g.wav").string()};
    std::vector<fs::path> siblings;
    for (int i = 0; i < 6; ++i) {
        const fs::path folder = root_ / fmt::format("S{}", i);
        for (int j = 0; j < 3; ++j) {
            const fs::path file = folder / fmt::format("{}.wav", j);
            write_wav(file, 800);
            expected.insert(file.string());
        }
        siblings.push_back(folder);
    }
    // Written after the siblings, so once it is pending the burst has reached the queue. With 6 *
    // 3 sibling files, this one and the gate's, 20 paths are expected.
    const fs::path last = root_ / "last";
    write_wav(last / "z.wav", 800);
    expected.insert((last / "z.wav").string());
    ASSERT_TRUE(wait_until([&] {
        const auto pending = rescanner_->pending_folders();
        return std::find(pending.begin(), pending.end(), last) != pending.end();
    }));
    {
        std::lock_guard lock(mutex);
        gate_open = true;
    }
    opened.notify_all();

    ASSERT_TRUE(library_holds(expected));
    // All tracks can be there while a second rescan of a sibling still waits, so the counts are
    // read after idle().
    ASSERT_TRUE(wait_until([&] { return rescanner_->idle(); }));
    for (const fs::path& folder : siblings) {
        EXPECT_EQ(counter_.count(folder), 1u) << folder;
    }
    EXPECT_EQ(counter_.count(last), 1u);
}

TEST_F(WatchedLibrary, QueueOverflowRescansTheRoot) {
    log::testing::Capture capture("kestu_app_lib=trace");
    start();
    watcher_->watcher().simulate_overflow();
    ASSERT_TRUE(wait_until([&] { return counter_.count(root_) == 1; }));
    EXPECT_TRUE(capture.contains("File watcher error: event queue overflowed"));
}

TEST_F(WatchedLibrary, WatchLimitRescansTheRootAndKeepsWatching) {
    log::testing::Capture capture("kestu_app_lib=trace");
    InotifyWatcher::Options options;
    // Keeps the contract of the system call: -1 with errno set. ENOSPC is what inotify reports
    // when the user's watches are used up; other names go to the real call.
    options.add_watch = [](int fd, const char* path, std::uint32_t mask) {
        if (fs::path(path).filename() == "limited") {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    };
    start(std::move(options));
    fs::create_directories(root_ / "limited");
    ASSERT_TRUE(wait_until([&] { return counter_.count(root_) == 1; }));
    EXPECT_TRUE(capture.contains("File watcher error: watch limit reached"));

    const std::string later = (root_ / "later" / "x.wav").string();
    write_wav(later, 800);
    EXPECT_TRUE(library_holds({later}));
}

// The names below `folder` that are folders, depth first in listing order, as a walk on one
// thread meets them, except what lies below a folder named `cut`.
void folders_in_walk_order(const fs::path& folder, const std::string& cut,
                           std::vector<fs::path>& out) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_directory()) {
            // A folder is listed before what lies below it, and `cut` itself is listed too.
            // directory_iterator promises no sorting, so the expected order is read from the disk
            // and not built from the names.
            out.push_back(entry.path());
            if (entry.path().filename() != cut) {
                folders_in_walk_order(entry.path(), cut, out);
            }
        }
    }
}

// A wide tree is watched across the pool: every folder's changes come through, and the folders
// refused at the watch limit are reported in the order a walk meets them.
TEST(InotifyTreeTest, AWideTreeIsWatchedWholeAndItsRefusalsComeInWalkOrder) {
    TempFolder dir;
    const fs::path root = dir.path() / "music";
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 4; ++b) {
            for (int c = 0; c < 3; ++c) {
                fs::create_directories(root / fmt::format("a{}", a) / fmt::format("b{}", b) /
                                       fmt::format("c{}", c));
            }
        }
    }
    std::vector<fs::path> walked;
    // The tree has 8 * 4 * 3 = 96 leaves. Cutting at b1 drops 8 * 3 of them, which get no watch,
    // and leaves 72 leaves and 8 refused folders.
    folders_in_walk_order(root, "b1", walked);
    std::vector<fs::path> refused;
    std::vector<fs::path> leaves;
    for (const fs::path& folder : walked) {
        if (folder.filename() == "b1") {
            refused.push_back(folder);
        } else if (folder.filename().string().starts_with('c')) {
            leaves.push_back(folder);
        }
    }

    InotifyWatcher::Options options;
    options.debounce = std::chrono::milliseconds(20);
    options.add_watch = [](int fd, const char* path, std::uint32_t mask) {
        if (fs::path(path).filename() == "b1") {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    };
    auto [sender, receiver] = base::make_unbounded_channel<WatcherMessage>();
    auto watcher = InotifyWatcher::create(std::move(sender), std::move(options));
    ASSERT_TRUE(watcher) << watcher.error().text();
    ASSERT_TRUE((*watcher)->watch(root));

    for (const fs::path& leaf : leaves) {
        std::ofstream(leaf / "new.flac") << "x";
    }
    std::optional<WatcherError> limit;
    std::set<fs::path> changed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (changed.size() < leaves.size() && std::chrono::steady_clock::now() < deadline) {
        // The short wait lets the loop look at the deadline again when nothing comes.
        auto message = receiver.recv_for(std::chrono::milliseconds(200));
        if (!message) {
            continue;
        }
        if (auto* error = std::get_if<WatcherError>(&*message)) {
            limit = *error;
            continue;
        }
        for (const WatchEvent& event : std::get<WatchBatch>(*message)) {
            if (event.path.filename() == "new.flac") {
                changed.insert(event.path.parent_path());
            }
        }
    }
    EXPECT_EQ(changed, std::set<fs::path>(leaves.begin(), leaves.end()));
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->message, "watch limit reached, changes below these folders are not seen");
    // A vector, so the order counts here; the changed folders were gathered in a set because one
    // file can raise several events.
    EXPECT_EQ(limit->paths, refused);
}

}  // namespace
}  // namespace kestu::library
