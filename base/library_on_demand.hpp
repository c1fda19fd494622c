#pragma once

// A system library opened on first use instead of linked, so that a run that never needs it
// does not pay for loading it and everything it pulls in. Opened once, never closed.

#include <dlfcn.h>
#include <fmt/format.h>

#include <expected>
#include <string>

namespace kestu::base {

// One entry point of `library`: false when it has none of that name.
template <class Fn>
bool resolve_entry_point(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(dlsym(library, name));
    return out != nullptr;
}

// The entry points of `soname`, filled by `resolve(handle, api)` (false: one is missing), from
// the first call on; or why the library cannot be used. The answer is kept for the process: one
// table per type `Api`.
template <class Api, class Resolve>
const std::expected<Api, std::string>& library_on_demand(const char* soname, Resolve resolve) {
    static const std::expected<Api, std::string>* const loaded =
        new std::expected<Api, std::string>([&]() -> std::expected<Api, std::string> {
            void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) {
                const char* error = dlerror();
                return std::unexpected(fmt::format("{} cannot be loaded: {}", soname,
                                                   error != nullptr ? error : "not found"));
            }
            Api api;
            if (!resolve(library, api))
                return std::unexpected(fmt::format("{} lacks an entry point", soname));
            return api;
        }());
    return *loaded;
}

}  // namespace kestu::base
