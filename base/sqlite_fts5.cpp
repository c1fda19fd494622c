/*
 * Bridges FTS5's C extension interface to plain C++ functions. Fts5::of asks SQLite for the
 * connection's fts5_api, and the two add functions hand FTS5 a heap copy of a function pointer
 * together with callbacks from Fts5Glue. When FTS5 later runs such a callback, it recovers the
 * pointer, calls the function and passes the answer back in SQLite's terms. RankCall wraps
 * pointers that FTS5 lends for one ranking call, so it must not be used after that call.
 */
#include "base/sqlite_fts5.hpp"

#include <sqlite3.h>

#include <new>
#include <string>

namespace kestu::base::sqlite {

namespace {

// The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, so code becomes
// 10 and extended_code stays 266.
Error fts5_error(int rc, std::string_view call) {
    return Error{.kind = ErrorKind::sqlite_failure,
                 .code = rc & 0xFF,
                 .extended_code = rc,
                 .message = sqlite3_errstr(rc),
                 .call = call};
}

Result<void> fts5_result(int rc, std::string_view call) {
    if (rc != SQLITE_OK) {
        return std::unexpected(fts5_error(rc, call));
    }
    return {};
}

}  // namespace

// The C callbacks FTS5 calls, each handing on to the registered C++ function.
struct Fts5Glue {
    static int create_tokenizer(void* tokenizer, const char**, int, Fts5Tokenizer** out) {
        *out = static_cast<Fts5Tokenizer*>(tokenizer);  // the registered function, no state
        return SQLITE_OK;
    }

    // Each table's tokenizer is the same registered pointer, so closing one must free nothing;
    // free_tokenizer deletes it when the registration ends.
    static void delete_tokenizer(Fts5Tokenizer*) {}

    static void free_tokenizer(void* tokenizer) { delete static_cast<Tokenizer*>(tokenizer); }

    static int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text,
                        int length, TokenOutput::Emit emit) {
        // An exception must not unwind through FTS5's C frames, so it becomes a result code here.
        // The function's own int goes back unchanged, which lets a non-zero answer from emit reach
        // FTS5.
        try {
            return (*reinterpret_cast<Tokenizer*>(tokenizer))(
                std::string_view(text, static_cast<std::size_t>(length)),
                (flags & FTS5_TOKENIZE_DOCUMENT) != 0, TokenOutput(context, emit));
        } catch (const std::bad_alloc&) {
            return SQLITE_NOMEM;
        } catch (...) {
            return SQLITE_ERROR;
        }
    }

    static void free_rank_function(void* rank) { delete static_cast<RankFunction*>(rank); }

    static void rank(const Fts5ExtensionApi* api, Fts5Context* context, sqlite3_context* result,
                     int argument_count, sqlite3_value** arguments) {
        const auto function = *static_cast<RankFunction*>(api->xUserData(context));
        try {
            const auto score = function(
                RankCall(api, context, argument_count, reinterpret_cast<void* const*>(arguments)));
            if (score) {
                sqlite3_result_double(result, *score);
            } else {
                const int code = score.error().extended_code;
                // An error that carries SQLITE_OK as its code still has to fail the query, so it
                // is reported as SQLITE_ERROR.
                sqlite3_result_error_code(result, code != SQLITE_OK ? code : SQLITE_ERROR);
            }
        } catch (const std::bad_alloc&) {
            sqlite3_result_error_nomem(result);
        }
    }

    // Answering SQLITE_OK asks xQueryPhrase for the next row; another answer would end the scan
    // before the count is complete.
    static int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
        ++*static_cast<std::int64_t*>(count);
        return SQLITE_OK;
    }

    struct GroupCount {
        int shift;
        std::vector<std::int64_t>* counts;
    };

    static int count_row_by_group(const Fts5ExtensionApi* api, Fts5Context* context, void* count) {
        const auto& by = *static_cast<GroupCount*>(count);
        // The cast comes before the shift, so a negative rowid is shifted as a large unsigned
        // number. With shift 10, rowid 2050 gives group 2: counted when there are three groups,
        // passed over when there are two.
        const auto group = static_cast<std::uint64_t>(api->xRowid(context)) >> by.shift;
        if (group < by.counts->size()) {
            ++(*by.counts)[group];
        }
        return SQLITE_OK;
    }
};

// ---- RankCall ----

std::int64_t RankCall::argument(int index) const {
    if (index < 0 || index >= argument_count_) {
        return 0;
    }
    return sqlite3_value_int64(static_cast<sqlite3_value*>(arguments_[index]));
}

void* RankCall::argument_pointer(int index, const char* type) const {
    if (index < 0 || index >= argument_count_) {
        return nullptr;
    }
    return sqlite3_value_pointer(static_cast<sqlite3_value*>(arguments_[index]), type);
}

std::int64_t RankCall::rowid() const {
    return api_->xRowid(context_);
}

Result<std::int64_t> RankCall::row_count() const {
    // xRowCount writes through a sqlite3_int64 pointer, which can be a different type from
    // std::int64_t even at equal size.
    sqlite3_int64 rows = 0;
    KESTU_TRY(fts5_result(api_->xRowCount(context_, &rows), "xRowCount"));
    return rows;
}

