/*
 * Drives the SQLite wrapper against real databases, in memory where one connection is enough and
 * in a temporary folder where a file or a second connection matters. Calls answer a Result that
 * holds a value or an Error, and many tests compare the error's kind, code or exact text, so a
 * change of wording breaks them. A statement is prepared, bound, stepped and reset before it is
 * used again, and a Row is read while its statement stands on that row. The transaction tests
 * share a fixture whose table has a UNIQUE column, which gives them a write that fails on demand
 * after an earlier one succeeded.
 */
#include "base/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/temp_folder.hpp"

namespace kestu::base::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kestu::base::testing::TempFolder;

// Throws instead of asserting, because ASSERT_TRUE can stand only in a function returning void and
// this one also initialises a fixture member. GoogleTest reports the exception as a failure.
Connection open_memory() {
    auto conn = Connection::open_in_memory();
    if (!conn) {
        throw std::runtime_error(conn.error().text());
    }
    return std::move(*conn);
}

// A failed query makes value() throw, so a wrong table name ends the test with an exception and
// cannot pass for a count of 0.
std::int64_t count_rows(Connection& conn, std::string_view table_query) {
    auto n = conn.query_row(table_query, [](const Row& row) { return row.get<std::int64_t>(0); });
    return n.value();
}

// The placeholder for a success lets an unexpected success show up as a text mismatch; asking a
// successful result for its error would be undefined.
template <class T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("<no error>") : result.error().text();
}

TEST(SqliteConnection, OpenCreatesTheFileAndRefusesBadPaths) {
    TempFolder dir;
    const fs::path file = dir.path() / "new.db";
    auto conn = Connection::open(file);
    ASSERT_TRUE(conn) << conn.error().text();
    // A write comes before the check for the file, since SQLite may put off creating it until
    // something is stored.
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x)"));
    EXPECT_TRUE(fs::exists(file));

    // The byte FF cannot occur in UTF-8, so the path is refused as such. The error text shows it
    // as the replacement character U+FFFD, which is EF BF BD in UTF-8.
    const auto invalid = Connection::open(dir.path() / "bad\xFF.db");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, ErrorKind::invalid_path);
    EXPECT_EQ(invalid.error().text(),
              "Invalid path: " + dir.path().string() + "/bad\xEF\xBF\xBD.db");

    // The NUL is added as a char, because a literal converted to a string would end at it.
    // "/tmp/a" has 6 characters, at 0 to 5, which puts the NUL at position 6.
    const std::string with_nul = std::string("/tmp/a") + '\0' + "b.db";
    EXPECT_EQ(error_text(Connection::open(fs::path(with_nul))),
              "nul byte found in provided data at position: 6");

    // SQLite creates a missing database file but not missing folders, so this failure comes from
    // SQLite with its own code and text.
    const auto missing_dir = Connection::open(dir.path() / "no" / "such" / "x.db");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().code, SQLITE_CANTOPEN);
    EXPECT_EQ(missing_dir.error().text(), "unable to open database file");
}

TEST(SqliteConnection, ExecuteAnswersChangesAndRowids) {
    Connection conn = open_memory();
    // The comment after the last semicolon leaves the batch with text that holds no statement; it
    // must end there without an error.
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); -- trailing comment\n"));
    // A Result equals a plain value only when it holds one, so this line fails on an error as well
    // as on a wrong count.
    EXPECT_EQ(conn.execute("INSERT INTO t (name) VALUES (?)", "a"), 1);
    EXPECT_EQ(conn.last_insert_rowid(), 1);
    // One statement adds two rows, ids 2 and 3: the answer counts both, while the last rowid is
    // that of the later one.
    EXPECT_EQ(conn.execute("INSERT INTO t (name) VALUES (?), (?)", std::string("b"),
                           std::string_view("c")),
              2);
    EXPECT_EQ(conn.last_insert_rowid(), 3);
    // Ids 2 and 3 are above 1, hence two changed rows.
    EXPECT_EQ(conn.execute("UPDATE t SET name = upper(name) WHERE id > ?", 1), 2);
    EXPECT_EQ(conn.changes(), 2);
    // A statement that returns rows still runs to completion.
    EXPECT_TRUE(conn.execute("SELECT * FROM t"));
}

