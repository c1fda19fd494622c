#pragma once

// Thin RAII layer over the SQLite C library. Errors are values carrying the failing call; the
// texts of Error::text() are the ones shown to users and clients.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestu::base::sqlite {

enum class ErrorKind {
    sqlite_failure,           // a SQLite call failed
    no_rows,                  // a single-row query found nothing
    invalid_column_type,      // the stored type does not fit the requested one (NULL included)
    integer_out_of_range,     // an integer column does not fit the requested integer type
    invalid_column_name,      // the row has no column of that name
    invalid_column_index,     // the row has no column at that index
    invalid_parameter_count,  // the statement needs a different number of parameters
    conversion_out_of_range,  // a value that SQLite cannot store (unsigned above INT64_MAX)
    invalid_path,             // a database path that is not valid UTF-8
    nul_in_data,              // a NUL byte inside statement text or a path
    multiple_statements,      // prepare() or execute() was given more than one statement
};

// The stored type of a column value.
enum class ColumnType { null, integer, real, text, blob };

std::string_view column_type_name(ColumnType type);

struct Error {
    ErrorKind kind = ErrorKind::sqlite_failure;
    // sqlite_failure: primary and extended result code, and SQLite's own message when it gave one.
    int code = 0;
    int extended_code = 0;
    std::optional<std::string> message;
    // Column errors: the column index; nul_in_data: the byte position of the NUL.
    std::int64_t index = 0;
    // integer_out_of_range: the stored value; invalid_parameter_count: the parameters given.
    std::int64_t value = 0;
    // invalid_parameter_count: the parameters the statement needs.
    std::int64_t needed = 0;
    // invalid_column_type / invalid_column_name: the column name; invalid_path: the path text.
    std::string name;
    ColumnType column_type = ColumnType::null;
    // The C call (or wrapper step) that failed, for logs; not part of text().
    std::string_view call;
    // A damaged file (SQLITE_CORRUPT, SQLITE_NOTADB): the main database file of the connection,
    // when it has one. text() then names it, in its owner's words when it gave them.
    std::string file;

    std::string text() const;
};

// ---- Damage met after the open ----

// Whether the error says that the database file is damaged.
bool is_damage(const Error& error);

// What Error::text() of a damage met in `file` (the file's path as it was opened) tells after
// SQLite's own message: how its owner would have the user recover. An empty text forgets it.
void explain_damage(const std::string& file, std::string explanation);

// Called once for each file in which a call of this process first meets damage, on the thread
// that met it, while that call is still under way: it must hand the news on, not use a
// connection or wait. Replaces the previous listener; none stops the calls.
void on_damage(std::function<void(const std::string& file)> listener);

template <class T>
using Result = std::expected<T, Error>;

// A parameter whose type is only known at run time (rule-built queries).
using Value =
    std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Integers bound to and read from SQLite's signed 64-bit storage. Character types other than
// signed/unsigned char (std::int8_t, std::uint8_t) are not numbers.
template <class T>
concept integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

Error conversion_out_of_range();
Error integer_out_of_range(int index, std::int64_t value);
}  // namespace detail

// The column indexes a statement's readers asked for by name, resolved once per statement: a
// reader that looks up every field of every row by name then pays one comparison per field.
// Kept with the statement; what SQLite prepares again after a schema change is looked up afresh.
struct ColumnLookups {
    std::vector<std::pair<std::string, int>> resolved;  // in the order first asked for
    int reprepared = 0;                                 // SQLite's count when they were resolved
};

// The current row of a statement; valid until the statement steps, resets or goes away.
class Row {
  public:
    int column_count() const;
    // The column's name, or "" for an index beyond the row.
    std::string column_name(int index) const;
    // The first column whose name equals `name` without regard to ASCII case.
    Result<int> column_index(std::string_view name) const;
    Result<ColumnType> column_type(int index) const;

