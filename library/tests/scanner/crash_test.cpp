// A scan killed with SIGKILL in the middle of a transaction must leave a sound database holding
// what was committed before, and the next scan must complete the library: chunk by chunk, the
// chunks before; in a first load into an empty library (one transaction, the look-up indexes
// left out until its end), nothing, with the schema whole. The scan runs in a child process,
// which a SQL function called from a trigger stops inside the transaction.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

struct CrashCase {
    const char* name;
    bool library_empty;
    std::int64_t rows_after_crash;  // of the scanned folder
};

class ScanCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ScanCrashTest, KilledInsideATransactionLeavesAWholeDatabaseThatTheNextScanCompletes) {
    const CrashCase& param = GetParam();
    testing::TempFolder dir;
    const fs::path root = dir.path() / "music";
    const fs::path file = dir.path() / "library.db";
    make_tree(root);
    std::vector<std::string> fresh_schema;
    {
        auto db = testing::open_shared(file);
        fresh_schema = testing::schema_objects(*db);
        if (!param.library_empty) {
            testing::seed_other_track(*db);
        }
    }
    const std::int64_t seeded = param.library_empty ? 0 : 1;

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
        sqlite3* handle = kestu::library::detail::connection_of(*db).handle();
        if (::sqlite3_create_function(handle, "stop_here", 0, SQLITE_UTF8, &report_fd, stop_here,
                                      nullptr, nullptr) != SQLITE_OK ||
            !db->execute_sql(
                fmt::format("CREATE TEMP TRIGGER crash AFTER INSERT ON tracks WHEN (SELECT "
                            "COUNT(*) FROM tracks) = {} BEGIN SELECT stop_here(); END",
                            750 + seeded))) {
            ::_exit(3);
        }
        testing::FakeReader reader;
        Scanner scanner;
        scanner.db = db;
        scanner.cancel_flag = std::make_shared<std::atomic<bool>>(false);
        scanner.read_file = reader.reader();
        scanner.first_load_hold = std::chrono::hours(1);  // one load, however slow the machine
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
    EXPECT_EQ(testing::schema_objects(*db), fresh_schema);
    EXPECT_EQ(testing::number(*db, "SELECT COUNT(*) FROM tracks"), param.rows_after_crash + seeded);

    testing::FakeReader reader;
    Scanner scanner;
    scanner.db = db;
    scanner.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    scanner.read_file = reader.reader();
    const ScanResult result = parallel_scan(scanner, root, nullptr);
    const auto kept = static_cast<std::uint64_t>(param.rows_after_crash);
    EXPECT_EQ(result.progress.files_added, kFiles - kept);
    EXPECT_EQ(result.progress.files_updated, kept);
    EXPECT_EQ(reader.calls(), static_cast<int>(kFiles - kept));
    EXPECT_EQ(testing::number(*db, "SELECT COUNT(*) FROM tracks"), kFiles + seeded);
    EXPECT_EQ(integrity(*db), "ok");
    EXPECT_EQ(testing::schema_objects(*db), fresh_schema);
}

// Chunk by chunk, the first chunk was committed and the half-written second is gone entirely;
// the first load is gone as a whole.
INSTANTIATE_TEST_SUITE_P(Writes, ScanCrashTest,
                         ::testing::Values(CrashCase{"ChunkByChunk", false, 500},
                                           CrashCase{"FirstLoad", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestu::library