TEST(SqliteConnection, CachedStatementsAreReusedAndLeftReset) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // database.
    const fs::path dir =
        fs::temp_directory_path() / ("kestu-sqlite-cache-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto writer = Connection::open(dir / "db.sqlite");
    ASSERT_TRUE(writer);
    // The checkpoint at the end of the test needs a write-ahead log, which an in-memory database
    // does not have.
    ASSERT_TRUE(writer->execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (name TEXT);"));
    auto first = writer->prepare_cached("INSERT INTO t (name) VALUES (?)");
    auto again = writer->prepare_cached("INSERT INTO t (name) VALUES (?)");
    ASSERT_TRUE(first && again);
    // Equal text leads to the same cached statement, and both results may be held at once.
    EXPECT_EQ(*first, *again);
    for (const char* name : {"a", "b", "c"}) {
        // Each round runs the one cached statement with a new name, so the statement must be ready
        // for binding again after the run before.
        EXPECT_EQ(writer->execute_cached("INSERT INTO t (name) VALUES (?)", name), 1);
    }
    const auto count = [](const Row& row) { return row.get<std::int64_t>(0); };
    // Of a, b and c, two names sort after "a" and one after "b"; a binding left over from the
    // first call would give 2 again in the second.
    EXPECT_EQ(writer->query_row_cached("SELECT count(*) FROM t WHERE name > ?", count, "a"), 2);
    EXPECT_EQ(writer->query_row_cached("SELECT count(*) FROM t WHERE name > ?", count, "b"), 1);
    // Without a row the reader is not reached, so the answer is no_rows and not a type error,
    // although this reader asks for an integer from a text column.
    EXPECT_EQ(
        writer->query_row_cached("SELECT name FROM t WHERE name = ?", count, "z").error().kind,
        ErrorKind::no_rows);
    // No cached statement holds a read open: a checkpoint from another connection completes.
    auto other = Connection::open(dir / "db.sqlite");
    ASSERT_TRUE(other);
    // The batch ignores the rows its statements return, and the checkpoint reports being blocked
    // in such a row. The query that follows therefore reads the result.
    EXPECT_TRUE(other->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    auto busy = other->query_row("PRAGMA wal_checkpoint(TRUNCATE)",
                                 [](const Row& row) { return row.get<std::int64_t>(0); });
    EXPECT_EQ(busy, 0);
    // Both connections are still open here; POSIX allows open files to be unlinked.
    fs::remove_all(dir);
}

TEST(SqliteConnection, StatementTextErrors) {
    Connection conn = open_memory();
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (x)"));
    // "SELECT 1" is 8 characters long, so the NUL stands at position 8. SQLite stops reading at a
    // NUL, and the text behind it would be dropped without a word.
    const std::string with_nul = std::string("SELECT 1") + '\0' + "; DELETE FROM t";
    EXPECT_EQ(error_text(conn.prepare(with_nul)), "nul byte found in provided data at position: 8");
    EXPECT_EQ(error_text(conn.execute(with_nul)), "nul byte found in provided data at position: 8");
    EXPECT_EQ(error_text(conn.execute_batch(with_nul)),
              "nul byte found in provided data at position: 8");

    // A second statement would silently never run.
    EXPECT_EQ(error_text(conn.execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)")),
              "Multiple statements provided");
    // The refusal comes before anything runs: not even the first of the two inserts left a row.
    EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM t"), 0);
    EXPECT_TRUE(conn.prepare("SELECT 1; /* only a comment */ "));

    // Text without a statement is nothing to do.
    auto empty = conn.prepare("  -- nothing");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->step(), Step::done);

    // The missing table is found while the statement is compiled, and execute passes that failure
    // on with SQLite's own message.
    const auto failed = conn.execute("INSERT INTO missing VALUES (1)");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::sqlite_failure);
    EXPECT_EQ(failed.error().code, SQLITE_ERROR);
    EXPECT_EQ(failed.error().text(), "no such table: missing");
}

