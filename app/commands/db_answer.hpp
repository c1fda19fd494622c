#pragma once

// How the library and playlist commands turn a database call into their answer.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/commands/library.hpp"
#include "app/state.hpp"

namespace kestu::app::commands {

// The call's value as the answer, or its error's text.
template <class T>
Result db_answer(library::DbResult<T> result) {
    if (!result)
        return db_failure(result.error());
    return json::OrderedJson(std::move(*result));
}

// The call's records as a JSON list, or its error's text.
template <class T>
Result db_list_answer(const library::DbResult<std::vector<T>>& result) {
    if (!result)
        return db_failure(result.error());
    return json_list(*result);
}

// Reads the required id argument `key` and answers `answer(db, id)` with the database locked.
template <class Answer>
Result answer_for_id(AppState& state, const Args& args, std::string_view key, Answer answer) {
    auto id = args.required<std::int64_t>(key);
    if (!id)
        return std::unexpected(id.error());
    auto db = state.db.lock();
    return answer(*db, *id);
}

// Reads the required id argument `key` and answers the value `query(db, id)` returns.
template <class Query>
Result value_for_id(AppState& state, const Args& args, std::string_view key, Query query) {
    return answer_for_id(state, args, key, [&](library::Database& db, std::int64_t id) {
        return db_answer(std::invoke(query, db, id));
    });
}

// Reads the required id argument `key` and answers the records `query(db, id)` returns.
template <class Query>
Result list_for_id(AppState& state, const Args& args, std::string_view key, Query query) {
    return answer_for_id(state, args, key, [&](library::Database& db, std::int64_t id) {
        return db_list_answer(std::invoke(query, db, id));
    });
}

// Reads the required arguments `keys`, one of each type of `Values` in order, and answers the
// value `query(db, values...)` returns.
template <class... Values, class Query>
Result value_for_args(AppState& state, const Args& args,
                      const std::array<std::string_view, sizeof...(Values)>& keys, Query query) {
    auto read = std::apply([&](auto... key) { return args.required_all<Values...>(key...); }, keys);
    if (!read)
        return std::unexpected(read.error());
    return std::apply(
        [&](const auto&... values) {
            return db_answer(std::invoke(query, *state.db.lock(), values...));
        },
        *read);
}

}  // namespace kestu::app::commands
