#pragma once

// The benchmarks' set-up stops at the first failure: a value, or an exception naming the step.

#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace kestu::bench {

template <class T, class E>
inline T must(std::expected<T, E> result, const char* what) {
    if (!result)
        throw std::runtime_error(std::string(what) + ": " + result.error().text());
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

}  // namespace kestu::bench
