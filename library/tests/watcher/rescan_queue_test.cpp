// What lies between the watcher and the rescans, tested without the kernel: path rules, the
// debouncer, the pending folders, how a batch is classified, and the automatic rescans.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>

#include "base/json.hpp"
#include "library/tests/matchers.hpp"
#include "library/watcher/file_watcher.hpp"
#include "library/watcher/watcher_rescan.hpp"
#include "watcher_support.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(PathRules, ComponentsCompareExactly) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
        bool a_inside_b;
    };
    // Nesting is tested as a inside b, and a path counts as inside itself. Doubled slashes, a
    // trailing slash and a "." make no difference; case does, and names count whole: /m/Music2/x
    // starts with the letters of /m/Music but is not inside it.
    const Case cases[] = {
        {"/m/Music", "/m/Music/", true, true},     {"/m//Music/./", "/m/Music", true, true},
        {"/m/music", "/m/Music", false, false},    {"/m/Music2/x", "/m/Music", false, false},
        {"/m/Music/a/b", "/m/Music", false, true}, {"/m/Music", "/m/Music/a", false, false},
        {"m/Music", "/m/Music", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(path_inside(c.a, c.b), c.a_inside_b) << c.a << " in " << c.b;
    }
}

TEST(DebouncerTest, OneBatchPerWindowEachPathOnce) {
    using namespace std::chrono_literals;
    Debouncer debouncer(500ms);
    const Debouncer::Clock::time_point t0{};
    EXPECT_FALSE(debouncer.deadline());
    debouncer.add("/m/a", WatchEventKind::Any, t0);
    debouncer.add("/m/b", WatchEventKind::Any, t0 + 100ms);
    debouncer.add("/m/a", WatchEventKind::Rescan, t0 + 200ms);
    // The window opens with the first path and later ones do not extend it: adds at 0, 100 and 200
    // ms are all due at 500, not 700. Otherwise a steady stream of changes could put off its batch
    // without end.
    EXPECT_EQ(debouncer.deadline(), t0 + 500ms);
    EXPECT_THAT(debouncer.take_due(t0 + 499ms), IsEmpty());
    // The repeated /m/a keeps its first place but takes the later Rescan kind; /m/b goes along
    // although it has waited just 400 ms.
    EXPECT_THAT(debouncer.take_due(t0 + 500ms),
                ElementsAre(WatchEvent{"/m/a", WatchEventKind::Rescan},
                            WatchEvent{"/m/b", WatchEventKind::Any}));
    EXPECT_FALSE(debouncer.deadline());
}

TEST(PendingFoldersTest, NestedFoldersMergeIntoTheOuterOne) {
    PendingFolders pending;
    pending.insert("/m/A/x");
    pending.insert("/m/B");
    pending.insert("/m/A/y");
    pending.insert("/m/B/deep");  // inside a waiting folder: nothing new
    pending.insert("/m/A");       // takes the place of /m/A/x and absorbs /m/A/y
    pending.insert("/m/B/");      // the same folder
    // /m/A stands first because it took over the slot of /m/A/x, queued before /m/B; appended at
    // the end it would come second. An empty queue gives no value.
    EXPECT_THAT(pending.folders(), ElementsAre(fs::path("/m/A"), fs::path("/m/B")));
    EXPECT_EQ(pending.take_first(), fs::path("/m/A"));
    EXPECT_EQ(pending.take_first(), fs::path("/m/B"));
    EXPECT_FALSE(pending.take_first());
}

// Runs plan_batch on real files, because the result depends on the disk: a path below the watched
// folder that SetUp did not create comes back as stale.
class BatchPlanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_wav(root_ / "A" / "new.wav", 10);
        write_wav(root_ / "B" / "y.wav", 10);
        fs::create_directories(root_ / "A" / "Sub");
        // Beside the watched folder and starting with its name, so a plain comparison of text
        // would take it for part of Music.
        fs::create_directories(dir_.path() / "Music2");
        watched_.insert(root_);
    }
    BatchPlan plan(std::vector<fs::path> paths) {
        WatchBatch batch;
        for (auto& path : paths) {
            batch.push_back({std::move(path), WatchEventKind::Any});
        }
        return plan_batch(batch, watched_);
    }

    TempFolder dir_;
    fs::path root_ = dir_.path() / "Music";
    WatchedPaths watched_;
};

