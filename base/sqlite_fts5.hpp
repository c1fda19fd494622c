#pragma once

// FTS5's extension points on one connection, for a full-text index that brings its own text
// analysis and ranking: a tokenizer and a ranking function, each a plain function that sees C++
// types. Their answers are SQLite result codes only where FTS5 hands one through (a token it
// refused); a thrown std::bad_alloc becomes SQLITE_NOMEM.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/sqlite.hpp"

struct Fts5Context;
struct Fts5ExtensionApi;
struct fts5_api;

namespace kestu::base::sqlite {

// Where a tokenizer's tokens go: each with its byte range in the text. An answer other than 0
// (FTS5 has what it wants, or failed) must end the tokenizing and be the tokenizer's answer.
class TokenOutput {
  public:
    int operator()(std::string_view token, std::size_t start, std::size_t end) const {
        return emit_(context_, 0, token.data(), static_cast<int>(token.size()),
                     static_cast<int>(start), static_cast<int>(end));
    }

  private:
    friend struct Fts5Glue;
    using Emit = int (*)(void*, int, const char*, int, int, int);
    TokenOutput(void* context, Emit emit) : context_(context), emit_(emit) {}

    void* context_;
    Emit emit_;
};

// Splits a text into tokens: `document` when it is a document's text, else a query's. Answers 0,
// or the first non-zero answer of `out`.
using Tokenizer = int (*)(std::string_view text, bool document, const TokenOutput& out);

// One occurrence of a query phrase in the current row.
struct PhraseInstance {
    int phrase;
    int column;
    int offset;  // in tokens, within the column
};

// One call of a ranking function: the row the query is at, and the query's phrases.
class RankCall {
  public:
    int argument_count() const { return argument_count_; }
    // The argument after the table's at `index` read as an integer (0 for NULL or past the end).
    std::int64_t argument(int index) const;
    // The argument after the table's at `index` as the object bound under `type`
    // (Statement::bind_pointer), or null.
    void* argument_pointer(int index, const char* type) const;

    std::int64_t rowid() const;
    // The rows of the table, and their tokens in all columns together.
    Result<std::int64_t> row_count() const;
    Result<std::int64_t> total_tokens() const;
    int phrase_count() const;
    // The rows that hold the phrase (a query of its own over the whole table).
    Result<std::int64_t> phrase_rows(int phrase) const;
    // The same rows counted by group, the group of a row being its rowid >> `shift` (rows whose
    // group is `groups` or more are not counted); one scan of the phrase's rows for them all.
    Result<std::vector<std::int64_t>> phrase_rows_by_group(int phrase, int shift,
                                                           std::size_t groups) const;
    // The phrase occurrences of the current row; an instance FTS5 cannot give is none.
    Result<int> instance_count() const;
    std::optional<PhraseInstance> instance(int index) const;
    // The occurrences of one phrase in the current row: read from that phrase's own positions,
    // without the ordered list of every phrase's that instance_count() builds.
    Result<int> phrase_occurrences(int phrase) const;
    // The current row's text in `column` (none for NULL), valid until the row changes.
    Result<std::optional<std::string_view>> column_text(int column) const;

    // What the function keeps from one row of the query to the next (made by its first call),
    // or null before it was kept.
    template <class T>
    T* kept() const {
        return static_cast<T*>(kept_state());
    }
    // Hands `state` to FTS5 for the rest of the query; on failure it is freed already.
    template <class T>
    Result<T*> keep(std::unique_ptr<T> state) const {
        T* const kept = state.get();
        KESTU_TRY(keep_state(state.release(), [](void* held) { delete static_cast<T*>(held); }));
        return kept;
    }

  private:
    friend struct Fts5Glue;
    RankCall(const Fts5ExtensionApi* api, Fts5Context* context, int argument_count,
             void* const* arguments)
        : api_(api), context_(context), argument_count_(argument_count), arguments_(arguments) {}

    void* kept_state() const;
    Result<void> keep_state(void* state, void (*free)(void*)) const;

    const Fts5ExtensionApi* api_;
    Fts5Context* context_;
    int argument_count_;
    void* const* arguments_;  // sqlite3_value*
};

// Scores the current row; an error fails the query with its code.
using RankFunction = Result<double> (*)(const RankCall& call);

// FTS5 of one connection; valid while the connection is.
class Fts5 {
  public:
    // An error when SQLite was built without FTS5 (or an FTS5 older than version 2).
    static Result<Fts5> of(Connection& connection);

    // Under `name` for the connection's tables (`tokenize = 'name'`), and its SQL functions.
    Result<void> add_tokenizer(std::string_view name, Tokenizer tokenizer);
    Result<void> add_rank_function(std::string_view name, RankFunction rank);

  private:
    explicit Fts5(fts5_api* api) : api_(api) {}

    fts5_api* api_;
};

}  // namespace kestu::base::sqlite