TEST(SqliteConnection, BatchStopsAtTheFirstFailure) {
    Connection conn = open_memory();
    // Rows from pragmas and queries inside a batch are ignored.
    ASSERT_TRUE(
        conn.execute_batch("PRAGMA journal_mode = MEMORY; CREATE TABLE t (x UNIQUE);"
                           "SELECT 1; INSERT INTO t VALUES (1);"));
    // The 2 goes in, the second 1 collides with the row already there, and the 3 is not reached.
    const auto failed = conn.execute_batch(
        "INSERT INTO t VALUES (2); INSERT INTO t VALUES (1); INSERT INTO t VALUES (3);");
    ASSERT_FALSE(failed);
    // An extended code carries the primary code in its low byte: 2067 is 8 * 256 + 19, and 19 is
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(failed.error().extended_code, SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_EQ(failed.error().code, SQLITE_CONSTRAINT);
    EXPECT_EQ(failed.error().text(), "UNIQUE constraint failed: t.x");
    // Autocommit: what ran before the failure stays, nothing after it ran.
    EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM t"), 2);
}

TEST(SqliteError, TextWithoutSqliteMessage) {
    // With no message stored, the text is built from the code and SQLite's general description of
    // it.
    const Error busy{.kind = ErrorKind::sqlite_failure, .code = 5, .extended_code = 5};
    EXPECT_EQ(busy.text(), "Error code 5: database is locked");
    // The number in the text is the extended code, 3 * 256 + 19 = 787, while the words are those
    // for the primary code 19.
    const Error constraint{.kind = ErrorKind::sqlite_failure,
                           .code = SQLITE_CONSTRAINT,
                           .extended_code = SQLITE_CONSTRAINT_FOREIGNKEY};
    EXPECT_EQ(constraint.text(), "Error code 787: constraint failed");
}

TEST(SqliteBind, ParameterCountAndValues) {
    Connection conn = open_memory();
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (a, b)"));
    // SQLite itself reads an unbound parameter as NULL, so without the count check this insert
    // would succeed and store a NULL in b.
    EXPECT_EQ(error_text(conn.execute("INSERT INTO t VALUES (?, ?)", 1)),
              "Wrong number of parameters passed to query. Got 1, needed 2");
    EXPECT_EQ(error_text(conn.execute("INSERT INTO t VALUES (?, ?)", 1, 2, 3)),
              "Wrong number of parameters passed to query. Got 3, needed 2");
    EXPECT_EQ(error_text(conn.execute("INSERT INTO t VALUES (1, 2)", 1)),
              "Wrong number of parameters passed to query. Got 1, needed 0");
    EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM t"), 0);

    // SQLite integers are signed with 64 bits. The value is 2 to the power of 63, the first
    // unsigned one that does not fit.
    constexpr auto too_big = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
    // The bad value is the second argument, after a good one: the failed binding has to stop the
    // statement from running at all.
    EXPECT_EQ(error_text(conn.execute("INSERT INTO t VALUES (?, ?)", 1, too_big)),
              "out of range integral type conversion attempted");
    EXPECT_EQ(count_rows(conn, "SELECT COUNT(*) FROM t"), 0);

    auto stmt = conn.prepare("INSERT INTO t VALUES (?, ?)");
    ASSERT_TRUE(stmt);
    // The length of a list is known only at run time, yet it is held to the same rule and wording
    // as the argument pack.
    const std::vector<Value> too_few{Value{std::int64_t{1}}};
    EXPECT_EQ(error_text(stmt->bind_list(too_few)),
              "Wrong number of parameters passed to query. Got 1, needed 2");
}

TEST(SqliteBind, EveryTypeRoundTrips) {
    Connection conn = open_memory();
    const std::vector<std::uint8_t> blob{0, 1, 255};
    const std::string text_with_nul = std::string("a") + '\0' + "b";
    // The reader comes before the values to bind. Fourteen values fill fourteen columns in order,
    // but columns 11 and 12 give the type names of their values instead of the values. The reader
    // uses EXPECT, since ASSERT cannot be used in a function that returns a value.
    auto row = conn.query_row(
        "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, typeof(?), typeof(?), ?",
        [](const Row& r) -> Result<bool> {
            EXPECT_EQ(r.get<std::int64_t>(0), std::numeric_limits<std::int64_t>::min());
            EXPECT_EQ(r.get<std::int32_t>(1), -7);
            // This is the largest unsigned value that can be bound, one below the value refused in
            // the test above.
            EXPECT_EQ(r.get<std::uint64_t>(2),
                      std::uint64_t{std::numeric_limits<std::int64_t>::max()});
            EXPECT_EQ(r.get<double>(3), 2.5);
            EXPECT_EQ(r.get<bool>(4), true);
            EXPECT_EQ(r.get<std::string>(5), std::string("a") + '\0' + "b");
            // The length 3 is given because a view made from the bare literal would end at the NUL
            // and compare as "a".
            EXPECT_EQ(r.get<std::string_view>(5), std::string_view("a\0b", 3));
            EXPECT_EQ(r.get<std::optional<std::string_view>>(7), std::nullopt);
            EXPECT_EQ(r.get<std::vector<std::uint8_t>>(6), (std::vector<std::uint8_t>{0, 1, 255}));
            EXPECT_EQ(r.get<std::optional<std::string>>(7), std::nullopt);
            EXPECT_EQ(r.get<std::optional<std::uint32_t>>(8), 42u);
            EXPECT_EQ(r.get<std::optional<std::int64_t>>(9), std::nullopt);
            EXPECT_EQ(r.get<std::uint8_t>(10), 255);
            // Empty text and blob stay text and blob, not NULL.
            EXPECT_EQ(r.get<std::string>(11), "text");
            EXPECT_EQ(r.get<std::string_view>(13), "rule");
            EXPECT_EQ(r.get<std::string>(12), "blob");
            EXPECT_EQ(r.get<std::string>(13), "rule");
            return true;
        },
        std::numeric_limits<std::int64_t>::min(), -7,
        std::uint64_t{std::numeric_limits<std::int64_t>::max()}, 2.5, true, text_with_nul, blob,
        std::optional<std::string>{}, std::optional<std::uint32_t>{42}, nullptr, std::uint8_t{255},
        "", std::vector<std::uint8_t>{}, Value{std::string("rule")});
    ASSERT_TRUE(row) << row.error().text();

    // Reading an Integer as double, and a statement reused with new bindings.
    auto stmt = conn.prepare("SELECT ? * 2 AS doubled");
    // One statement serves both rounds, giving 6 for 3 and 8 for 4. The product is stored as an
    // Integer and has to convert when read as a double.
    ASSERT_TRUE(stmt);
    EXPECT_EQ(stmt->column_names(), std::vector<std::string>{"doubled"});
    for (std::int64_t n : {3, 4}) {
        ASSERT_TRUE(stmt->bind_all(n));
        ASSERT_EQ(stmt->step(), Step::row);
        EXPECT_EQ(stmt->row().get<double>(0), static_cast<double>(n * 2));
        EXPECT_EQ(stmt->step(), Step::done);
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
        // round depends on this.
        stmt->reset();
    }
}

// Texts bound in place are written whole, whether they end the string they are taken from, hold
// a NUL of their own, stop short of the end of their string, or are empty; and they are gone
// from the statement once its bindings are cleared.
TEST(SqliteBind, TextsBoundInPlaceAreWrittenWhole) {
    Connection conn = open_memory();
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
    auto insert = conn.prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(insert);
    const std::string whole = "whole text";
    const std::string with_nul = std::string("a") + '\0' + "b";
    const std::string longer = "prefix and more";
    // The third view covers "prefix" and is followed by a space in its string, not by a NUL; a
    // write that looked for the terminator would store "prefix and more".
    const std::string_view texts[] = {whole, with_nul, std::string_view(longer).substr(0, 6), ""};
    for (const std::string_view text : texts) {
        // The strings behind the views are declared ahead of the loop and outlive the run that
        // reads the bound text.
        ASSERT_TRUE(insert->bind_in_place(1, text));
        ASSERT_TRUE(insert->run());
        insert->clear_bindings();
    }
    ASSERT_TRUE(insert->run());  // cleared: NULL
    auto read = conn.prepare("SELECT v FROM t ORDER BY id");
    ASSERT_TRUE(read);
    // Ids grow with each insert, so ordering by id brings the rows back in the order of the array.
    for (const std::string_view text : texts) {
        ASSERT_EQ(read->step(), Step::row);
        EXPECT_EQ(read->row().get<std::string>(0), std::string(text));
    }
    // The fifth row comes from the run after the last clearing; a binding that had survived would
    // show here as empty text.
    ASSERT_EQ(read->step(), Step::row);
    EXPECT_EQ(read->row().get<std::optional<std::string>>(0), std::nullopt);
}

TEST(SqliteConnection, TotalChangesAndTheLogsCheckpointBound) {
    Connection conn = open_memory();
    const std::int64_t before = conn.total_changes();
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)"));
    ASSERT_TRUE(conn.execute("UPDATE t SET x = x + 1"));
    // Two inserted and two updated rows make 4, and creating the table adds none. The count covers
    // the connection's whole life, hence the difference from the start, whereas changes() tells of
    // the last statement alone.
    EXPECT_EQ(conn.total_changes() - before, 4);
    EXPECT_EQ(conn.changes(), 2);

    const auto bound = [&] {
        return conn.query_row("PRAGMA wal_autocheckpoint",
                              [](const Row& r) { return r.get<std::int64_t>(0); });
    };
    ASSERT_TRUE(conn.wal_autocheckpoint(0));
    EXPECT_EQ(bound(), 0);
    ASSERT_TRUE(conn.wal_autocheckpoint(1234));
    EXPECT_EQ(bound(), 1234);
}

