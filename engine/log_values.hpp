#pragma once

// How the engine's log lines show their values (shared by the engine thread and the audio
// thread): durations as 12.5s or 250ms, optional values as None or Some(...), texts quoted.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/text.hpp"
#include "core/duration.hpp"

namespace kestu::engine {

// The target of the engine's own lines; the handlers' "[HANDLE DIAG]" lines have their own.
inline constexpr std::string_view kEngineLogTarget = "kestu_engine::engine";

inline std::string duration_text(core::Duration duration) {
    return base::format_duration(duration.seconds(), duration.nanos());
}

inline std::string optional_text(const std::optional<std::string>& text) {
    return base::format_optional(text ? std::optional(base::quote_for_log(*text)) : std::nullopt);
}

inline std::string optional_number(std::optional<std::uint64_t> number) {
    return base::format_optional(number ? std::optional(fmt::format("{}", *number)) : std::nullopt);
}

inline std::string optional_duration(std::optional<core::Duration> duration) {
    return base::format_optional(duration ? std::optional(duration_text(*duration)) : std::nullopt);
}

}  // namespace kestu::engine
