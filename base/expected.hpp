#pragma once

// Passing an error up: g++ 12's <expected> has no and_then, so a step that can fail is followed
// by one of these, which return its error from the enclosing function (or coroutine). The
// argument is evaluated once, so it may be a call as well as a named result.

#include <expected>
#include <utility>

#define KESTU_TRY(...)                                                                             \
    do {                                                                                           \
        auto&& kestu_try_result_ = (__VA_ARGS__);                                                  \
        if (!kestu_try_result_) return std::unexpected(std::move(kestu_try_result_.error()));     \
    } while (false)

#define KESTU_CO_TRY(...)                                                                          \
    do {                                                                                           \
        auto&& kestu_try_result_ = (__VA_ARGS__);                                                  \
        if (!kestu_try_result_) co_return std::unexpected(std::move(kestu_try_result_.error()));  \
    } while (false)
