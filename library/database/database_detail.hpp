#pragma once

// Helpers shared by the Database implementation files; not for callers outside library/.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/sqlite.hpp"
#include "library/database/records.hpp"

namespace kestu::library::detail {

// Marks every library folder and every single file stored outside them for reading again
// (Database::get_reread_paths): the open is about to add a track column, which the rows stored
// so far lack. Nothing when no track is stored.
DbResult<void> mark_stored_places_for_reading(base::sqlite::Connection& connection);

// Registers kestu_contains(NEEDLE, TEXT...) on the connection, the track search's test (true when
// any of the texts holds NEEDLE, given with its ASCII letters in lower case, ignoring the case of
// ASCII letters, as LIKE '%NEEDLE%' does for a needle of ASCII characters without wildcards).
DbResult<void> add_contains_function(base::sqlite::Connection& connection);

// The most parameters one IN list binds: large libraries are queried in chunks so no statement
// runs into SQLite's host-parameter limit.
inline constexpr std::size_t kMaxInListParameters = 500;

// "?,?,?" with `count` marks.
inline std::string placeholders(std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            text.push_back(',');
        }
        text.push_back('?');
    }
    return text;
}

// The statement text with "{}" replaced by `count` marks (the text must hold exactly one "{}").
inline std::string with_placeholders(std::string_view sql, std::size_t count) {
    const std::size_t at = sql.find("{}");
    std::string text(sql.substr(0, at));
    text += placeholders(count);
    text += sql.substr(at + 2);
    return text;
}

// The values of `keyed` in the order of their keys; values of equal keys keep their order.
template <class Key, class Value>
std::vector<Value> values_in_key_order(std::vector<std::pair<Key, Value>> keyed) {
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Value> values;
    values.reserve(keyed.size());
    for (auto& [key, value] : keyed) {
        values.push_back(std::move(value));
    }
    return values;
}

// Calls `fn(std::span<const T> chunk) -> DbResult<void>` for consecutive chunks of at most
// kMaxInListParameters values; the first error ends it. An empty list makes no call.
template <class T, class Fn>
DbResult<void> for_each_chunk(std::span<const T> values, Fn&& fn) {
    for (std::size_t start = 0; start < values.size(); start += kMaxInListParameters) {
        const std::size_t length = std::min(kMaxInListParameters, values.size() - start);
        if (auto done = fn(values.subspan(start, length)); !done) {
            return done;
        }
    }
    return {};
}

// Calls `fn(const Row&) -> DbResult<void>` for every row of a bound statement; a failed step or
// call ends it with that error.
template <class Fn>
DbResult<void> for_each_row(base::sqlite::Statement& statement, Fn&& fn) {
    for (;;) {
        auto step = statement.step();
        KESTU_TRY(step);
        if (*step == base::sqlite::Step::done) {
            return {};
        }
        KESTU_TRY(fn(statement.row()));
    }
}

// Collects every row of a bound statement through `step(Statement&) ->
// DbResult<std::optional<T>>` (a row step of records.hpp); the first error ends it and drops what
// was gathered.
template <class T, class Step>
DbResult<std::vector<T>> collect_rows(base::sqlite::Statement& statement, Step&& step,
                                      std::size_t expected = 0) {
    std::vector<T> items;
    items.reserve(expected);
    for (;;) {
        auto next = step(statement);
        KESTU_TRY(next);
        if (!*next) {
            return items;
        }
        items.push_back(std::move(**next));
    }
}

// Prepares `sql`, binds `params` in order, and collects its rows as collect_rows does.
template <class T, class Step, class... P>
DbResult<std::vector<T>> collect(base::sqlite::Connection& connection, std::string_view sql,
                                 Step&& step, const P&... params) {
    auto statement = connection.prepare(sql);
    KESTU_TRY(statement);
    KESTU_TRY(statement->bind_all(params...));
    return collect_rows<T>(*statement, step);
}