    // Reads a column into T: a signed or unsigned integer type (range-checked), bool (non-zero),
    // double (Integer or Real), std::string (Text), std::string_view (Text read in place, valid
    // until the row goes: for readers that copy only some of what they read),
    // std::vector<std::uint8_t> (Blob), or std::optional of one of these (NULL gives nullopt).
    template <class T>
    Result<T> get(int index) const;
    template <class T>
    Result<T> get(std::string_view name) const {
        auto index = column_index(name);
        KESTU_TRY(index);
        return get<T>(*index);
    }

  private:
    friend class Statement;
    Row(sqlite3_stmt* stmt, ColumnLookups* lookups) : stmt_(stmt), lookups_(lookups) {}

    Result<int> find_column(std::string_view name) const;
    Result<std::int64_t> read_integer(int index) const;
    Result<double> read_real(int index) const;
    Result<std::string_view> read_text_view(int index) const;
    Result<std::string> read_text(int index) const;
    Result<std::vector<std::uint8_t>> read_blob(int index) const;

    sqlite3_stmt* stmt_;
    ColumnLookups* lookups_;
    // The lookup a reader asking in its usual order makes next.
    mutable std::size_t next_lookup_ = 0;
};

enum class Step { row, done };

// One prepared statement. Parameters are numbered from 1, as in SQLite.
class Statement {
  public:
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), lookups_(std::move(other.lookups_)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    int parameter_count() const;

    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, std::span<const std::uint8_t> blob);
    Result<void> bind(int index, std::nullptr_t);
    Result<void> bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Result<void> bind(int index, const std::vector<std::uint8_t>& blob) {
        return bind(index, std::span<const std::uint8_t>(blob));
    }
    Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    template <detail::integer T>
    Result<void> bind(int index, T value) {
        if (!std::in_range<std::int64_t>(value)) {
            return std::unexpected(detail::conversion_out_of_range());
        }
        return bind(index, static_cast<std::int64_t>(value));
    }
    template <class T>
    Result<void> bind(int index, const std::optional<T>& value) {
        if (!value) {
            return bind(index, nullptr);
        }
        return bind(index, *value);
    }
    template <std::same_as<Value> V>
    Result<void> bind(int index, const V& value) {
        return std::visit([&](const auto& v) { return bind(index, v); }, value);
    }

    // Binds every parameter in order after checking that their number is the statement's.
    template <class... P>
    Result<void> bind_all(const P&... params) {
        if (auto counted = check_parameter_count(sizeof...(P)); !counted) {
            return counted;
        }
        Result<void> result;
        if constexpr (sizeof...(P) > 0) {
            int index = 0;
            (void)((result = bind(++index, params)) && ...);
        }
        return result;
    }
    // The same for a list built at run time.
    Result<void> bind_list(std::span<const Value> params);

    // Binds a text without copying it, for texts written many times (an index's documents): it
    // must stay as it is until the statement is bound afresh, cleared or goes away. The byte
    // after it must be readable, and a NUL when the text is the whole of a std::string: bound
    // with its terminator, SQLite and FTS5 read it where it is instead of copying it to add
    // one. A text holding a NUL of its own is bound by its length, so all of it is written.
    Result<void> bind_in_place(int index, std::string_view text);
    // Binds an object of this program for a function of its own to read (as NULL to SQL): `type`
    // names what it is, a string that lives as long as the program. It must outlive the run.
    Result<void> bind_pointer(int index, void* pointer, const char* type);
    // Every parameter back to NULL; statements bound in place clear theirs after each run.
    void clear_bindings();

    // Advances to the next row; the row is then readable through row().
    Result<Step> step();
    Row row() const { return Row(stmt_, &lookups_); }
    // Steps to completion, ignoring rows, resets, and answers the rows changed.
    Result<std::int64_t> run();
    // Back to the start, keeping the bindings.
    void reset();

    int column_count() const;
    std::vector<std::string> column_names() const;

    sqlite3_stmt* handle() const { return stmt_; }

  private:
    friend class Connection;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Result<void> check_parameter_count(std::size_t given) const;

    // Null for a text without a statement (empty or only comments): it steps straight to done.
    sqlite3_stmt* stmt_;
    mutable ColumnLookups lookups_;
};