TEST_F(BatchPlanTest, RenamedFileKeepsItsFolderForTheRescan) {
    // old.wav is not on disk, so it is stale, yet it still gives its folder; new.wav gives the
    // same one, and A is listed once.
    const auto result = plan({root_ / "A" / "old.wav", root_ / "A" / "new.wav"});
    EXPECT_THAT(result.folders, ElementsAre(root_ / "A"));
    EXPECT_THAT(result.stale_paths, ElementsAre(root_ / "A" / "old.wav"));
}

TEST_F(BatchPlanTest, EverySiblingFolderIsKept) {
    // The two folders are not widened to root_, their common parent, which would rescan more than
    // was touched.
    const auto result = plan({root_ / "A" / "new.wav", root_ / "B" / "y.wav"});
    EXPECT_THAT(result.folders, ElementsAre(root_ / "A", root_ / "B"));
    EXPECT_THAT(result.stale_paths, IsEmpty());
}

TEST_F(BatchPlanTest, AFolderAndOneBelowItGiveTheOuterFolder) {
    // Sub is a folder and stands for itself, new.wav for its parent A, which then takes Sub in.
    // Gone is missing, so it is listed as stale and its folder is A again.
    const auto result = plan({root_ / "A" / "Sub", root_ / "A" / "new.wav", root_ / "A" / "Gone"});
    EXPECT_THAT(result.folders, ElementsAre(root_ / "A"));
    EXPECT_THAT(result.stale_paths, ElementsAre(root_ / "A" / "Gone"));
}

TEST_F(BatchPlanTest, PathsOutsideTheWatchedFoldersAreLeftOut) {
    const auto result = plan({dir_.path() / "Music2", dir_.path() / "Music2" / "gone.wav"});
    EXPECT_THAT(result.folders, IsEmpty());
    EXPECT_THAT(result.stale_paths, IsEmpty());
}

// A scan task that records its requests and, while `hold` is set, waits to be released.
class FakeScan {
  public:
    // The task keeps a pointer to this object, so the FakeScan must outlive every run of it; the
    // fixture declares scan_ before rescanner_ and waits for idle() in TearDown.
    WatcherScanTask task() {
        return [this](const WatcherScanRequest& request)
                   -> std::expected<WatcherScanOutcome, std::string> {
            std::unique_lock lock(mutex_);
            requests_.push_back(request);
            // The place of this scan among all so far, counted from 1. After allow(6) the sixth
            // scan runs to its end and the seventh waits below.
            const std::size_t number = requests_.size();
            changed_.notify_all();
            // The wait gives up the mutex, so a test can read requests() and change the brakes
            // while the scan stands still. Both brakes must be off: hold_ false and the number
            // within the allowance.
            changed_.wait(lock, [&] { return !hold_ && number <= allowed_; });
            // Read after the wait, so a cancel() that came while the scan stood still is seen; a
            // request without a flag counts as not cancelled.
            cancelled_.push_back(request.cancel_flag && request.cancel_flag->load());
            // The 3 and 1 come back as files_added and files_failed in the closing event.
            WatcherScanOutcome outcome{3, 1, request.folder, library_changed_};
            outcome.notice = notice_;
            return outcome;
        };
    }
    void report_notice(std::optional<std::string> notice) {
        std::lock_guard lock(mutex_);
        notice_ = std::move(notice);
    }
    void report_changes(bool changed) {
        std::lock_guard lock(mutex_);
        library_changed_ = changed;
    }
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        hold_ = on;
        changed_.notify_all();
    }
    // Only the first `count` scans run to their end; the next one waits.
    void allow(std::size_t count) {
        std::lock_guard lock(mutex_);
        allowed_ = count;
        changed_.notify_all();
    }
    std::vector<WatcherScanRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Whether each scan, as it ended, saw its cancel flag set.
    std::vector<bool> cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    bool library_changed_ = true;
    std::optional<std::string> notice_;
    std::size_t allowed_ = SIZE_MAX;
    std::vector<WatcherScanRequest> requests_;
    std::vector<bool> cancelled_;
};

class AutoRescanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "A");
        auto db = Database::open(dir_.path() / "library.db");
        ASSERT_TRUE(db);
        library_id_ = db->get_or_create_library_for_folder(root_.string(), root_).value();
        host_ = std::make_shared<RecordingHost>(std::move(*db));
        rescanner_ = std::make_shared<AutoRescanner>(runtime_, host_, scan_.task());
    }
    // Both brakes are let go before the wait: a test that stopped at a failed assertion may have
    // left a scan standing, and idle() would then not come.
    void TearDown() override {
        scan_.hold(false);
        scan_.allow(SIZE_MAX);
        EXPECT_TRUE(wait_until([&] { return rescanner_->idle(); }));
    }

    base::Runtime runtime_{1, 2};
    TempFolder dir_;
    fs::path root_ = dir_.path() / "Music";
    std::int64_t library_id_ = 0;
    FakeScan scan_;
    std::shared_ptr<RecordingHost> host_;
    std::shared_ptr<AutoRescanner> rescanner_;
};

TEST_F(AutoRescanTest, StalePathsQueuedWithoutAFolderGetARunOfTheirOwn) {
    scan_.hold(true);
    rescanner_->enqueue({root_ / "A"}, {});
    // The first run must be active before the second enqueue, so that the stale path meets a busy
    // rescanner and not an idle one.
    ASSERT_TRUE(wait_until([&] { return scan_.requests().size() == 1; }));
    rescanner_->enqueue({}, {root_ / "A" / "gone.wav"});
    scan_.hold(false);
    ASSERT_TRUE(wait_until([&] { return rescanner_->idle(); }));

    const auto requests = scan_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The run of A had already started with its own list, so the path gets a second run, one
    // without a folder: an empty path and folder_exists false.
    EXPECT_EQ(requests[1].folder_path, fs::path());
    EXPECT_FALSE(requests[1].folder_exists);
    EXPECT_THAT(requests[1].stale_paths, ElementsAre(root_ / "A" / "gone.wav"));
}

// Thirty folders touched, then Cancel while the n-th rescan runs: that one sees the flag, the
// queued ones never start, and a later change is rescanned as usual.
TEST_F(AutoRescanTest, CancelStopsTheRunningRescanAndDropsTheQueuedOnes) {
    for (const std::size_t running : {1U, 5U, 12U, 20U}) {
        SCOPED_TRACE(running);
        // The requests pile up over the rounds, so each round counts from here. The first round
        // leaves 2, so with running = 5 allow(6) lets requests 3 to 6 end, and the seventh, the
        // fifth of its round, waits in the scan.
        const std::size_t before = scan_.requests().size();
        scan_.allow(before + running - 1);
        std::vector<fs::path> folders;
        for (int i = 0; i < 30; ++i) {
            folders.push_back(root_ / fmt::format("F{:02}", i));
            fs::create_directories(folders.back());
        }
        rescanner_->enqueue(folders, {root_ / "F00" / "gone.wav"});
        // A scan records its request before it waits, so at this count the n-th run has begun and
        // cannot end before cancel().
        ASSERT_TRUE(wait_until([&] { return scan_.requests().size() == before + running; }));
        rescanner_->cancel();
        EXPECT_THAT(rescanner_->pending_folders(), IsEmpty());
        scan_.allow(SIZE_MAX);
        ASSERT_TRUE(wait_until([&] { return rescanner_->idle(); }));
        EXPECT_EQ(scan_.requests().size(), before + running);
        EXPECT_TRUE(scan_.cancelled().back());

        // The flag must be clear again for a new run, or one cancel would also stop the rescans
        // after it; the last check of the round looks at this.
        rescanner_->enqueue({root_ / "A"}, {});
        ASSERT_TRUE(wait_until([&] { return rescanner_->idle(); }));
        ASSERT_EQ(scan_.requests().size(), before + running + 1);
        EXPECT_EQ(scan_.requests().back().folder_path, root_ / "A");
        EXPECT_FALSE(scan_.cancelled().back());
    }
}