// The same with a parameter list built at run time.
template <class T, class Step>
DbResult<std::vector<T>> collect_list(base::sqlite::Connection& connection, std::string_view sql,
                                      Step&& step, std::span<const SqlParam> params) {
    auto statement = connection.prepare(sql);
    KESTU_TRY(statement);
    KESTU_TRY(statement->bind_list(params));
    return collect_rows<T>(*statement, step);
}

// A row step that maps each row with `map(const Row&) -> DbResult<T>`.
template <class T, class Map>
auto mapped_step(Map map) {
    return
        [map = std::move(map)](base::sqlite::Statement& statement) -> DbResult<std::optional<T>> {
            auto step = statement.step();
            KESTU_TRY(step);
            if (*step == base::sqlite::Step::done) {
                return std::optional<T>{};
            }
            auto value = map(statement.row());
            KESTU_TRY(value);
            return std::optional<T>(std::move(*value));
        };
}

// "SELECT" the declared columns "FROM" the albums, each with its artist, then `rest`: the join of
// the tracks (`t`) the totals are counted over, and the query's own clauses.
inline std::string select_albums(std::string_view rest) {
    return "SELECT " + columns::select_list(kAlbumColumns) +
           " FROM albums a LEFT JOIN artists ar ON ar.id = a.artist_id " + std::string(rest);
}

// "SELECT" the declared columns "FROM" the artists with their tracks, then `rest`.
inline std::string select_artists(std::string_view rest) {
    return "SELECT " + columns::select_list(kArtistColumns) +
           " FROM artists a LEFT JOIN tracks t ON t.artist_id = a.id " + std::string(rest);
}

// Binds a list of ids as SqlParams.
inline std::vector<SqlParam> id_params(std::span<const std::int64_t> ids) {
    std::vector<SqlParam> params;
    params.reserve(ids.size());
    for (const std::int64_t id : ids) {
        params.emplace_back(id);
    }
    return params;
}

// The ids once each, in their first order.
inline std::vector<std::int64_t> distinct_ids(std::span<const std::int64_t> ids) {
    std::vector<std::int64_t> distinct;
    distinct.reserve(ids.size());
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t id : ids) {
        if (seen.insert(id).second) {
            distinct.push_back(id);
        }
    }
    return distinct;
}

// `sql` (holding one "{}" for an IN list) bound to a chunk of ids. The statements are kept
// prepared, one per power of two of ids (the last id fills the list up): the lists come as the
// user types, and preparing one took about as long as reading its rows. Reset it after use.
inline DbResult<base::sqlite::Statement*> bound_for_ids(base::sqlite::Connection& connection,
                                                        std::string_view sql,
                                                        std::span<const std::int64_t> chunk) {
    const std::size_t slots = std::min(kMaxInListParameters, std::bit_ceil(chunk.size()));
    auto statement = connection.prepare_cached(with_placeholders(sql, slots));
    KESTU_TRY(statement);
    std::vector<SqlParam> params = id_params(chunk);
    params.resize(slots, SqlParam(chunk.back()));
    KESTU_TRY((*statement)->bind_list(params));
    return statement;
}

// Runs `sql` (holding one "{}") once per chunk of the distinct ids and gathers the rows, through
// the statements bound_for_ids keeps.
template <class T, class Step>
DbResult<std::vector<T>> collect_by_ids(base::sqlite::Connection& connection, std::string_view sql,
                                        const Step& step, std::span<const std::int64_t> ids) {
    std::vector<T> items;
    auto done = for_each_chunk<std::int64_t>(
        ids, [&](std::span<const std::int64_t> chunk) -> DbResult<void> {
            auto statement = bound_for_ids(connection, sql, chunk);
            KESTU_TRY(statement);
            auto collected = collect_rows<T>(**statement, step);
            (*statement)->reset();
            KESTU_TRY(collected);
            std::move(collected->begin(), collected->end(), std::back_inserter(items));
            return {};
        });
    KESTU_TRY(done);
    return items;
}

}  // namespace kestu::library::detail
