#pragma once

// A system library opened on first use instead of linked, so that a run that never needs it
// does not pay for loading it and everything it pulls in. Opened once, never closed.

#include <fmt/format.h>

#include <expected>
#include <string>

#include "base/dynamic_library.hpp"

namespace kestu::base {

// One entry point of `library`: false when it has none of that name.
template <class Fn>
bool resolve_entry_point(const DynamicLibrary& library, const char* name, Fn& out) {
    const auto address = library.symbol(name);
    out = address ? reinterpret_cast<Fn>(*address) : nullptr;
    return out != nullptr;
}

// The entry points of `soname`, filled by `resolve(library, api)` (false: one is missing), from
// the first call on; or why the library cannot be used. The answer is kept for the process: one
// table per type `Api`.
template <class Api, class Resolve>
const std::expected<Api, std::string>& library_on_demand(const char* soname, Resolve resolve) {
    // Its entry points are used until the process ends: never closed.
    [[maybe_unused]] static const DynamicLibrary* kept = nullptr;
    static const std::expected<Api, std::string>* const loaded =
        new std::expected<Api, std::string>([&]() -> std::expected<Api, std::string> {
            auto library = DynamicLibrary::open(soname);
            if (!library)
                return std::unexpected(
                    fmt::format("{} cannot be loaded: {}", soname, library.error()));
            Api api;
            if (!resolve(*library, api))
                return std::unexpected(fmt::format("{} lacks an entry point", soname));
            kept = new DynamicLibrary(std::move(*library));
            return api;
        }());
    return *loaded;
}

}  // namespace kestu::base
