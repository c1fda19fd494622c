/*
 * Keeps a dlopen handle under a single owner, with null meaning that no library is open. Opening
 * yields either an owner or an error text, moves pass the handle on and leave the source null, and
 * every release goes through close(). Addresses from symbol() must not be used once the library is
 * closed.
 */
#include "base/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace kestu::base {

namespace {

// dlerror() both reads and clears the thread's last error; a null answer means "none".
std::string last_error_or(const char* fallback) {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
    // Drops an error left by an earlier call, so that the text read after a failure belongs to
    // this dlopen.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::unexpected(last_error_or("dlopen failed, but system did not report the error"));
    }
    return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        // Releases the library held so far before its handle is overwritten; the self-check keeps
        // an object from closing the handle it is about to keep.
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    close();
}

std::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
    if (handle_ == nullptr) {
        return std::unexpected(std::string("library is not open"));
    }
    // A symbol may legitimately be null, so the error state is what tells failure apart.
    dlerror();
    void* address = dlsym(handle_, name);
    const char* error = dlerror();
    if (error != nullptr) {
        return std::unexpected(std::string(error));
    }
    if (address == nullptr) {
        return std::unexpected(std::string("dlsym failed, but system did not report the error"));
    }
    return address;
}

void DynamicLibrary::close() noexcept {
    if (handle_ != nullptr) {
        dlclose(handle_);
        // Makes a second close, such as the destructor's after an explicit one, do nothing.
        handle_ = nullptr;
    }
}

}  // namespace kestu::base
