#pragma once

// A shared library opened at run time: the one place that calls dlopen, dlsym and dlclose.

#include <expected>
#include <filesystem>
#include <string>

namespace kestu::base {

// Owns one dlopen handle; closing happens when the owner is destroyed (or moved over).
class DynamicLibrary {
  public:
    // Opens the file at `path` with all symbols bound now and kept local to this library, so
    // that two sets of the same libraries never mix their symbols. The error is dlerror()'s text,
    // or "dlopen failed, but system did not report the error" when it gives none.
    static std::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);

    DynamicLibrary() = default;
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    bool is_open() const { return handle_ != nullptr; }

    // The address of the symbol `name` in this library (or the libraries it depends on). The
    // error is dlerror()'s text, or "dlsym failed, but system did not report the error".
    std::expected<void*, std::string> symbol(const char* name) const;

    // Closes the library now; nothing when it is not open.
    void close() noexcept;

  private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}

    void* handle_ = nullptr;
};

}  // namespace kestu::base
