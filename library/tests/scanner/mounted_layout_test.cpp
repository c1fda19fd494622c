// Library folders on real mounted file systems: a drive unmounted from a root or from a folder
// inside one, another drive mounted in its place, a mount point the automounter removed. Each
// test runs in a fresh process of its own, in a private mount namespace, and scans as an
// ordinary user (the unreadable lost+found of a fresh drive is what such a user meets).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "library/database/database_detail.hpp"
#include "library/scanner/scan_task.hpp"
#include "library/tests/database/fixture_library.hpp"
#include "library/tests/wav_file.hpp"
#include "library/watcher/watcher_rescan.hpp"
#include "scan_support.hpp"

extern char** environ;

namespace kestu::library {
namespace {

using namespace ::testing;
namespace fs = std::filesystem;

constexpr const char* kChildVariable = "KESTU_MOUNT_NAMESPACE_SKIP_FILE";

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Runs the current test again in a fresh process (one thread, so that a namespace of its own
// holds every thread it starts later) and takes its result. Answers true in that process; in
// the caller, `skipped` receives why that process skipped the test, if it did.
bool in_fresh_process(std::string& skipped) {
    if (std::getenv(kChildVariable) != nullptr) {
        return true;
    }
    const auto* info = UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const testing::TempFolder scratch("kestu-ns");
    const std::string skip_file = (scratch.path() / "skip").string();
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env_texts.emplace_back(*entry);
    }
    env_texts.push_back(std::string(kChildVariable) + "=" + skip_file);
    std::vector<char*> env;
    for (std::string& text : env_texts) {
        env.push_back(text.data());
    }
    env.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter_arg = filter;
    std::vector<char*> argv = {program.data(), filter_arg.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), env.data()) != 0) {
        ADD_FAILURE() << "cannot start the test's own process: " << std::strerror(errno);
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (std::ifstream file(skip_file); file) {
        std::getline(file, skipped);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test's own process failed";
    return false;
}

// The capabilities of this process (for a user namespace's root, which an ordinary user can be).
struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
};

// A private mount namespace, and the means to act as an ordinary user inside it: real root
// takes the uid and gid of "nobody"; an ordinary user, who is root of a user namespace of its
// own there, sets aside its capabilities.
class MountNamespace {
  public:
    // Empty on success, else why it cannot be had.
    std::string enter() {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        root_ = uid == 0;
        if (root_) {
            if (::unshare(CLONE_NEWNS) != 0) {
                return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            }
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNS): ") + std::strerror(errno);
            }
            write_text("/proc/self/setgroups", "deny");
            write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making / private: ") + std::strerror(errno);
        }
        return {};
    }

    void become_ordinary() { act_as(true); }
    void become_privileged() { act_as(false); }

    // A fresh tmpfs at `where`; with `lost_found`, holding only what a fresh ext4 holds: a
    // lost+found an ordinary user cannot read.
    void mount_drive(const fs::path& where, bool lost_found) {
        become_privileged();
        EXPECT_EQ(::mount("kestu-drive", where.c_str(), "tmpfs", 0, "mode=0755"), 0)
            << std::strerror(errno);
        if (lost_found) {
            // As root's own 0700 folder is to an ordinary user; a user namespace's root owns
            // what it makes, so there the folder's mode says no to everyone.
            EXPECT_EQ(::mkdir((where / "lost+found").c_str(), root_ ? 0700 : 0), 0);
        }
        become_ordinary();
    }

    void unmount(const fs::path& where) {
        become_privileged();
        EXPECT_EQ(::umount2(where.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        become_ordinary();
    }

    // Does `work` with the privileges the namespace was entered with, then goes back to being
    // ordinary.
    template <class Work>
    void privileged(Work&& work) {
        become_privileged();
        work();
        become_ordinary();
    }

  private:
    // Real root gives up its uid and gid for a while; a user namespace's root its capabilities
    // (they stay permitted, so they can be taken up again).
    void act_as(bool ordinary) {
        if (ordinary_ == ordinary) {
            return;
        }
        ordinary_ = ordinary;
        if (root_) {
            // Only root may set the gid: the uid goes last and comes back first.
            if (ordinary) {
                ASSERT_EQ(::setegid(65534), 0);
                ASSERT_EQ(::seteuid(65534), 0);
            } else {
                ASSERT_EQ(::seteuid(0), 0);
                ASSERT_EQ(::setegid(0), 0);
            }
            return;
        }
        Capabilities caps;
        ASSERT_EQ(::syscall(SYS_capget, &caps.header, caps.data), 0);
        for (auto& set : caps.data) {
            set.effective = ordinary ? 0 : set.permitted;
        }
        ASSERT_EQ(::syscall(SYS_capset, &caps.header, caps.data), 0);
    }

    bool root_ = false;
    bool ordinary_ = false;
};

#define KESTU_IN_OWN_MOUNT_NAMESPACE(ns)                      \
    if (std::string skipped; !in_fresh_process(skipped)) {    \
        if (!skipped.empty()) {                               \
            GTEST_SKIP() << skipped;                          \
        }                                                     \
        return;                                               \
    }                                                         \
    if (const std::string why = (ns).enter(); !why.empty()) { \
        write_text(std::getenv(kChildVariable), why + "\n");  \
        GTEST_SKIP() << why;                                  \
    }

class MountedLayoutTest : public ::testing::Test {
  protected:
    // Back to the privileges the test began with, the drives detached, so the folder goes.
    void TearDown() override {
        ns_.become_privileged();
        for (const fs::path& point : {music_ / "usb", music_}) {
            while (::umount2(point.c_str(), MNT_DETACH) == 0) {
            }
        }
    }

    // Made before the test turns ordinary: the folders an ordinary user must write to.
    void prepare() {
        fs::permissions(dir_.path(), fs::perms(0755));
        fs::create_directories(dir_.path() / "data");
        fs::permissions(dir_.path() / "data", fs::perms(0777));
        fs::create_directories(music_);
        fs::permissions(music_, fs::perms(0777));
        ns_.become_ordinary();
    }

    void write_tracks(const fs::path& folder, int count) {
        ns_.privileged([&] {
            for (int i = 0; i < count; ++i) {
                testing::write_wav(folder / ("Album " + std::to_string(i / 5)) /
                                       ("track " + std::to_string(i) + ".wav"),
                                   80, {{"INAM", "Song " + std::to_string(i)}});
            }
        });
    }

    FolderScanRequest user_scan(const fs::path& folder) {
        FolderScanRequest request;
        request.progress = sink_;
        request.db_path = db_path_;
        request.folder = folder.string();
        request.folder_path = folder;
        request.artwork_dir = dir_.path() / "data" / "artwork";
        request.cancel_flag = std::make_shared<std::atomic<bool>>(false);
        return request;
    }

    // The start-up rescan and the watcher's rescans of one folder.
    WatcherScanRequest auto_scan(const fs::path& folder, std::vector<fs::path> stale = {}) {
        WatcherScanRequest request;
        request.db_path = db_path_;
        request.folder = folder.string();
        request.folder_path = folder;
        request.artwork_dir = dir_.path() / "data" / "artwork";
        request.library_id = library_id();
        request.stale_paths = std::move(stale);
        request.folder_exists = fs::is_directory(folder);
        request.cancel_flag = std::make_shared<std::atomic<bool>>(false);
        return request;
    }

    Database db() { return testing::must(Database::open(db_path_), "open"); }
    std::int64_t library_id() {
        auto database = db();
        return testing::number(database, "SELECT COALESCE(MAX(id), 1) FROM libraries");
    }

    // What the user would lose: every track's id with its plays, and every playlist entry.
    std::vector<std::string> kept_state() {
        auto database = db();
        auto state = testing::texts(
            database, "SELECT id || ':' || path || ':' || play_count FROM tracks ORDER BY id");
        state.push_back(
            std::to_string(testing::number(database, "SELECT COUNT(*) FROM playlist_tracks")));
        return state;
    }

    void add_plays_and_playlist() {
        auto database = db();
        testing::must(database.execute("UPDATE tracks SET play_count = id % 7 + 1"), "plays");
        const auto playlist = testing::must(database.create_playlist("All", std::nullopt), "list");
        testing::must(database.execute("INSERT INTO playlist_tracks (playlist_id, track_id, "
                                       "position) SELECT ?, id, id FROM tracks",
                                       playlist),
                      "entries");
    }

    std::int64_t tracks() {
        auto database = db();
        return testing::number(database, "SELECT COUNT(*) FROM tracks");
    }

    std::string kept_notice(const fs::path& folder, std::int64_t count) {
        return fmt::format("The folder {} is empty or not mounted: its {} tracks were kept",
                           folder.string(), count);
    }

    testing::TempFolder dir_;
    fs::path music_ = dir_.path() / "Music";
    fs::path db_path_ = dir_.path() / "data" / "library.db";
    std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
    MountNamespace ns_;
};

TEST_F(MountedLayoutTest, ARootShowingOnlyAnotherDrivesLostAndFoundKeepsEverything) {
    KESTU_IN_OWN_MOUNT_NAMESPACE(ns_);
    prepare();
    ns_.mount_drive(music_, false);
    write_tracks(music_, 30);
    testing::must(scan_folder_task(user_scan(music_)), "first scan");
    ASSERT_EQ(tracks(), 30);
    add_plays_and_playlist();
    const auto before = kept_state();

    // The drive goes; another, fresh one is mounted in its place.
    ns_.unmount(music_);
    ns_.mount_drive(music_, true);
    auto scanned = testing::must(scan_folder_task(user_scan(music_)), "user's scan");
    EXPECT_EQ(scanned.progress.notice, kept_notice(music_, 30));
    EXPECT_EQ(kept_state(), before);
    auto rescanned = testing::must(watcher_scan_task(auto_scan(music_)), "start-up rescan");
    EXPECT_EQ(rescanned.notice, kept_notice(music_, 30));
    EXPECT_EQ(kept_state(), before);

    // Nothing mounted at all: the bare mount point.
    ns_.unmount(music_);
    EXPECT_TRUE(testing::must(scan_folder_task(user_scan(music_)), "bare").progress.notice);
    EXPECT_EQ(kept_state(), before);

    ns_.mount_drive(music_, false);
    write_tracks(music_, 30);
    scanned = testing::must(scan_folder_task(user_scan(music_)), "back");
    EXPECT_EQ(scanned.progress.notice, std::nullopt);
    EXPECT_EQ(kept_state(), before);
}

TEST_F(MountedLayoutTest, ADriveUnmountedInsideARootKeepsItsTracksAndOnlyTheDeletedGo) {
    KESTU_IN_OWN_MOUNT_NAMESPACE(ns_);
    prepare();
    const fs::path local = music_ / "local";
    const fs::path usb = music_ / "usb";
    write_tracks(local, 10);
    write_tracks(local / "old", 5);
    ns_.privileged([&] { fs::create_directories(usb); });
    ns_.mount_drive(usb, true);
    write_tracks(usb, 25);
    testing::must(scan_folder_task(user_scan(music_)), "first scan");
    ASSERT_EQ(tracks(), 40);
    add_plays_and_playlist();

    // A folder the user deleted goes, the unmounted drive's tracks stay: by the user's scan and
    // by the start-up rescan alike.
    ns_.privileged([&] { fs::remove_all(local / "old"); });
    ns_.unmount(usb);
    auto scanned = testing::must(scan_folder_task(user_scan(music_)), "user's scan");
    EXPECT_EQ(scanned.progress.notice, kept_notice(usb, 25));
    EXPECT_EQ(tracks(), 35);
    const auto before = kept_state();
    auto rescanned = testing::must(watcher_scan_task(auto_scan(music_)), "start-up rescan");
    EXPECT_EQ(rescanned.notice, kept_notice(usb, 25));
    EXPECT_EQ(kept_state(), before);

    // The automounter removes its mount point: gone, but it was a drive at the last scan.
    ns_.privileged([&] { fs::remove(usb); });
    scanned = testing::must(scan_folder_task(user_scan(music_)), "mount point gone");
    EXPECT_EQ(scanned.progress.notice, kept_notice(usb, 25));
    EXPECT_EQ(kept_state(), before);
    rescanned = testing::must(watcher_scan_task(auto_scan(fs::path(), {usb})), "vanished");
    EXPECT_EQ(kept_state(), before);

    // An unreadable folder alone deletes nothing below it.
    ns_.privileged([&] { fs::permissions(local / "Album 0", fs::perms::none); });
    scanned = testing::must(scan_folder_task(user_scan(music_)), "unreadable");
    EXPECT_EQ(kept_state(), before);
    rescanned = testing::must(watcher_scan_task(auto_scan(local)), "unreadable rescan");
    EXPECT_EQ(kept_state(), before);
    ns_.privileged([&] { fs::permissions(local / "Album 0", fs::perms(0755)); });

    ns_.privileged([&] { fs::create_directories(usb); });
    ns_.mount_drive(usb, true);
    write_tracks(usb, 25);
    rescanned = testing::must(watcher_scan_task(auto_scan(music_)), "back");
    EXPECT_EQ(rescanned.notice, std::nullopt);
    EXPECT_EQ(kept_state(), before);
}

}  // namespace
}  // namespace kestu::library
