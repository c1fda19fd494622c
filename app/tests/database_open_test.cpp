// A library file that cannot be opened: the start-up text names the cause, and a damaged file
// is moved aside only with the user's consent, never deleted.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "file_contents.hpp"
#include "library/tests/database/damaged_file.hpp"
#include "library/tests/test_support.hpp"

namespace kestu::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The plain result code goes into both fields, so each case stands for a failure without the finer
// detail an extended code can carry.
library::DatabaseError sqlite_error(int code, const char* message) {
    library::DatabaseError error;
    error.code = code;
    error.extended_code = code;
    error.message = message;
    return error;
}

// Running as root, the system lets every file be written: which one is read-only is told here.
TEST(DatabaseOpenFailureText, NamesTheCause) {
    // The expected texts below spell this path and its folder out in full, so a change here must
    // be repeated in them.
    const fs::path db = "/data/kestu/library.db";
    struct Case {
        int code;
        const char* message;
        std::vector<fs::path> read_only;
        std::string cause;  // after the first lines; empty: none
    };
    // SQLITE_CANTOPEN stands here twice: with a read-only folder the text must explain it, with
    // everything writable no cause may be guessed. The SQLITE_NOTADB row gives just the opening
    // sentence, which is enough because causes are compared as prefixes.
    const Case cases[] = {
        {SQLITE_CANTOPEN, "unable to open database file", {"/data/kestu"},
         "The folder /data/kestu is read-only: Kestu keeps its library there and must be able to "
         "write to it. Make it writable, or set KESTU_DATA_DIR to a folder that is, and start "
         "Kestu again."},
        {SQLITE_READONLY, "attempt to write a readonly database", {db},
         "The library file /data/kestu/library.db is read-only: Kestu must be able to write to "
         "it. Make it writable and start Kestu again."},
        {SQLITE_BUSY, "database is locked", {},
         "Another program holds the library file /data/kestu/library.db. Close that program (or "
         "the other Kestu that uses this data folder) and start Kestu again."},
        {SQLITE_CORRUPT, "database disk image is malformed", {},
         "The library file /data/kestu/library.db is damaged. Nothing has been deleted. To start "
         "afresh with an empty library, quit Kestu and move /data/kestu/library.db aside "
         "together with /data/kestu/library.db-wal and /data/kestu/library.db-shm, those of them "
         "that exist (for example, rename them to /data/kestu/library.db.damaged, "
         "/data/kestu/library.db.damaged-wal and /data/kestu/library.db.damaged-shm), then start "
         "Kestu again; your music files are not touched."},
        {SQLITE_NOTADB, "file is not a database", {}, "The library file /data/kestu/library.db is damaged."},
        {SQLITE_CANTOPEN, "unable to open database file", {}, ""},
        {SQLITE_FULL, "database or disk is full", {}, ""},
    };
    for (const Case& c : cases) {
        // Every path counts as writable unless the case lists it. For SQLITE_READONLY the list
        // holds the file alone, so its folder still counts as writable and the text must blame the
        // file.
        const auto writable = [&](const fs::path& path) {
            return std::find(c.read_only.begin(), c.read_only.end(), path) == c.read_only.end();
        };
        const std::string text =
            database_open_failure_text(db, sqlite_error(c.code, c.message), writable);
        const std::string first =
            std::string("Failed to open database at /data/kestu/library.db:\n") + c.message;
        EXPECT_TRUE(text.starts_with(first)) << text;
        if (c.cause.empty()) {
            // Full equality is needed here: a prefix check would still pass if a cause had been
            // added by mistake.
            EXPECT_EQ(text, first);
        } else {
            EXPECT_TRUE(text.starts_with(first + "\n\n" + c.cause)) << text;
        }
    }
}