Result<std::int64_t> RankCall::total_tokens() const {
    sqlite3_int64 tokens = 0;
    // Column -1 asks for the total over all columns.
    KESTU_TRY(fts5_result(api_->xColumnTotalSize(context_, -1, &tokens), "xColumnTotalSize"));
    return tokens;
}

int RankCall::phrase_count() const {
    return api_->xPhraseCount(context_);
}

Result<std::int64_t> RankCall::phrase_rows(int phrase) const {
    std::int64_t rows = 0;
    KESTU_TRY(fts5_result(api_->xQueryPhrase(context_, phrase, &rows, Fts5Glue::count_row),
                          "xQueryPhrase"));
    return rows;
}

Result<std::vector<std::int64_t>> RankCall::phrase_rows_by_group(int phrase, int shift,
                                                                 std::size_t groups) const {
    std::vector<std::int64_t> counts(groups, 0);
    // Pointing at locals is enough, since xQueryPhrase runs the callback for its rows before it
    // returns.
    Fts5Glue::GroupCount by{shift, &counts};
    KESTU_TRY(fts5_result(api_->xQueryPhrase(context_, phrase, &by, Fts5Glue::count_row_by_group),
                          "xQueryPhrase"));
    return counts;
}

Result<int> RankCall::instance_count() const {
    int instances = 0;
    KESTU_TRY(fts5_result(api_->xInstCount(context_, &instances), "xInstCount"));
    return instances;
}

// Indexes run from 0 to instance_count() - 1. A failure, such as an index out of range, becomes
// nullopt and its code is dropped.
std::optional<PhraseInstance> RankCall::instance(int index) const {
    PhraseInstance found{};
    if (api_->xInst(context_, index, &found.phrase, &found.column, &found.offset) != SQLITE_OK) {
        return std::nullopt;
    }
    return found;
}

Result<int> RankCall::phrase_occurrences(int phrase) const {
    Fts5PhraseIter iterator{};
    int column = 0;
    int offset = 0;
    KESTU_TRY(fts5_result(api_->xPhraseFirst(context_, phrase, &iterator, &column, &offset),
                          "xPhraseFirst"));
    int count = 0;
    // FTS5 sets column to -1 once the positions run out, straight away for a phrase absent from
    // the row, which then counts 0.
    while (column >= 0) {
        ++count;
        api_->xPhraseNext(context_, &iterator, &column, &offset);
    }
    return count;
}

Result<std::optional<std::string_view>> RankCall::column_text(int column) const {
    const char* text = nullptr;
    int size = 0;
    KESTU_TRY(fts5_result(api_->xColumnText(context_, column, &text, &size), "xColumnText"));
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string_view(text, static_cast<std::size_t>(size));
}

void* RankCall::kept_state() const {
    // The 0 leaves the state with FTS5; a non-zero flag would clear it there and leave the freeing
    // to the caller.
    return api_->xGetAuxdata(context_, 0);
}

Result<void> RankCall::keep_state(void* state, void (*free)(void*)) const {
    return fts5_result(api_->xSetAuxdata(context_, state, free), "xSetAuxdata");
}

// ---- Fts5 ----

Result<Fts5> Fts5::of(Connection& connection) {
    auto stmt = connection.prepare("SELECT fts5(?1)");
    KESTU_TRY(stmt);
    fts5_api* api = nullptr;
    // fts5() writes the api's address through this pointer when the statement steps, so api stays
    // null until then and is tested only afterwards.
    sqlite3_bind_pointer(stmt->handle(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    KESTU_TRY(stmt->step());
    if (api == nullptr || api->iVersion < 2) {
        return std::unexpected(Error{.kind = ErrorKind::sqlite_failure,
                                     .code = SQLITE_ERROR,
                                     .extended_code = SQLITE_ERROR,
                                     .message = "FTS5 is not available",
                                     .call = "fts5()"});
    }
    return Fts5(api);
}

Result<void> Fts5::add_tokenizer(std::string_view name, Tokenizer tokenizer) {
    static fts5_tokenizer calls{Fts5Glue::create_tokenizer, Fts5Glue::delete_tokenizer,
                                Fts5Glue::tokenize};
    // The function pointer is boxed on the heap because FTS5 carries user data as void*, which is
    // meant for object pointers. held owns the box until registration succeeds, so a failure frees
    // it on return.
    auto held = std::make_unique<Tokenizer>(tokenizer);
    const int rc = api_->xCreateTokenizer(api_, std::string(name).c_str(), held.get(), &calls,
                                          Fts5Glue::free_tokenizer);
    KESTU_TRY(fts5_result(rc, "fts5_api"));
    (void)held.release();  // FTS5 frees it with the connection
    return {};
}

Result<void> Fts5::add_rank_function(std::string_view name, RankFunction rank) {
    auto held = std::make_unique<RankFunction>(rank);
    const int rc = api_->xCreateFunction(api_, std::string(name).c_str(), held.get(),
                                         Fts5Glue::rank, Fts5Glue::free_rank_function);
    KESTU_TRY(fts5_result(rc, "fts5_api"));
    (void)held.release();  // FTS5 frees it with the connection
    return {};
}

}  // namespace kestu::base::sqlite