TEST(SqliteRow, MappingErrorTexts) {
    Connection conn = open_memory();
    // One row offers a column of each storage type, plus 256, which is one above what uint8 holds,
    // and -1, which no unsigned type holds.
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n, big INTEGER, neg INTEGER);"
        "INSERT INTO t VALUES (1, 1.5, 'x', x'00', NULL, 256, -1);"));
    // The readers ask for different types, so each is wrapped to give its error as a string, and
    // one table can hold them all.
    struct Case {
        const char* what;
        std::function<std::string(const Row&)> read;
        const char* text;
    };
    // The lambda is generic because each type read gives a different Result type.
    const auto err = [](const auto& result) { return error_text(result); };
    // A type error names the column by index and name, a range error by index alone. An optional
    // forgives NULL but neither a wrong type nor a value out of range. The names are looked up
    // without regard to case, so "S" is reported as s, index 2.
    const Case cases[] = {
        {"text as integer", [&](const Row& r) { return err(r.get<std::int64_t>(2)); },
         "Invalid column type Text at index: 2, name: s"},
        {"integer as text", [&](const Row& r) { return err(r.get<std::string>(0)); },
         "Invalid column type Integer at index: 0, name: i"},
        {"real as integer", [&](const Row& r) { return err(r.get<std::int64_t>(1)); },
         "Invalid column type Real at index: 1, name: r"},
        {"blob as text", [&](const Row& r) { return err(r.get<std::string>(3)); },
         "Invalid column type Blob at index: 3, name: b"},
        {"integer as text in place", [&](const Row& r) { return err(r.get<std::string_view>(0)); },
         "Invalid column type Integer at index: 0, name: i"},
        {"null as text in place", [&](const Row& r) { return err(r.get<std::string_view>(4)); },
         "Invalid column type Null at index: 4, name: n"},
        {"text as blob", [&](const Row& r) { return err(r.get<std::vector<std::uint8_t>>(2)); },
         "Invalid column type Text at index: 2, name: s"},
        {"null in a required field", [&](const Row& r) { return err(r.get<std::uint32_t>(4)); },
         "Invalid column type Null at index: 4, name: n"},
        {"wrong type behind optional",
         [&](const Row& r) { return err(r.get<std::optional<std::int64_t>>("S")); },
         "Invalid column type Text at index: 2, name: s"},
        {"above uint8", [&](const Row& r) { return err(r.get<std::uint8_t>(5)); },
         "Integer 256 out of range at index 5"},
        {"negative unsigned", [&](const Row& r) { return err(r.get<std::uint32_t>("neg")); },
         "Integer -1 out of range at index 6"},
        {"negative uint64", [&](const Row& r) { return err(r.get<std::uint64_t>(6)); },
         "Integer -1 out of range at index 6"},
        {"range behind optional",
         [&](const Row& r) { return err(r.get<std::optional<std::uint8_t>>(5)); },
         "Integer 256 out of range at index 5"},
        {"unknown name", [&](const Row& r) { return err(r.get<std::int64_t>("missing")); },
         "Invalid column name: missing"},
        {"index beyond the row", [&](const Row& r) { return err(r.get<std::int64_t>(7)); },
         "Invalid column index: 7"},
        {"negative index", [&](const Row& r) { return err(r.get<std::int64_t>(-1)); },
         "Invalid column index: -1"},
    };
    auto stmt = conn.prepare("SELECT * FROM t");
    ASSERT_TRUE(stmt);
    ASSERT_EQ(stmt->step(), Step::row);
    // All cases read this one row without another step, so a failed read must leave the row usable
    // for the next.
    const Row row = stmt->row();
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(row), c.text) << c.what;
    }

    // The 99 after the reader is bound to the parameter. No row matches, so this is an error of
    // its own kind and not a default value.
    auto none = conn.query_row(
        "SELECT i FROM t WHERE i = ?", [](const Row& r) { return r.get<std::int64_t>(0); }, 99);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::no_rows);
    EXPECT_EQ(none.error().text(), "Query returned no rows");
}

