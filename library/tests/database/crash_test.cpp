// A scan killed in the middle of a batch must leave a sound database holding either the whole
// batch or none of it. The writer runs in a child process that the test kills with SIGKILL.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "fixture_library.hpp"
#include "library/database/database.hpp"

namespace kestu::library {
namespace {

using namespace testing;

constexpr std::int64_t kBatchSize = 200;

// One scan batch as the scanner writes it: artist, album, then the tracks, in one transaction.
// Batch k's tracks carry modified_at k.
bool write_batch(Database& db, std::int64_t batch, int report_fd_midway) {
    if (!db.execute_sql("BEGIN TRANSACTION")) {
        return false;
    }
    const std::string folder = "/crash/" + std::to_string(batch) + "/";
    auto artist = db.get_or_create_artist("Artist " + std::to_string(batch));
    if (!artist) {
        return false;
    }
    auto album = db.get_or_create_album("Album " + std::to_string(batch), *artist);
    if (!album) {
        return false;
    }
    for (std::int64_t i = 0; i < kBatchSize; ++i) {
        Track track = testing::make_track(folder + std::to_string(i) + ".flac", "T", 1);
        track.artist_id = *artist;
        track.album_id = *album;
        track.modified_at = batch;
        if (!db.upsert_track(track)) {
            return false;
        }
        if (i == kBatchSize / 2 && report_fd_midway >= 0) {
            const char midway = 'm';
            (void)::write(report_fd_midway, &midway, 1);
            ::pause();  // killed here, half-way through the open transaction
        }
    }
    return static_cast<bool>(db.execute_sql("COMMIT"));
}

// Runs `body(report_fd)` in a child process; answers its pid and the read end of its pipe.
template <class Body>
std::pair<pid_t, int> spawn(Body body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork");
    }
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

void kill_and_reap(pid_t pid, int read_fd) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(read_fd);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// modified_at (the batch) to the number of tracks of that batch.
std::map<std::int64_t, std::int64_t> batches(Database& db) {
    auto statement = must(kestu::library::detail::connection_of(db).prepare(
                              "SELECT modified_at, COUNT(*) FROM tracks GROUP BY 1"),
                          "");
    std::map<std::int64_t, std::int64_t> counts;
    while (must(statement.step(), "step") == base::sqlite::Step::row) {
        counts[must(statement.row().get<std::int64_t>(0), "batch")] =
            must(statement.row().get<std::int64_t>(1), "count");
    }
    return counts;
}

std::string integrity(Database& db) {
    return must(db.query_row("PRAGMA integrity_check",
                             [](const base::sqlite::Row& row) { return row.get<std::string>(0); }),
                "integrity");
}

TEST(CrashTest, KilledInsideABatchLeavesNoneOfIt) {
    testing::TempFolder dir;
    const auto file = dir.path() / "library.db";
    auto [pid, read_fd] = spawn([&](int report_fd) {
        auto db = Database::open(file);
        if (!db || !write_batch(*db, 1, -1)) {
            ::_exit(2);
        }
        write_batch(*db, 2, report_fd);
        ::_exit(3);
    });
    char byte = 0;
    ASSERT_EQ(::read(read_fd, &byte, 1), 1) << "the writer died before reaching the middle";
    kill_and_reap(pid, read_fd);

    auto db = testing::open_database(file);
    EXPECT_EQ(integrity(db), "ok");
    EXPECT_EQ(batches(db), (std::map<std::int64_t, std::int64_t>{{1, kBatchSize}}));
    EXPECT_EQ(
        must(db.query_row("SELECT COUNT(*) FROM artists",
                          [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); }),
             "artists"),
        1);
}

TEST(CrashTest, KilledWhileWritingBatchesLeavesWholeBatchesOnly) {
    // The kill lands wherever the writer happens to be: inside a batch, in COMMIT, or between.
    for (int committed_before_kill = 1; committed_before_kill <= 4; ++committed_before_kill) {
        SCOPED_TRACE(committed_before_kill);
        testing::TempFolder dir;
        const auto file = dir.path() / "library.db";
        auto [pid, read_fd] = spawn([&](int report_fd) {
            auto db = Database::open(file);
            if (!db) {
                ::_exit(2);
            }
            for (std::int64_t batch = 1;; ++batch) {
                if (!write_batch(*db, batch, -1)) {
                    ::_exit(3);
                }
                const char done = 'c';
                (void)::write(report_fd, &done, 1);
            }
        });
        for (int i = 0; i < committed_before_kill; ++i) {
            char byte = 0;
            ASSERT_EQ(::read(read_fd, &byte, 1), 1) << "the writer failed";
        }
        kill_and_reap(pid, read_fd);

        auto db = testing::open_database(file);
        EXPECT_EQ(integrity(db), "ok");
        const auto counts = batches(db);
        for (std::int64_t batch = 1; batch <= committed_before_kill; ++batch) {
            EXPECT_EQ(counts.contains(batch) ? counts.at(batch) : 0, kBatchSize) << batch;
        }
        for (const auto& [batch, tracks] : counts) {
            EXPECT_EQ(tracks, kBatchSize) << "batch " << batch << " is partly there";
        }
    }
}

}  // namespace
}  // namespace kestu::library
