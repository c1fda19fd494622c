/*
 * Wraps SQLite's C calls in owning objects and turns each failure into an Error value. A
 * Connection prepares Statements, a Statement binds parameters and steps, a Row reads the current
 * result, and a Transaction brackets writes with BEGIN and COMMIT or ROLLBACK. Failures of SQLite
 * calls pass through sqlite_error, which reads the connection's error state and so must run before
 * another call on that connection or a finalize. It also notes damaged files in one record for the
 * whole process, shared by all threads under a mutex. A statement that was stepped must be reset
 * before it is bound again.
 */
#include "base/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "base/path.hpp"
#include "base/text.hpp"

namespace kestu::base::sqlite {

namespace {

// The damaged files met so far, what their owners say of them, and who hears of a new one.
struct DamageRecord {
    // Guards the three fields below. It is not recursive, so no code may call the listener or
    // Error::text() while holding it.
    std::mutex mutex;
    // Entries are only added, so a file is announced at most once in the life of the process.
    std::set<std::string> met;
    // Error::text() searches with the path SQLite reports for the connection, so a key must be
    // that same string to be found.
    std::map<std::string, std::string, std::less<>> explanations;
    std::function<void(const std::string&)> listener;
};

DamageRecord& damage_record() {
    static DamageRecord* record = new DamageRecord;  // outlives every connection
    return *record;
}

// Copies the listener under the lock and calls it after the lock is gone, so that a listener may
// itself call explain_damage() or Error::text(), which take the same mutex. The file counts as met
// even when no listener is set yet; one registered later is not told of it.
void note_damage(const std::string& file) {
    std::function<void(const std::string&)> listener;
    {
        DamageRecord& record = damage_record();
        const std::lock_guard lock(record.mutex);
        if (!record.met.insert(file).second) {
            return;
        }
        listener = record.listener;
    }
    if (listener) {
        listener(file);
    }
}

// Without a connection the error carries only the code, and text() falls back to SQLite's generic
// wording for it.
Error sqlite_error(sqlite3* db, int rc, std::string_view call) {
    Error error{.kind = ErrorKind::sqlite_failure, .call = call};
    error.extended_code = rc;
    if (db != nullptr) {
        // Some calls answer the primary code only; the connection knows the extended one.
        const int extended = sqlite3_extended_errcode(db);
        // The connection's state is believed only when its low byte, the primary code, agrees with
        // `rc`. With rc 19 and an extended 2067 (8 * 256 + 19) the error takes 2067; with rc 21
        // the same 2067 belongs to another failure and 21 stays.
        if ((extended & 0xff) == (rc & 0xff)) {
            error.extended_code = extended;
        }
        error.message = sqlite3_errmsg(db);
    }
    // Must be set before is_damage() below, which looks at the primary code.
    error.code = error.extended_code & 0xff;
    if (db != nullptr && is_damage(error)) {
        const char* file = sqlite3_db_filename(db, "main");
        // An in-memory or temporary database has no file name, so its damage is neither recorded
        // nor announced.
        if (file != nullptr && *file != '\0') {
            error.file = file;
            note_damage(error.file);
        }
    }
    return error;
}

// The statement must still be alive: its connection is found through it, so callers build the
// error before they finalize.
Error statement_error(sqlite3_stmt* stmt, int rc, std::string_view call) {
    return sqlite_error(sqlite3_db_handle(stmt), rc, call);
}

// SQLite stops reading statement text at a NUL, which would silently drop the rest.
Result<void> check_statement_text(std::string_view sql) {
    // The offset goes into the error: for "SELECT 1" followed by a NUL it is 8.
    if (const auto nul = sql.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(Error{.kind = ErrorKind::nul_in_data,
                                     .index = static_cast<std::int64_t>(nul),
                                     .call = "statement text"});
    }
    // prepare_first() passes the length as an int, and this bound keeps that cast exact. No SQLite
    // call has failed here, hence the null connection.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(sqlite_error(nullptr, SQLITE_TOOBIG, "sqlite3_prepare_v2"));
    }
    return {};
}

// A raw result: whoever receives it must finalize `stmt` or hand it to a Statement. `tail` points
// into the caller's text and lives no longer than that.
struct Prepared {
    sqlite3_stmt* stmt;  // null when the text held no statement
    std::string_view tail;
};

// Compiles only the first statement and answers what follows it. For "SELECT 1; SELECT 2" SQLite's
// tail pointer stands 9 bytes in, so the tail is " SELECT 2". The text must have passed
// check_statement_text(). On failure SQLite leaves the statement null, so there is nothing to
// free.
Result<Prepared> prepare_first(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        return std::unexpected(sqlite_error(db, rc, "sqlite3_prepare_v2"));
    }
    const auto used = tail == nullptr ? sql.size() : static_cast<std::size_t>(tail - sql.data());
    return Prepared{stmt, sql.substr(used)};
}