// Three opens run on one folder in this order: nobody to ask, an asker who declines, an asker who
// agrees. The third works only because the first two leave the damaged file in place.
TEST(OpenLibraryDatabase, ADamagedFileIsMovedAsideOnlyWithConsent) {
    library::testing::TempFolder dir;
    const fs::path db = dir.path() / "library.db";
    // These bytes lack the header that every SQLite file begins with, so SQLite refuses the
    // content itself, not the access to it.
    const std::string damaged(8192, 'x');
    std::ofstream(db, std::ios::binary) << damaged;
    // The first name for a moved file is already taken, so the move must pick library.db.damaged-2
    // and leave this one alone.
    std::ofstream(dir.path() / "library.db.damaged", std::ios::binary) << "an earlier one";

    // Headless and one-shot runs ask no one: the text, and the file as it was.
    auto refused = open_library_database(db, {});
    ASSERT_FALSE(refused);
    // A search, not a prefix check, because the cause comes after the lines that name the path and
    // SQLite's message.
    EXPECT_NE(refused.error().find("The library file " + db.string() + " is damaged"),
              std::string::npos)
        << refused.error();
    EXPECT_EQ(read_file(db), damaged);

    // Keeps each question, so that the test can check both the wording and that there was exactly
    // one.
    std::vector<std::string> asked;
    auto declined = open_library_database(db, [&](std::string_view text) {
        asked.emplace_back(text);
        return false;
    });
    ASSERT_FALSE(declined);
    ASSERT_EQ(asked.size(), 1u);
    const fs::path aside = dir.path() / "library.db.damaged-2";
    // The question must name the very path the move will use; the agreed open below is checked
    // against the same path.
    EXPECT_TRUE(asked[0].ends_with("Move it, with its -wal and -shm files, aside to " +
                                   aside.string() +
                                   " and start with an empty library now?"))
        << asked[0];
    EXPECT_EQ(read_file(db), damaged);

    auto agreed = open_library_database(db, [](std::string_view) { return true; });
    ASSERT_TRUE(agreed) << agreed.error();
    // A failed count becomes -1, so an error cannot pass for an empty library.
    EXPECT_EQ(agreed->get_track_count().value_or(-1), 0);
    // The moved file must hold the damaged bytes unchanged, and the earlier one must not have been
    // overwritten.
    EXPECT_EQ(read_file(aside), damaged);
    EXPECT_EQ(read_file(dir.path() / "library.db.damaged"), "an earlier one");
}

// Damage found while Kestu ran, and the user agreed: the next start moves the file and its log
// files aside before it opens the library, asks nothing more, and starts with an empty one.
TEST(OpenLibraryDatabase, AMoveAsideAgreedWhileKestuRanIsMadeAtTheNextStart) {
    library::testing::TempFolder dir;
    const fs::path db = dir.path() / "library.db";
    library::testing::write_library(db, 20);
    // Read before the move is requested, so that the moved file can be compared with it byte for
    // byte.
    const std::string stored = read_file(db);
    // Not a real log: the test checks only that a file of this name moves along with the library.
    std::ofstream(dir.path() / "library.db-wal", std::ios::binary) << "log";
    ASSERT_TRUE(request_library_move_aside(db));

    bool asked = false;
    // The callback would agree if it were asked, so a moved file alone would not show which
    // consent was used. The flag does: it must stay false.
    auto opened = open_library_database(db, [&](std::string_view) { return asked = true; });
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(asked);
    EXPECT_EQ(opened->get_track_count().value_or(-1), 0);
    EXPECT_EQ(read_file(dir.path() / "library.db.damaged"), stored);
    // The log suffix follows the new name, as in library.db.damaged-wal, so the moved library and
    // its log still belong together.
    EXPECT_EQ(read_file(dir.path() / "library.db.damaged-wal"), "log");
    // The request must be used up by the move; if it stayed, the next start would move the new
    // library too.
    EXPECT_FALSE(fs::exists(dir.path() / "library.db.move-aside"));

    // Once only: the library made afresh stays.
    auto again = open_library_database(db, {});
    ASSERT_TRUE(again) << again.error();
    // A repeated move would land on this name, because library.db.damaged is taken by the first
    // one.
    EXPECT_FALSE(fs::exists(dir.path() / "library.db.damaged-2"));
}

// A file held by another program is not damaged: nothing is offered and nothing moves.
TEST(OpenLibraryDatabase, AFileHeldByAnotherProgramIsNotOfferedToBeMoved) {
    library::testing::TempFolder dir;
    const fs::path db = dir.path() / "library.db";
    // Creates the library first. The result is a temporary that is gone at the end of this
    // statement, before the second connection opens the file.
    ASSERT_TRUE(library::Database::open(db));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    // No COMMIT follows, so the transaction stays open and the lock lasts until sqlite3_close. The
    // open under test has to run in between.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                                   "CREATE TABLE held (x);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    bool asked = false;
    auto opened = open_library_database(db, [&](std::string_view) { return asked = true; });
    // Closed before the assertions, since a failing ASSERT leaves the test at once and would leave
    // the connection open.
    sqlite3_close(holder);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(asked);
    EXPECT_NE(opened.error().find("Another program holds the library file " + db.string()),
              std::string::npos)
        << opened.error();
    EXPECT_TRUE(fs::exists(db));
}

}  // namespace
}  // namespace kestu::app