// A rescan that kept a folder's tracks says so as a notice, not a failure, and the notice stays
// for a window that opens later, until a rescan of that folder keeps nothing.
TEST_F(AutoRescanTest, AKeptFolderIsANoticeThatStaysUntilTheNextRescan) {
    const std::string kept = "The folder /m is empty or not mounted: its 2 tracks were kept";
    scan_.report_notice(kept);
    ASSERT_TRUE(runtime_.block_on(rescanner_->auto_scan_folder(root_ / "A", {})));
    const auto closing = json::parse(host_->events().back().payload);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->json().at("error"), nullptr);
    EXPECT_EQ(closing->json().at("notice"), kept);
    EXPECT_THAT(rescanner_->kept_folder_notices(),
                ElementsAre(std::pair((root_ / "A").string(), kept)));

    scan_.report_notice(std::nullopt);
    ASSERT_TRUE(runtime_.block_on(rescanner_->auto_scan_folder(root_ / "A", {})));
    // The key is absent rather than null when there is nothing to say, unlike "error", which is
    // present and null.
    EXPECT_FALSE(json::parse(host_->events().back().payload)->json().contains("notice"));
    EXPECT_THAT(rescanner_->kept_folder_notices(), IsEmpty());
}

TEST_F(AutoRescanTest, FolderOfNoLibraryIsNotScannedIntoTheDefaultLibrary) {
    // Beside root_, so no library claims it. Without stale paths the call succeeds and starts no
    // scan.
    const fs::path stray = dir_.path() / "stray";
    fs::create_directories(stray);
    EXPECT_TRUE(runtime_.block_on(rescanner_->auto_scan_folder(stray, {})));
    EXPECT_THAT(scan_.requests(), IsEmpty());

    EXPECT_TRUE(runtime_.block_on(rescanner_->auto_scan_folder(stray, {stray / "x.wav"})));
    const auto requests = scan_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The folder does exist on disk; false keeps the scan to the stale paths, so the stray
    // folder's files are not taken into a library.
    EXPECT_FALSE(requests[0].folder_exists);
    EXPECT_THAT(requests[0].stale_paths, ElementsAre(stray / "x.wav"));
}

TEST_F(AutoRescanTest, RescanStoresTheFolderTreeAndReportsTheCounts) {
    auto result = runtime_.block_on(rescanner_->auto_scan_folder(root_ / "A", {}));
    ASSERT_TRUE(result) << result.error();
    const auto requests = scan_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].library_id, library_id_);
    EXPECT_TRUE(requests[0].folder_exists);
    EXPECT_EQ(requests[0].artwork_dir, dir_.path() / "artwork_cache");
    // The same flag object, not a copy of its value, so a later cancel() reaches a scan that is
    // already running.
    EXPECT_EQ(requests[0].cancel_flag, rescanner_->cancel_flag());

    std::optional<std::string> stored_tree;
    std::vector<FolderNode> tree;
    host_->with_database([&](Database& db) {
        stored_tree = db.get_setting("folder_tree_cache").value_or(std::nullopt);
        tree = db.get_folder_tree().value_or(std::vector<FolderNode>{});
    });
    EXPECT_EQ(stored_tree, to_json_text(tree));

    const auto events = host_->events();
    // The order counts for a listener: the new tree is announced before the record that closes the
    // rescan.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "folder-cache-updated");
    EXPECT_EQ(events[0].payload, "null");
    EXPECT_EQ(events[1].name, "scan-progress");
    EXPECT_EQ(events[1].payload,
              fmt::format("{{\"folder\":\"{}\",\"files_found\":0,\"files_scanned\":0,"
                          "\"files_added\":3,\"files_failed\":1,\"current_file\":null,"
                          "\"is_complete\":true,\"failed_files\":[],\"error\":null}}",
                          (root_ / "A").string()));
}