// Leaves the statement neither reset nor finalized; that is the caller's part, after the error has
// been taken from it here.
Result<void> step_to_done(sqlite3_stmt* stmt) {
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            return {};
        }
        if (rc != SQLITE_ROW) {
            return std::unexpected(statement_error(stmt, rc, "sqlite3_step"));
        }
    }
}

// Prepares each statement only after the one before it has run, because an INSERT cannot be
// compiled before the CREATE TABLE it relies on. The first failure ends the batch; what earlier
// statements wrote stays unless a transaction around the batch is rolled back.
Result<void> run_batch(sqlite3* db, std::string_view sql) {
    if (auto checked = check_statement_text(sql); !checked) {
        return checked;
    }
    while (!sql.empty()) {
        auto prepared = prepare_first(db, sql);
        KESTU_TRY(prepared);
        if (prepared->stmt == nullptr) {  // only blanks or comments were left
            break;
        }
        auto done = step_to_done(prepared->stmt);
        // Finalized before the result is looked at, so that both outcomes free it. `done` already
        // holds its own copy of the error, and finalize would only repeat the code.
        sqlite3_finalize(prepared->stmt);
        if (!done) {
            return done;
        }
        sql = prepared->tail;
    }
    return {};
}

ColumnType column_type_of(int sqlite_type) {
    switch (sqlite_type) {
        case SQLITE_INTEGER:
            return ColumnType::integer;
        case SQLITE_FLOAT:
            return ColumnType::real;
        case SQLITE_TEXT:
            return ColumnType::text;
        case SQLITE_BLOB:
            return ColumnType::blob;
        default:
            return ColumnType::null;
    }
}

}  // namespace

// These words reach users through the invalid_column_type text, as in "Invalid column type Null at
// index: 0, name: size".
constexpr base::EnumName<ColumnType> kColumnTypeNames[] = {
    {ColumnType::null, "Null"}, {ColumnType::integer, "Integer"}, {ColumnType::real, "Real"},
    {ColumnType::text, "Text"}, {ColumnType::blob, "Blob"},
};

std::string_view column_type_name(ColumnType type) {
    return base::enum_name(kColumnTypeNames, type, "Null");
}

// Compares the primary code, so extended forms count too: 267 is 256 + 11, and 11 is
// SQLITE_CORRUPT.
bool is_damage(const Error& error) {
    return error.kind == ErrorKind::sqlite_failure &&
           (error.code == SQLITE_CORRUPT || error.code == SQLITE_NOTADB);
}

// The explanation is looked up when text() runs, not when the error arises, so one given later
// still shows in errors that already exist.
void explain_damage(const std::string& file, std::string explanation) {
    DamageRecord& record = damage_record();
    const std::lock_guard lock(record.mutex);
    if (explanation.empty()) {
        record.explanations.erase(file);
    } else {
        record.explanations.insert_or_assign(file, std::move(explanation));
    }
}

// A call already under way on another thread may still reach the old listener, since note_damage()
// works on a copy. Files met before are not announced again to the new one.
void on_damage(std::function<void(const std::string& file)> listener) {
    DamageRecord& record = damage_record();
    const std::lock_guard lock(record.mutex);
    record.listener = std::move(listener);
}

