#include "base/duration.hpp"

#include <fmt/format.h>

namespace kestu::base {

namespace {

constexpr std::uint32_t nanos_per_second = 1'000'000'000;

// `whole` followed by the digits of `fraction` (below 10 * `divisor`), trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint32_t fraction, std::uint32_t divisor,
                    std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (fraction != 0) {
        out.push_back('.');
        while (fraction != 0) {
            out.push_back(static_cast<char>('0' + fraction / divisor));
            fraction %= divisor;
            divisor /= 10;
        }
    }
    out.append(unit);
    return out;
}

}  // namespace

std::string format_duration(std::uint64_t secs, std::uint32_t nanos) {
    // Keep the digits right should a caller pass whole seconds in `nanos`.
    secs += nanos / nanos_per_second;
    nanos %= nanos_per_second;
    if (secs > 0) {
        return decimal(secs, nanos, 100'000'000, "s");
    }
    if (nanos >= 1'000'000) {
        return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
    }
    if (nanos >= 1'000) {
        return decimal(nanos / 1'000, nanos % 1'000, 100, "\u00B5s");
    }
    return fmt::format("{}ns", nanos);
}

std::string format_duration(std::chrono::nanoseconds duration) {
    const std::int64_t count = duration.count();
    // Negation in unsigned arithmetic also covers the most negative count.
    const std::uint64_t magnitude =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    std::string text = format_duration(magnitude / nanos_per_second,
                                       static_cast<std::uint32_t>(magnitude % nanos_per_second));
    return count < 0 ? "-" + text : text;
}

std::string format_optional(const std::optional<std::string>& rendered) {
    return rendered ? fmt::format("Some({})", *rendered) : std::string("None");
}

}  // namespace kestu::base