// A rescan whose caches cannot be saved (a full disk, stood in for by a trigger that refuses the
// settings' writes) says so in its closing record instead of reporting a plain success.
TEST_F(AutoRescanTest, WhatCannotBeSavedAfterARescanIsInItsClosingRecord) {
    host_->with_database([&](Database& db) {
        // A TEMP trigger belongs to the connection that made it, so it has to be created through
        // the host's own database. Both INSERT and UPDATE are refused, so it makes no difference
        // which of them writes a setting.
        for (const char* when : {"INSERT", "UPDATE"}) {
            ASSERT_TRUE(db.execute_sql(
                fmt::format("CREATE TEMP TRIGGER full_{0} BEFORE {0} ON settings BEGIN SELECT "
                            "RAISE(FAIL, 'database or disk is full'); END",
                            when)));
        }
    });
    ASSERT_TRUE(runtime_.block_on(rescanner_->auto_scan_folder(root_ / "A", {})));
    const auto events = host_->events();
    ASSERT_FALSE(events.empty());
    const auto closing = json::parse(events.back().payload);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->json().at("is_complete"), true);
    // One failed save does not stop the next: all three are tried in turn and their messages are
    // joined with "; ".
    EXPECT_EQ(closing->json().at("error"),
              "Failed to save folder_tree_cache: database or disk is full; Failed to save "
              "album_cache: database or disk is full; Failed to save artist_cache: database or "
              "disk is full");
}

TEST_F(AutoRescanTest, ARescanThatChangedNothingLeavesTheCachesButSendsTheSameEvents) {
    scan_.report_changes(false);
    ASSERT_TRUE(runtime_.block_on(rescanner_->auto_scan_folder(root_ / "A", {})));
    host_->with_database([&](Database& db) {
        for (const char* key : {"folder_tree_cache", "album_cache", "artist_cache"}) {
            // A failed read becomes the text "failed", so it is not mistaken for a setting that
            // was not stored.
            EXPECT_EQ(db.get_setting(key).value_or("failed"), std::nullopt) << key;
        }
    });
    const auto events = host_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "folder-cache-updated");
    EXPECT_EQ(events[1].name, "scan-progress");
}

