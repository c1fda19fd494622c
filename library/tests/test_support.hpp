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

// A new folder `<prefix>-XXXXXX` in the system's temporary folder, removed with everything in it
// when this goes.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "kestu-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace kestu::library::testing
