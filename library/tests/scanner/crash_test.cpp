// A scan killed with SIGKILL in the middle of a chunk's transaction must leave a sound database
// holding the chunks committed before, and the next scan must complete the library. The scan runs
// in a child process, which a SQL function called from a trigger stops inside the transaction.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "library/scanner/scanner.hpp"
#include "scan_support.hpp"

namespace kestu::library {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1500;

void make_tree(const fs::path& root) {
    for (int i = 0; i < kFiles; ++i) {
        testing::write_file(root / fmt::format("d{:02}", i / 100) / fmt::format("t{:04}.wav", i),
                            "", 1'600'000'000);
    }
}

// Tells the parent that the scan has reached the trigger, then waits to be killed.
void stop_here(sqlite3_context* context, int, sqlite3_value**) {
    const int fd = *static_cast<int*>(sqlite3_user_data(context));
    const char reached = 'r';
    (void)::write(fd, &reached, 1);
    for (;;) {
        ::pause();
    }
}

std::string integrity(Database& db) {
    return testing::must(
        db.query_row("PRAGMA integrity_check",
                     [](const base::sqlite::Row& row) { return row.get<std::string>(0); }),
        "integrity");
}

TEST(ScanCrashTest, KilledInsideAChunkLeavesAnIntactDatabaseThatTheNextScanCompletes) {
    testing::TempDir dir;
    const fs::path root = dir.path() / "music";
    const fs::path file = dir.path() / "library.db";
    make_tree(root);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        int report_fd = fds[1];
        auto opened = Database::open(file);
        if (!opened) {
            ::_exit(2);
        }
        auto db = std::make_shared<Database>(std::move(*opened));
        sqlite3* handle = db->connection().handle();
        if (::sqlite3_create_function(handle, "stop_here", 0, SQLITE_UTF8, &report_fd, stop_here,
                                      nullptr, nullptr) != SQLITE_OK ||
            !db->execute_sql(
                "CREATE TEMP TRIGGER crash AFTER INSERT ON tracks WHEN (SELECT COUNT(*) "
                "FROM tracks) = 750 BEGIN SELECT stop_here(); END")) {
            ::_exit(3);
        }
        testing::FakeReader reader;
        Scanner scanner;
        scanner.db = db;
        scanner.cancel_flag = std::make_shared<std::atomic<bool>>(false);
        scanner.read_file = reader.reader();
        parallel_scan(scanner, root, nullptr);
        ::_exit(4);  // never reached: the trigger stops the scan
    }
    ::close(fds[1]);
    char reached = 0;
    ASSERT_EQ(::read(fds[0], &reached, 1), 1) << "the scan ended before the crash point";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    auto db = testing::open_shared(file);
    EXPECT_EQ(integrity(*db), "ok");
    // The first chunk was committed; the second was half written and is gone entirely.
    EXPECT_EQ(testing::count_rows(*db, "SELECT COUNT(*) FROM tracks"), 500);

    testing::FakeReader reader;
    Scanner scanner;
    scanner.db = db;
    scanner.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    scanner.read_file = reader.reader();
    const ScanResult result = parallel_scan(scanner, root, nullptr);
    EXPECT_EQ(result.progress.files_added, static_cast<std::uint64_t>(kFiles - 500));
    EXPECT_EQ(result.progress.files_updated, 500U);
    EXPECT_EQ(reader.calls(), kFiles - 500);
    EXPECT_EQ(testing::count_rows(*db, "SELECT COUNT(*) FROM tracks"), kFiles);
    EXPECT_EQ(integrity(*db), "ok");
}

}  // namespace
}  // namespace kestu::library