TEST_F(AutoRescanTest, InMemoryDatabaseCannotBeRescanned) {
    auto memory = Database::open_in_memory();
    ASSERT_TRUE(memory);
    auto host = std::make_shared<RecordingHost>(std::move(*memory));
    auto rescanner = std::make_shared<AutoRescanner>(runtime_, host, scan_.task());
    // The scan task opens the database by the path in its request, and an in-memory database has
    // no file to name there. The refusal comes before any event is sent.
    auto result = runtime_.block_on(rescanner->auto_scan_folder({}, {root_ / "gone"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cannot scan with in-memory database");
    EXPECT_THAT(host->events(), IsEmpty());
}

// The rescan of an existing folder into the database "library.db" of the test's folder.
WatcherScanRequest rescan_of(const TempFolder& dir, const fs::path& folder) {
    WatcherScanRequest request;
    request.db_path = dir.path() / "library.db";
    request.folder = folder.string();
    request.folder_path = folder;
    request.artwork_dir = dir.path() / "artwork_cache";
    request.folder_exists = true;
    request.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    return request;
}

// The rescan of a folder no longer on disk, its paths stale, into the database "library.db" of the
// test's folder; the cancel flag is left set, as a cancelled earlier rescan leaves it.
WatcherScanRequest gone_folder_rescan_of(const TempFolder& dir, const fs::path& folder) {
    WatcherScanRequest request = rescan_of(dir, folder);
    request.folder_exists = false;
    request.stale_paths = {folder};
    request.cancel_flag->store(true);
    return request;
}

TEST(WatcherScanTaskTest, WithoutTheFolderOnlyStalePathsGo) {
    TempFolder dir;
    const fs::path db_path = dir.path() / "library.db";
    {
        auto db = Database::open(db_path);
        ASSERT_TRUE(db);
        // Three near names: one inside the stale folder, one that differs in case, and one whose
        // folder begins with the same letters. The first gets id 1 in the new database, which the
        // expected changes name.
        for (const char* path : {"/m/Old/a.wav", "/m/old/b.wav", "/m/Older/c.wav"}) {
            Track track;
            track.path = path;
            track.title = "t";
            track.codec = "PCM";
            track.library_id = kDefaultLibraryId;
            ASSERT_TRUE(db->upsert_track(track));
        }
    }
    const WatcherScanRequest request = gone_folder_rescan_of(dir, "/m/Old");
    // The cancel flag is set, and the clean-up of stale paths still runs to its end: the expected
    // outcome has the track removed.
    auto outcome = watcher_scan_task(request);
    ASSERT_TRUE(outcome) << outcome.error();
    // Only the one track of the stale folder went, and the outcome names it.
    WatcherScanOutcome expected{0, 0, "/m/Old"};
    expected.changes = LibraryChanges{.tracks = {1},
                                      .paths = {"/m/Old/a.wav"},
                                      .album_cache = true,
                                      .artist_cache = true,
                                      .folder_tree = true};
    EXPECT_EQ(*outcome, expected);

    auto db = Database::open(db_path);
    const auto remaining = db->get_tracks(std::nullopt).value();
    std::vector<std::string> left;
    for (const Track& track : remaining) {
        left.push_back(track.path.string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre("/m/Older/c.wav", "/m/old/b.wav"));
}

// A rescan's clean-up looks only at the albums and artists its writes touched: what the change
// left without tracks goes, the rest of the library is not walked (a planted orphan and a pair of
// albums a whole-library merge would join stay as they were).
TEST(WatcherScanTaskTest, TheCleanUpLooksOnlyAtWhatTheRescanTouched) {
    TempFolder dir;
    const fs::path db_path = dir.path() / "library.db";
    {
        auto db = Database::open(db_path);
        ASSERT_TRUE(db);
        const auto add = [&](const char* path, const char* artist, const char* album) {
            Track track;
            track.path = path;
            track.title = "t";
            track.codec = "PCM";
            track.library_id = kDefaultLibraryId;
            // The artist comes first because the album is looked up by title and artist: "Dup" of
            // P and "Dup" of Q become two albums.
            track.artist_id = db->get_or_create_artist(artist).value();
            track.album_id = db->get_or_create_album(album, *track.artist_id).value();
            ASSERT_TRUE(db->upsert_track(track));
        };
        add("/m/Old/a.wav", "Gone", "Gone Album");
        add("/m/Other/b.wav", "P", "Dup");
        add("/m/Other/c.wav", "Q", "Dup");
        const auto lonely = db->get_or_create_artist("Lonely").value();
        // An artist and an album without a track from the start, which a clean-up of the whole
        // library would remove.
        ASSERT_TRUE(db->get_or_create_album("Unrelated", lonely));
    }
    const WatcherScanRequest request = gone_folder_rescan_of(dir, "/m/Old");
    ASSERT_TRUE(watcher_scan_task(request));

    auto db = Database::open(db_path);
    // Gone Album lost its last track with /m/Old and went, and its artist went with it. Both Dup
    // albums and the planted pair lie outside what the rescan touched, so they remain.
    EXPECT_THAT(db->query_texts("SELECT title FROM albums ORDER BY title").value(),
                ElementsAre("Dup", "Dup", "Unrelated"));
    EXPECT_THAT(db->query_texts("SELECT name FROM artists ORDER BY name").value(),
                ElementsAre("Lonely", "P", "Q"));
}

// The artwork pass of a rescan looks at the albums of the rescanned folder only: a cover saved
// into an album's folder is found by that folder's rescan, and the other album's cover waits for
// its own folder's rescan.
TEST(WatcherScanTaskTest, TheArtworkPassLooksAtTheRescannedFolderOnly) {
    TempFolder dir;
    const fs::path db_path = dir.path() / "library.db";
    const fs::path root = dir.path() / "music";
    write_wav(root / "A" / "a.wav", 441, {{"IART", "Artist"}, {"IPRD", "Album A"}});
    // A sibling whose name begins as A's does.
    write_wav(root / "A2" / "b.wav", 441, {{"IART", "Artist"}, {"IPRD", "Album A2"}});
    const auto rescan = [&](const fs::path& folder) {
        ASSERT_TRUE(watcher_scan_task(rescan_of(dir, folder)));
    };
    // Opens the database anew at each call, so it reads what the scan has stored. The order by
    // track path puts A before A2, as "/" sorts before "2"; "-" marks an album without a cover.
    const auto covers = [&] {
        auto db = Database::open(db_path);
        return db->query_texts(
                     "SELECT COALESCE(artwork_path, '-') FROM albums a JOIN tracks t ON "
                     "t.album_id = a.id ORDER BY t.path")
            .value();
    };
    rescan(root);
    ASSERT_THAT(covers(), ElementsAre("-", "-"));

    // Both covers are on disk before either folder is rescanned, so a pass that looked past A, or
    // matched A2 by its first letter, would show here.
    std::ofstream(root / "A" / "cover.jpg") << "jpeg";
    std::ofstream(root / "A2" / "cover.jpg") << "jpeg";
    rescan(root / "A");
    EXPECT_THAT(covers(), ElementsAre((root / "A" / "cover.jpg").string(), "-"));
    rescan(root / "A2");
    EXPECT_THAT(covers(), ElementsAre((root / "A" / "cover.jpg").string(),
                                      (root / "A2" / "cover.jpg").string()));
}

// A rescan whose walk finds no files, of a folder that never held any on this machine (a share
// not yet connected) or of one emptied since the last rescan (a drive unplugged), removes no
// track and no playlist entry and says why; a folder that still holds a file loses the rest.
TEST(WatcherScanTaskTest, AFolderWithoutFilesKeepsItsTracksAndPlaylists) {
    TempFolder dir;
    const fs::path db_path = dir.path() / "library.db";
    const fs::path root = dir.path() / "music";
    const fs::path away = dir.path() / "away";
    const auto rescan = [&] {
        auto outcome = watcher_scan_task(rescan_of(dir, root));
        EXPECT_TRUE(outcome);
        // A failed scan gives "failed", so that no value means a scan that went through without a
        // notice.
        return outcome ? outcome->notice : std::optional<std::string>("failed");
    };
    const auto rows = [&](std::string_view sql) {
        auto db = Database::open(db_path);
        return db->query_texts(sql).value();
    };
    const std::string kept =
        fmt::format("The folder {} is empty or not mounted: its 2 tracks were kept", root.string());
    write_wav(root / "A" / "a.wav", 441);
    write_wav(root / "A" / "b.wav", 441);
    ASSERT_EQ(rescan(), std::nullopt);
    {
        auto db = Database::open(db_path);
        const auto ids = db->query_texts("SELECT id || '' FROM tracks ORDER BY path").value();
        ASSERT_EQ(ids.size(), 2u);
        const auto list = db->create_playlist("A", std::nullopt).value();
        ASSERT_TRUE(db->add_tracks_to_playlist(list, std::vector<std::int64_t>{
                                                         std::stoll(ids[0]), std::stoll(ids[1])}));
    }
    const auto tracks = rows("SELECT id || path FROM tracks ORDER BY id");

    // Moved, not deleted, so that the very same files can come back for the last step.
    fs::rename(root, away);
    fs::create_directories(root);  // emptied between two rescans
    EXPECT_EQ(rescan(), kept);
    EXPECT_EQ(rows("SELECT id || path FROM tracks ORDER BY id"), tracks);
    EXPECT_EQ(rows("SELECT COUNT(*) || '' FROM playlist_tracks"), std::vector<std::string>{"2"});

    fs::remove_all(root);
    // Folders do not count as content: with just the empty A below it, the root is still treated
    // as empty or not mounted.
    fs::create_directories(root / "A");  // never held a file here: only its empty folder
    EXPECT_EQ(rescan(), kept);
    EXPECT_EQ(rows("SELECT id || path FROM tracks ORDER BY id"), tracks);

    // This root still holds A and has to go first, as a folder cannot be renamed onto one that is
    // not empty. Afterwards a.wav is there and b.wav is not: one file found is enough for the
    // missing one to be removed, and its playlist entry goes with it, from 2 to 1.
    fs::remove_all(root);
    fs::rename(away, root);
    fs::remove(root / "A" / "b.wav");
    EXPECT_EQ(rescan(), std::nullopt);
    EXPECT_EQ(rows("SELECT path FROM tracks"),
              std::vector<std::string>{(root / "A" / "a.wav").string()});
    EXPECT_EQ(rows("SELECT COUNT(*) || '' FROM playlist_tracks"), std::vector<std::string>{"1"});
}

TEST(WatcherScanTaskTest, UnopenableDatabaseIsTheError) {
    TempFolder dir;
    // A regular file stands where the database's folder would be, so opening fails whatever the
    // rights of the user.
    write_wav(dir.path() / "file", 1);
    WatcherScanRequest request;
    request.db_path = dir.path() / "file" / "library.db";
    request.stale_paths = {"/m/Old"};
    auto outcome = watcher_scan_task(request);
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().empty());
}

}  // namespace
}  // namespace kestu::library