TEST(SqliteRow, NameLookupIgnoresAsciiCaseAndTakesTheFirstMatch) {
    Connection conn = open_memory();
    // Both columns match "PATH" when case is ignored; the first holds 1 and the second 2, so the
    // value tells which was taken.
    auto value = conn.query_row("SELECT 1 AS Path, 2 AS path",
                                [](const Row& r) { return r.get<std::int64_t>("PATH"); });
    EXPECT_EQ(value, 1);
}

// The indexes are resolved once per statement: readers that ask in another order, ask twice,
// ask for a missing name, or read again after SQLite prepared the statement afresh get what a
// lookup by name gives on every row.
TEST(SqliteRow, NameLookupsOverManyRowsAndASchemaChange) {
    Connection conn = open_memory();
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)"));
    // The columns are a, b and B. The last two match the same name, and their values differ
    // tenfold: on row 2 the first gives 20 and the other 200.
    auto statement = conn.prepare("SELECT *, rowid * 100 AS B FROM t ORDER BY rowid");
    ASSERT_TRUE(statement);
    for (std::int64_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(statement->step(), Step::row);
        const Row row = statement->row();
        if (n == 2) {
            EXPECT_EQ(row.get<std::int64_t>("B"), 20);  // another order on this row only
        }
        EXPECT_EQ(row.get<std::int64_t>("a"), n);
        EXPECT_EQ(row.get<std::int64_t>("B"), n * 10);  // the first of the two named b
        EXPECT_EQ(row.get<std::int64_t>("a"), n);
        // The missing name is asked for on each row, and between good lookups, so that a failure
        // cannot be remembered as some valid index or disturb the others.
        EXPECT_EQ(row.get<std::int64_t>("c").error().kind, ErrorKind::invalid_column_name);
    }
    ASSERT_EQ(statement->step(), Step::done);

    // The schema changes under the prepared statement: its columns are looked up afresh.
    ASSERT_TRUE(conn.execute_batch("ALTER TABLE t RENAME COLUMN a TO c; ALTER TABLE t ADD d"));
    // The reset starts the finished statement over. SQLite sees the changed schema at the next
    // step and compiles the text again, so the star now gives c, b and d.
    statement->reset();
    ASSERT_EQ(statement->step(), Step::row);
    const Row row = statement->row();
    EXPECT_EQ(row.get<std::int64_t>("c"), 1);
    // Index 0 still exists but is called c now; an index kept from the earlier run would answer 1
    // for the old name.
    EXPECT_EQ(row.get<std::int64_t>("a").error().kind, ErrorKind::invalid_column_name);
    EXPECT_EQ(row.get<std::int64_t>("b"), 10);
    // Rows written before the column was added read as NULL in it.
    EXPECT_EQ(row.get<std::optional<std::int64_t>>("d"), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so each starts with its own empty in-memory
// database. The connection is opened as a member, before SetUp creates the table.
class SqliteTransaction : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (x UNIQUE)")); }
    std::int64_t rows() { return count_rows(conn, "SELECT COUNT(*) FROM t"); }

    Connection conn = open_memory();
};

