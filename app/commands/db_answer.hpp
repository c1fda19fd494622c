#pragma once

// How the library and playlist commands turn a database call into their answer.

#include <cstdint>
#include <string_view>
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

}  // namespace kestu::app::commands