// Takes the damage record's mutex for an error that names a file, so it must not be called with
// that mutex held.
std::string Error::text() const {
    switch (kind) {
        case ErrorKind::sqlite_failure: {
            // Without a message the text is built from the code: 18 gives "Error code 18: string
            // or blob too big".
            std::string text = message ? *message
                                       : fmt::format("Error code {}: {}", extended_code,
                                                     sqlite3_errstr(extended_code));
            if (!file.empty()) {
                DamageRecord& record = damage_record();
                const std::lock_guard lock(record.mutex);
                const auto explained = record.explanations.find(file);
                text += explained != record.explanations.end()
                            ? "\n\n" + explained->second
                            : fmt::format(" (the file {} is damaged)", file);
            }
            return text;
        }
        case ErrorKind::no_rows:
            return "Query returned no rows";
        case ErrorKind::invalid_column_type:
            return fmt::format("Invalid column type {} at index: {}, name: {}",
                               column_type_name(column_type), index, name);
        case ErrorKind::integer_out_of_range:
            return fmt::format("Integer {} out of range at index {}", value, index);
        case ErrorKind::invalid_column_name:
            return fmt::format("Invalid column name: {}", name);
        case ErrorKind::invalid_column_index:
            return fmt::format("Invalid column index: {}", index);
        case ErrorKind::invalid_parameter_count:
            return fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                               value, needed);
        case ErrorKind::conversion_out_of_range:
            return "out of range integral type conversion attempted";
        case ErrorKind::invalid_path:
            return fmt::format("Invalid path: {}", name);
        case ErrorKind::nul_in_data:
            return fmt::format("nul byte found in provided data at position: {}", index);
        case ErrorKind::multiple_statements:
            return "Multiple statements provided";
    }
    // Each enumerator returns above, and the switch has no default, so a compiler can warn when a
    // new kind lacks its text.
    return {};
}

namespace detail {

Error conversion_out_of_range() {
    return Error{.kind = ErrorKind::conversion_out_of_range, .call = "bind"};
}

// Raised by Row::get() when the stored number does not fit T, such as 300 read as std::uint8_t;
// the error keeps the 300 for its text.
Error integer_out_of_range(int index, std::int64_t value) {
    return Error{
        .kind = ErrorKind::integer_out_of_range, .index = index, .value = value, .call = "get"};
}

}  // namespace detail

// ---- Row ----

int Row::column_count() const {
    return sqlite3_column_count(stmt_);
}

// Copied because SQLite's pointer may go stale when the statement is prepared again or finalized.
std::string Row::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name == nullptr ? std::string() : std::string(name);
}

// Remembers names in the order they were asked for and guesses that the next request follows the
// last. A reader of "id", "name", "size" searches the columns on the first row only; a fresh Row
// then starts at entry 0 and matches entries 0, 1 and 2 with one comparison each. The remembered
// names are compared exactly, so "ID" and "id" take two entries with the same index.
Result<int> Row::column_index(std::string_view name) const {
    auto& resolved = lookups_->resolved;
    // The final 0 reads the counter without setting it back. SQLite prepares a statement again
    // when the schema changed, which can shift the columns of a SELECT *, so indexes from before
    // must go.
    const int reprepared = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (reprepared != lookups_->reprepared) {
        resolved.clear();
        lookups_->reprepared = reprepared;
    }
    // The bound matters after the clear above and at the end of a row, when `next_lookup_` may lie
    // past the last entry.
    if (next_lookup_ < resolved.size() && resolved[next_lookup_].first == name) {
        return resolved[next_lookup_++].second;
    }
    // Out of the usual order: find the entry and let the guess go on from there. A Row reused for
    // the next record comes back to entry 0 this way.
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (resolved[i].first == name) {
            next_lookup_ = i + 1;
            return resolved[i].second;
        }
    }
    auto found = find_column(name);
    // Only hits are kept, so a name the row lacks is searched among all columns each time it is
    // asked for.
    if (found) {
        resolved.emplace_back(std::string(name), *found);
        next_lookup_ = resolved.size();
    }
    return found;
}

