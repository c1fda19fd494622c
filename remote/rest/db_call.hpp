#pragma once

// How a route makes its database calls: under the server's asynchronous database lock, held
// only for the call, and how a failed call is answered.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "library/database/database.hpp"
#include "remote/transport/http.hpp"
#include "remote/rest/api.hpp"
#include "remote/rest/records.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

// Runs `fn(Database&)` with `RemoteState::db` held and answers its result; the lock is released
// before the caller goes on. Pass lambdas that capture only references (see base/runtime.hpp).
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&, library::Database&>> with_db(RemoteState& state,
                                                                              Fn fn) {
    auto db = co_await state.db.lock();
    co_return fn(*db);
}

// 500 with the database error's own text.
inline Response db_error(const library::DatabaseError& error) {
    return api_error(http::status::internal_server_error, error.text());
}

// {"data":[...]} or the database error.
template <class T>
Response list_or_error(const library::DbResult<std::vector<T>>& records) {
    if (!records)
        return db_error(records.error());
    return list_response(*records);
}

// Reads the path's id and answers `answer(query(db, id))`, the call made with the lock held.
template <class T, class Answer>
boost::asio::awaitable<Response> answer_for_id(
    std::shared_ptr<RemoteState> state, Request& request,
    library::DbResult<T> (library::Database::*query)(std::int64_t), Answer answer) {
    auto id = path_i64(request, 0);
    if (!id)
        co_return std::move(id.error());
    const std::int64_t key = *id;
    auto result = co_await with_db(
        *state, [&](library::Database& db) { return std::invoke(query, db, key); });
    co_return answer(result);
}

// The records that one id selects; an id that selects nothing gives the empty list.
template <class T>
boost::asio::awaitable<Response> list_for_id(
    std::shared_ptr<RemoteState> state, Request& request,
    library::DbResult<std::vector<T>> (library::Database::*query)(std::int64_t)) {
    return answer_for_id(
        std::move(state), request, query,
        [](const library::DbResult<std::vector<T>>& records) { return list_or_error(records); });
}

// What one id selects, answered by `answer(value)`; 404 with `missing` when the id selects nothing
// (no record, or false).
template <class T, class Answer>
boost::asio::awaitable<Response> found_for_id(
    std::shared_ptr<RemoteState> state, Request& request,
    library::DbResult<T> (library::Database::*query)(std::int64_t), std::string_view missing,
    Answer answer) {
    return answer_for_id(std::move(state), request, query,
                         [missing, answer](const library::DbResult<T>& found) -> Response {
                             if (!found)
                                 return db_error(found.error());
                             if (!*found)
                                 return api_error(http::status::not_found, missing);
                             return answer(*found);
                         });
}

}  // namespace kestu::remote