// One SQLite connection, used by one thread at a time (opened without a connection mutex).
class Connection {
  public:
    // Opens read-write, creating the file when missing, with extended result codes. The path
    // must be valid UTF-8 without NUL bytes. SQLite's special names keep their meaning
    // (":memory:", and "file:" URIs, which Debian's build enables).
    static Result<Connection> open(const std::filesystem::path& path);
    static Result<Connection> open_in_memory();

    Connection(Connection&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The path of the main database file as SQLite opened it; "" in memory.
    std::string file_name() const;

    // How long a statement waits for a lock held by another connection before SQLITE_BUSY.
    Result<void> busy_timeout(std::chrono::milliseconds timeout);

    // The log's size in pages past which a commit checkpoints it; 0 leaves that to the caller.
    Result<void> wal_autocheckpoint(int pages);

    // Runs every statement of the text to completion, ignoring the rows they return. This is also
    // the way to set pragmas ("PRAGMA foreign_keys = ON" is off by default in Debian's build).
    Result<void> execute_batch(std::string_view sql);

    // Prepares one statement; text after it other than blanks and comments is refused.
    Result<Statement> prepare(std::string_view sql);

    // Prepares, binds the parameters (checking their number) and runs one statement; answers the
    // rows changed.
    template <class... P>
    Result<std::int64_t> execute(std::string_view sql, const P&... params) {
        auto stmt = prepare(sql);
        KESTU_TRY(stmt);
        KESTU_TRY(stmt->bind_all(params...));
        return stmt->run();
    }

    // Maps the first row with `mapper(const Row&) -> Result<T>`; no row is an error.
    template <class Mapper, class... P>
    auto query_row(std::string_view sql, Mapper&& mapper, const P&... params)
        -> std::invoke_result_t<Mapper&, const Row&> {
        auto stmt = prepare(sql);
        KESTU_TRY(stmt);
        KESTU_TRY(stmt->bind_all(params...));
        auto step = stmt->step();
        KESTU_TRY(step);
        if (*step == Step::done) {
            return std::unexpected(Error{.kind = ErrorKind::no_rows, .call = "query_row"});
        }
        return std::invoke(mapper, stmt->row());
    }

    // A statement prepared once per connection and kept for the next call with the same text,
    // reset and ready to bind; for statements run many times (scan writes). The pointer stays
    // valid as long as the connection.
    Result<Statement*> prepare_cached(std::string_view sql);

    // execute() and query_row() on the cached statement of the text.
    template <class... P>
    Result<std::int64_t> execute_cached(std::string_view sql, const P&... params) {
        auto stmt = prepare_cached(sql);
        KESTU_TRY(stmt);
        KESTU_TRY((*stmt)->bind_all(params...));
        return (*stmt)->run();
    }
    template <class Mapper, class... P>
    auto query_row_cached(std::string_view sql, Mapper&& mapper, const P&... params)
        -> std::invoke_result_t<Mapper&, const Row&> {
        auto stmt = prepare_cached(sql);
        KESTU_TRY(stmt);
        KESTU_TRY((*stmt)->bind_all(params...));
        auto step = (*stmt)->step();
        if (!step) {
            (*stmt)->reset();
            return std::unexpected(std::move(step.error()));
        }
        if (*step == Step::done) {
            (*stmt)->reset();
            return std::unexpected(Error{.kind = ErrorKind::no_rows, .call = "query_row"});
        }
        auto mapped = std::invoke(mapper, (*stmt)->row());
        // A statement left on a row would keep its read open until the next call.
        (*stmt)->reset();
        return mapped;
    }

    std::int64_t last_insert_rowid() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // Rows changed since the connection opened, for telling whether a step wrote anything.
    std::int64_t total_changes() const;

    // For the rare need the wrapper does not cover; the connection keeps ownership.
    sqlite3* handle() const { return db_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    static Result<Connection> open_text(const std::string& name);

    sqlite3* db_;
    std::map<std::string, Statement, std::less<>> cache_;
};

enum class TransactionKind { deferred, immediate };

// An open transaction; rolled back on destruction unless committed. SQLite refuses a BEGIN while
// one is open ("cannot start a transaction within a transaction").
class Transaction {
  public:
    static Result<Transaction> begin(Connection& connection,
                                     TransactionKind kind = TransactionKind::deferred);

    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // A failed commit leaves the transaction open; destruction then rolls it back.
    Result<void> commit();
    Result<void> rollback();

  private:
    explicit Transaction(sqlite3* db) : db_(db) {}

    sqlite3* db_;  // null once committed or rolled back
};

// Runs `fn() -> Result<T>` inside a transaction: commits when it succeeds, rolls back when it
// fails or throws. A failed commit is answered as the error.
template <class Fn>
auto transaction(Connection& connection, Fn&& fn, TransactionKind kind = TransactionKind::deferred)
    -> std::invoke_result_t<Fn&> {
    auto tx = Transaction::begin(connection, kind);
    KESTU_TRY(tx);
    auto result = std::invoke(fn);
    if (!result) {
        (void)tx->rollback();  // fn's error is the one worth answering
        return result;
    }
    KESTU_TRY(tx->commit());
    return result;
}

// Whether a transaction is open on the connection (it is not in autocommit mode).
bool in_transaction(const Connection& connection);

// Runs `fn() -> Result<T>` as one indivisible step: in a transaction of its own (of `kind`) when
// none is open, else inside a savepoint of the open one, so that a failure undoes `fn`'s own
// writes and leaves the caller's transaction to go on or roll back as it decides.
template <class Fn>
auto atomically(Connection& connection, Fn&& fn, TransactionKind kind) -> std::invoke_result_t<Fn&> {
    if (!in_transaction(connection)) {
        return transaction(connection, std::forward<Fn>(fn), kind);
    }
    KESTU_TRY(connection.execute_batch("SAVEPOINT kestu_step"));
    const auto undo = [&] {
        (void)connection.execute_batch("ROLLBACK TO kestu_step; RELEASE kestu_step");
    };
    std::invoke_result_t<Fn&> result;
    try {
        result = std::invoke(fn);
    } catch (...) {
        undo();
        throw;
    }
    if (!result) {
        undo();  // fn's error is the one worth answering
        return result;
    }
    KESTU_TRY(connection.execute_batch("RELEASE kestu_step"));
    return result;
}

template <class T>
Result<T> Row::get(int index) const {
    if constexpr (detail::is_optional<T>) {
        auto type = column_type(index);
        KESTU_TRY(type);
        if (*type == ColumnType::null) {
            return T{};
        }
        auto value = get<typename T::value_type>(index);
        KESTU_TRY(value);
        return T{std::move(*value)};
    } else if constexpr (std::same_as<T, bool>) {
        auto value = read_integer(index);
        KESTU_TRY(value);
        return *value != 0;
    } else if constexpr (detail::integer<T>) {
        auto value = read_integer(index);
        KESTU_TRY(value);
        if (!std::in_range<T>(*value)) {
            return std::unexpected(detail::integer_out_of_range(index, *value));
        }
        return static_cast<T>(*value);
    } else if constexpr (std::same_as<T, double>) {
        return read_real(index);
    } else if constexpr (std::same_as<T, std::string_view>) {
        return read_text_view(index);
    } else if constexpr (std::same_as<T, std::string>) {
        return read_text(index);
    } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
        return read_blob(index);
    } else {
        static_assert(sizeof(T) == 0, "no column conversion to this type");
    }
}

}  // namespace kestu::base::sqlite