Result<int> Row::find_column(std::string_view name) const {
    const int count = column_count();
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(stmt_, i);
        if (column != nullptr && equals_ignoring_ascii_case(column, name)) {
            return i;
        }
    }
    return std::unexpected(Error{
        .kind = ErrorKind::invalid_column_name, .name = std::string(name), .call = "column_index"});
}

// SQLite leaves reading a column outside the row undefined, so the index is checked here. The
// typed readers below come through this check by way of expect_type().
Result<ColumnType> Row::column_type(int index) const {
    if (index < 0 || index >= column_count()) {
        return std::unexpected(
            Error{.kind = ErrorKind::invalid_column_index, .index = index, .call = "get"});
    }
    return column_type_of(sqlite3_column_type(stmt_, index));
}

namespace {

// The column's type when it is one of `accepted`, else the column-type error.
template <class... Accepted>
Result<ColumnType> expect_type(const Row& row, int index, Accepted... accepted) {
    auto type = row.column_type(index);
    if (!type) {
        return type;
    }
    // Expands to one comparison per accepted type; read_real() gives two, integer or real.
    const bool is_accepted = ((*type == accepted) || ...);
    if (is_accepted) {
        return type;
    }
    // Nothing is converted: the text '12' asked for as an integer ends here, though SQLite itself
    // would have answered 12. NULL ends here too, unless get() was asked for an optional.
    return std::unexpected(Error{.kind = ErrorKind::invalid_column_type,
                                 .index = index,
                                 .name = row.column_name(index),
                                 .column_type = *type,
                                 .call = "get"});
}

}  // namespace

Result<std::int64_t> Row::read_integer(int index) const {
    KESTU_TRY(expect_type(*this, index, ColumnType::integer));
    return sqlite3_column_int64(stmt_, index);
}

Result<double> Row::read_real(int index) const {
    auto type = expect_type(*this, index, ColumnType::integer, ColumnType::real);
    KESTU_TRY(type);
    // A NUMERIC column stores 3.0 as the integer 3, so integers must be readable as doubles.
    // Beyond 2^53 they round to the nearest double.
    if (*type == ColumnType::integer) {
        return static_cast<double>(sqlite3_column_int64(stmt_, index));
    }
    return sqlite3_column_double(stmt_, index);
}

Result<std::string_view> Row::read_text_view(int index) const {
    KESTU_TRY(expect_type(*this, index, ColumnType::text));
    // The text is fetched before its size: the fetch may convert it to UTF-8, and the byte count
    // must be that of the converted text. Counting bytes also keeps whatever follows a NUL inside
    // the text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    return text == nullptr ? std::string_view()
                           : std::string_view(text, static_cast<std::size_t>(size));
}

// The copy stays valid after the statement steps on, unlike the view it is made from.
Result<std::string> Row::read_text(int index) const {
    auto text = read_text_view(index);
    KESTU_TRY(text);
    return std::string(*text);
}

Result<std::vector<std::uint8_t>> Row::read_blob(int index) const {
    KESTU_TRY(expect_type(*this, index, ColumnType::blob));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    // A zero-length blob comes back as a null pointer.
    return data == nullptr ? std::vector<std::uint8_t>()
                           : std::vector<std::uint8_t>(data, data + size);
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this test a self-assignment would finalize the very statement it is to keep.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        // The lookups belong to the statement they were resolved on, so they move with it.
        lookups_ = std::move(other.lookups_);
    }
    return *this;
}

