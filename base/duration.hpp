#pragma once

// How durations and optional values appear in log values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kestu::base {

// A decimal number without trailing zeros in the largest of s, ms, µs and ns that gives an
// integer part of at least 1: "12.5s", "250ms", "1.5µs"; zero is "0ns". `nanos` is below
// 1,000,000,000.
std::string format_duration(std::uint64_t secs, std::uint32_t nanos);
// The same; a negative duration is shown with a leading "-".
std::string format_duration(std::chrono::nanoseconds duration);

// "None", or "Some(x)" around the already rendered value.
std::string format_optional(const std::optional<std::string>& rendered);

}  // namespace kestu::base