TEST_F(SqliteTransaction, CommitKeepsAndDestructionRollsBack) {
    {
        auto tx = Transaction::begin(conn);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(tx->commit());
        // The transaction ended with the first commit; a second one is answered as misuse and
        // leaves the stored row alone.
        EXPECT_EQ(tx->commit().error().text(), "Error code 21: bad parameter or other API misuse");
    }
    EXPECT_EQ(rows(), 1);
    {
        // The block ends without a commit, so the destructor has to undo the insert of 2.
        auto tx = Transaction::begin(conn, TransactionKind::immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (2)"));
    }
    EXPECT_EQ(rows(), 1);
    // A value other than 0 means autocommit is on again: the rollback closed the transaction and
    // did not just drop the row.
    EXPECT_NE(sqlite3_get_autocommit(conn.handle()), 0);
}

TEST_F(SqliteTransaction, NestedBeginIsRefused) {
    auto outer = Transaction::begin(conn);
    ASSERT_TRUE(outer);
    // The refused begin must not end the transaction already open: the insert and commit of the
    // outer one still work afterwards.
    const auto inner = Transaction::begin(conn);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().text(), "cannot start a transaction within a transaction");
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(outer->commit());
    EXPECT_EQ(rows(), 1);
}

TEST_F(SqliteTransaction, FunctionCommitsOrRollsBack) {
    // The function's value passes through once its work is committed; an error or an exception
    // leads to a rollback instead.
    const auto ok = transaction(conn, [&]() -> Result<int> {
        if (auto r = conn.execute("INSERT INTO t VALUES (1)"); !r) {
            return std::unexpected(r.error());
        }
        return 7;
    });
    EXPECT_EQ(ok, 7);
    EXPECT_EQ(rows(), 1);

    // The second statement fails: the first is undone and the failure is answered.
    const auto failed = transaction(conn, [&]() -> Result<void> {
        if (auto r = conn.execute("INSERT INTO t VALUES (2)"); !r) {
            return std::unexpected(r.error());
        }
        if (auto r = conn.execute("INSERT INTO t VALUES (1)"); !r) {
            return std::unexpected(r.error());
        }
        return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "UNIQUE constraint failed: t.x");
    EXPECT_EQ(rows(), 1);

    // The exception reaches the caller unchanged, after the insert of 3 has been undone on its way
    // out.
    EXPECT_THROW(transaction(conn,
                             [&]() -> Result<void> {
                                 (void)conn.execute("INSERT INTO t VALUES (3)");
                                 throw std::runtime_error("boom");
                             }),
                 std::runtime_error);
    EXPECT_EQ(rows(), 1);
    EXPECT_NE(sqlite3_get_autocommit(conn.handle()), 0);
}

// Alone, a step is a transaction of its own; inside a caller's transaction its failure undoes
// only its own writes, and the caller's go on to commit.
TEST_F(SqliteTransaction, AtomicStepsStandAloneOrNestInTheCallersTransaction) {
    // The returned function runs after this call has ended, so x is captured by value. A reference
    // to the parameter would dangle.
    const auto insert_then_fail = [&](int x) {
        return [&, x]() -> Result<void> {
            KESTU_TRY(conn.execute("INSERT INTO t VALUES (?)", x));
            // The first insert has to succeed before this one fails, or there would be no write to
            // undo.
            KESTU_TRY(conn.execute("INSERT INTO t VALUES (?)", x));  // UNIQUE: fails
            return {};
        };
    };
    EXPECT_FALSE(in_transaction(conn));
    ASSERT_FALSE(atomically(conn, insert_then_fail(1), TransactionKind::immediate));
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(in_transaction(conn));

    auto outer = Transaction::begin(conn);
    ASSERT_TRUE(outer);
    EXPECT_TRUE(in_transaction(conn));
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (10)"));
    // SQLite refuses a BEGIN inside a transaction, even with the immediate kind asked for here.
    // The UNIQUE error below shows that the step got past its start and failed in its own second
    // insert.
    const auto failed = atomically(conn, insert_then_fail(2), TransactionKind::immediate);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "UNIQUE constraint failed: t.x");
    EXPECT_EQ(atomically(
                  conn,
                  [&]() -> Result<int> {
                      KESTU_TRY(conn.execute("INSERT INTO t VALUES (3)"));
                      return 3;
                  },
                  TransactionKind::immediate),
              3);
    // An exception undoes the step's insert of 4, just as an error does, and the caller's
    // transaction stays open for the commit.
    EXPECT_THROW(atomically(
                     conn,
                     [&]() -> Result<void> {
                         (void)conn.execute("INSERT INTO t VALUES (4)");
                         throw std::runtime_error("boom");
                     },
                     TransactionKind::immediate),
                 std::runtime_error);
    ASSERT_TRUE(outer->commit());
    // The caller's 10 and the successful step's 3 remain, while 2 and 4 are gone. SQL gives 1 for
    // a true comparison, which count_rows reads as a number.
    EXPECT_EQ(count_rows(conn, "SELECT group_concat(x) = '10,3' FROM t"), 1);
}

