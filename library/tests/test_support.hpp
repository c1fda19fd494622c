#pragma once

// Helpers shared by the library's tests and benchmarks: a result that must hold and a temporary
// folder of their own.

#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/testing/temp_folder.hpp"

namespace kestu::library::testing {

// The value of `result`; a failure throws, with `what` and the error's text when it has one.
template <class T, class E>
T must(std::expected<T, E> result, std::string_view what) {
    if (!result) {
        if constexpr (requires { result.error().text(); }) {
            throw std::runtime_error(std::string(what) + ": " + result.error().text());
        } else {
            throw std::runtime_error(std::string(what));
        }
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

using base::testing::TempFolder;

}  // namespace kestu::library::testing