Statement::~Statement() {
    // Finalizing null does nothing, which covers a moved-from Statement and one made from a text
    // of blanks or comments.
    sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const {
    // SQLite answers the highest parameter number, not how often one occurs: "VALUES (?1, ?1)"
    // needs one value and a lone "?5" needs five.
    return sqlite3_bind_parameter_count(stmt_);
}

// SQLite itself would run with too few values, taking NULL for those never bound, or the value of
// an earlier run in a cached statement, whose bindings outlast a reset.
Result<void> Statement::check_parameter_count(std::size_t given) const {
    const int needed = parameter_count();
    if (given != static_cast<std::size_t>(needed)) {
        return std::unexpected(Error{.kind = ErrorKind::invalid_parameter_count,
                                     .value = static_cast<std::int64_t>(given),
                                     .needed = needed,
                                     .call = "bind"});
    }
    return {};
}

namespace {

// Two usual failures are an index outside the statement's parameters and a statement that was
// stepped but not reset, which SQLite refuses to bind.
Result<void> bind_result(sqlite3_stmt* stmt, int rc, std::string_view call) {
    if (rc != SQLITE_OK) {
        return std::unexpected(statement_error(stmt, rc, call));
    }
    return {};
}

}  // namespace

Result<void> Statement::bind(int index, std::int64_t value) {
    return bind_result(stmt_, sqlite3_bind_int64(stmt_, index, value), "sqlite3_bind_int64");
}

// SQLite turns a NaN into NULL, so it does not read back as a double.
Result<void> Statement::bind(int index, double value) {
    return bind_result(stmt_, sqlite3_bind_double(stmt_, index, value), "sqlite3_bind_double");
}

Result<void> Statement::bind(int index, std::string_view text) {
    // A null data pointer would bind NULL instead of an empty text.
    const char* data = text.data() == nullptr ? "" : text.data();
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // right after.
    return bind_result(
        stmt_, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
        "sqlite3_bind_text64");
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
    // As with text: an empty blob must not turn into NULL.
    if (blob.empty()) {
        return bind_result(stmt_, sqlite3_bind_zeroblob(stmt_, index, 0), "sqlite3_bind_zeroblob");
    }
    return bind_result(
        stmt_, sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT),
        "sqlite3_bind_blob64");
}

Result<void> Statement::bind(int index, std::nullptr_t) {
    return bind_result(stmt_, sqlite3_bind_null(stmt_, index), "sqlite3_bind_null");
}

Result<void> Statement::bind_pointer(int index, void* pointer, const char* type) {
    // The null destructor leaves the object's lifetime to the caller. A function reading it must
    // name the same `type` or it sees NULL.
    return bind_result(stmt_, sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr),
                       "sqlite3_bind_pointer");
}

Result<void> Statement::bind_in_place(int index, std::string_view text) {
    // Handled first because an empty view may have a null data pointer, which must reach neither
    // memchr nor SQLite.
    if (text.empty()) {
        return bind_result(stmt_, sqlite3_bind_text(stmt_, index, "", 0, SQLITE_STATIC),
                           "sqlite3_bind_text");
    }
    // Length -1 tells SQLite that the text ends in a NUL it may rely on, which holds only if the
    // first NUL is the one just past the end. A whole std::string "abc" qualifies; a view of the
    // "abc" in "abcdef" has 'd' there, and a text with an inner NUL would be cut short, so both go
    // by length below.
    if (std::memchr(text.data(), '\0', text.size()) == nullptr &&
        text.data()[text.size()] == '\0' && text.size() <= static_cast<std::size_t>(INT_MAX)) {
        return bind_result(stmt_, sqlite3_bind_text(stmt_, index, text.data(), -1, SQLITE_STATIC),
                           "sqlite3_bind_text");
    }
    return bind_result(
        stmt_,
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8),
        "sqlite3_bind_text64");
}

void Statement::clear_bindings() {
    // A reset keeps the bindings, and with them the pointers bind_in_place() left; clearing drops
    // them so that the texts may go.
    sqlite3_clear_bindings(stmt_);
}

Result<void> Statement::bind_list(std::span<const Value> params) {
    if (auto counted = check_parameter_count(params.size()); !counted) {
        return counted;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Parameters count from 1, the span from 0. A failure leaves the earlier parameters bound.
        if (auto bound = bind(static_cast<int>(i + 1), params[i]); !bound) {
            return bound;
        }
    }
    return {};
}