TEST(SqliteLocking, BusyTimeoutBetweenTwoConnections) {
    TempFolder dir;
    const fs::path file = dir.path() / "shared.db";
    auto writer = Connection::open(file);
    // SQLite locks between connections, so two of them in a single thread are enough to block each
    // other.
    auto other = Connection::open(file);
    ASSERT_TRUE(writer && other);
    ASSERT_TRUE(writer->execute_batch("CREATE TABLE t (x)"));
    // The lock's holder runs in this same thread and cannot commit while the other waits, so the
    // wait can end only by the timeout. A short one keeps the test quick.
    ASSERT_TRUE(other->busy_timeout(20ms));

    // The immediate kind takes the write lock at the start, before any write.
    auto tx = Transaction::begin(*writer, TransactionKind::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (1)"));

    const auto blocked = other->execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, SQLITE_BUSY);
    EXPECT_EQ(blocked.error().text(), "database is locked");
    // An immediate transaction meets the lock when it begins, so the failure comes here and not at
    // its first write.
    EXPECT_EQ(Transaction::begin(*other, TransactionKind::immediate).error().code, SQLITE_BUSY);

    ASSERT_TRUE(tx->commit());
    // The same connection writes once the lock is released: the earlier busy answers left it
    // usable. It then counts the writer's row and its own.
    EXPECT_TRUE(other->execute("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(count_rows(*other, "SELECT COUNT(*) FROM t"), 2);
}

// Debian builds SQLite with foreign keys off, so every connection of the library database must
// switch them on itself.
TEST(SqlitePragma, ForeignKeysAreOffUntilSwitchedOn) {
    Connection conn = open_memory();
    ASSERT_TRUE(
        conn.execute_batch("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                           "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id));"));
    const auto foreign_keys = [&] {
        return conn.query_row("PRAGMA foreign_keys", [](const Row& r) { return r.get<bool>(0); });
    };
    EXPECT_EQ(foreign_keys(), false);
    // The parent table is empty, so this child points to nothing and is accepted while the checks
    // are off.
    EXPECT_TRUE(conn.execute("INSERT INTO child VALUES (1)"));

    // Switching the checks on does not examine rows already stored: the child 1 stays, and the
    // insert of 2 is the one refused.
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON"));
    EXPECT_EQ(foreign_keys(), true);
    const auto refused = conn.execute("INSERT INTO child VALUES (2)");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().extended_code, SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(refused.error().text(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace kestu::base::sqlite
