#pragma once

// The strict reader of a whole decimal number that the tag readers, the FFmpeg library names and
// the artwork cache's file names share.

#include <algorithm>
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace kestu::base {

// An optional single leading '+' (or '-' for a signed type), then one or more ASCII digits and
// nothing else, within the range of I. Leading zeros are fine; spaces, a second sign and
// overflow are not.
template <std::integral I>
std::optional<I> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        digits = text;
    } else if (std::is_signed_v<I> && text.starts_with('-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    I value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace kestu::base