// Does not reset, neither at the end nor on failure. A statement left on a row keeps its read open
// until reset() or destruction.
Result<Step> Statement::step() {
    if (stmt_ == nullptr) {
        return Step::done;
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return Step::row;
    }
    if (rc == SQLITE_DONE) {
        return Step::done;
    }
    return std::unexpected(statement_error(stmt_, rc, "sqlite3_step"));
}

// The error is captured inside step_to_done() before the reset, and returned only after it, so
// that a failed run releases its locks as well.
Result<std::int64_t> Statement::run() {
    if (stmt_ == nullptr) {
        return 0;
    }
    auto done = step_to_done(stmt_);
    // Resetting releases the statement's locks; after a failure it only repeats the error.
    sqlite3_reset(stmt_);
    KESTU_TRY(done);
    return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

void Statement::reset() {
    // The code it returns only repeats the failure of the last step, which step() has already
    // reported.
    sqlite3_reset(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

std::vector<std::string> Statement::column_names() const {
    std::vector<std::string> names;
    // Names belong to the prepared statement, so they can be read before the first step.
    const Row current = row();
    for (int i = 0; i < column_count(); ++i) {
        names.push_back(current.column_name(i));
    }
    return names;
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    // The error shows a lossy UTF-8 form of the path, since its raw bytes may not be printable as
    // text.
    if (!path_to_utf8(path)) {
        return std::unexpected(
            Error{.kind = ErrorKind::invalid_path, .name = utf8_lossy(bytes), .call = "open"});
    }
    // SQLite takes the name as a C string: "a.db" followed by a NUL and more would open "a.db".
    // The position reported there is 4.
    if (const auto nul = bytes.find('\0'); nul != std::string::npos) {
        return std::unexpected(Error{.kind = ErrorKind::nul_in_data,
                                     .index = static_cast<std::int64_t>(nul),
                                     .call = "open"});
    }
    return open_text(bytes);
}

Result<Connection> Connection::open_in_memory() {
    return open_text(":memory:");
}

Result<Connection> Connection::open_text(const std::string& name) {
    // SQLite counts every allocation under one process-wide lock unless told otherwise before
    // its first use; nothing here reads the counts, and the scan, the index and the caches
    // allocate on several threads at once. A process that used SQLite first keeps its setting.
    static const bool uncounted = [] {
        return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    }();
    (void)uncounted;
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still hands out a connection, which holds the message and must be
        // closed; so the error is read first and the close follows.
        Error error = sqlite_error(db, rc, "sqlite3_open_v2");
        sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    // From here on calls answer extended codes themselves, such as 2067 for a broken UNIQUE
    // constraint instead of the plain 19.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

// The same string that sqlite_error() puts into Error::file, so it serves as the key for
// explain_damage().
std::string Connection::file_name() const {
    const char* file = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
    return file != nullptr ? std::string(file) : std::string();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The cached statements belong to the connection about to close and are finalized before
        // it. Pointers that prepare_cached() gave out for them end here.
        cache_.clear();
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        // Moving the map keeps its nodes, so pointers handed out by `other` stay valid and now
        // belong to this connection.
        cache_ = std::move(other.cache_);
    }
    return *this;
}

// close_v2 defers the close should a statement still be alive, instead of failing.
Connection::~Connection() {
    // Members are destroyed only after this body, so without the explicit clear the close would
    // come first and be deferred until the statements were gone.
    cache_.clear();
    sqlite3_close_v2(db_);
}

// The cache is keyed by the exact text and drops nothing before the connection ends or is assigned
// over, so varying values belong in parameters, not in the text. Callers with the same text share
// one statement: a nested call resets the one an outer loop is still stepping.
Result<Statement*> Connection::prepare_cached(std::string_view sql) {
    if (auto found = cache_.find(sql); found != cache_.end()) {
        // Puts the statement back to its start, but the last values stay bound until the caller
        // replaces them.
        found->second.reset();
        return &found->second;
    }
    auto stmt = prepare(sql);
    KESTU_TRY(stmt);
    auto [inserted, added] = cache_.emplace(std::string(sql), std::move(*stmt));
    (void)added;
    return &inserted->second;
}

Result<void> Connection::busy_timeout(std::chrono::milliseconds timeout) {
    // SQLite takes an int. A negative wait becomes 0, which means no waiting; a longer one stops
    // at 2147483647 ms, nearly 25 days.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    const int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
    if (rc != SQLITE_OK) {
        return std::unexpected(sqlite_error(db_, rc, "sqlite3_busy_timeout"));
    }
    return {};
}

Result<void> Connection::wal_autocheckpoint(int pages) {
    const int rc = sqlite3_wal_autocheckpoint(db_, pages);
    if (rc != SQLITE_OK) {
        return std::unexpected(sqlite_error(db_, rc, "sqlite3_wal_autocheckpoint"));
    }
    return {};
}

Result<void> Connection::execute_batch(std::string_view sql) {
    return run_batch(db_, sql);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    KESTU_TRY(check_statement_text(sql));
    auto prepared = prepare_first(db_, sql);
    KESTU_TRY(prepared);
    // Owned from here on, so that the refusal below also finalizes it.
    Statement statement(prepared->stmt);
    if (!prepared->tail.empty()) {
        // A second statement would never run; anything but blanks and comments is refused.
        auto rest = prepare_first(db_, prepared->tail);
        // Compiling the tail tells whether it holds anything: "SELECT 1; -- note" yields no
        // statement and passes. A tail that does not even compile is refused the same way.
        if (!rest || rest->stmt != nullptr) {
            if (rest) {
                sqlite3_finalize(rest->stmt);
            }
            return std::unexpected(
                Error{.kind = ErrorKind::multiple_statements, .call = "sqlite3_prepare_v2"});
        }
    }
    return statement;
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

std::int64_t Connection::total_changes() const {
    return sqlite3_total_changes64(db_);
}

// ---- Transaction ----

bool in_transaction(const Connection& connection) {
    // Autocommit is off from BEGIN to its COMMIT or ROLLBACK, and also inside a SAVEPOINT opened
    // on its own.
    return sqlite3_get_autocommit(connection.handle()) == 0;
}

// IMMEDIATE takes the write lock at once, so a busy database shows here rather than at the first
// write; DEFERRED takes no lock yet. The Transaction keeps only the raw handle, so the connection
// must outlive it.
Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
    const char* sql = kind == TransactionKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
    KESTU_TRY(run_batch(connection.handle(), sql));
    return Transaction(connection.handle());
}

Transaction::~Transaction() {
    // When SQLite has already ended the transaction by itself, a ROLLBACK would only fail.
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
        (void)run_batch(db_, "ROLLBACK");  // nothing to report it to
    }
}

Result<void> Transaction::commit() {
    if (db_ == nullptr) {
        return std::unexpected(sqlite_error(nullptr, SQLITE_MISUSE, "Transaction::commit"));
    }
    if (auto committed = run_batch(db_, "COMMIT"); !committed) {
        return committed;
    }
    // Given up only after success: after a failure such as SQLITE_BUSY the caller can try commit()
    // again or roll back.
    db_ = nullptr;
    return {};
}

Result<void> Transaction::rollback() {
    if (db_ == nullptr) {
        return std::unexpected(sqlite_error(nullptr, SQLITE_MISUSE, "Transaction::rollback"));
    }
    // Let go before the ROLLBACK runs, so this Transaction is finished whatever that answers, and
    // the destructor does not try a second time.
    sqlite3* db = std::exchange(db_, nullptr);
    // Some failures (a full disk, an I/O error) make SQLite roll back by itself.
    if (sqlite3_get_autocommit(db) != 0) {
        return {};
    }
    return run_batch(db, "ROLLBACK");
}

}  // namespace kestu::base::sqlite
