/*
 * Looks up texts in an FFmpeg dictionary and turns tag texts into numbers. Failure comes back as
 * nullopt, with no reason given. The lookup copies the value, so the result outlives the
 * dictionary, and both number parsers trim first and leave the digits to base::parse_decimal.
 */
#include "decoder/ffmpeg/metadata.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "base/decimal.hpp"
#include "base/text.hpp"

namespace kestu::decoder::ffmpeg {

namespace {

constexpr std::uint32_t kFirstYear = 1900;
constexpr std::uint32_t kLastYear = 2100;

bool is_year(std::optional<std::uint32_t> value) {
    return value && *value >= kFirstYear && *value <= kLastYear;
}

}  // namespace

std::optional<std::string> ffmpeg_dict_get_string(AvDictGet av_dict_get, const AVDictionary* dict,
                                                  std::string_view key) {
    if (dict == nullptr || av_dict_get == nullptr) {
        return std::nullopt;
    }
    // The C call reads the key up to its first NUL, so such a key would silently match a shorter
    // one.
    if (key.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // A string_view need not end in a NUL, which the C call relies on.
    const std::string terminated(key);
    const AVDictionaryEntry* entry = av_dict_get(dict, terminated.c_str(), nullptr, 0);
    if (entry == nullptr || entry->value == nullptr) {
        return std::nullopt;
    }
    std::string_view value(entry->value, std::strlen(entry->value));
    if (!base::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::uint32_t> parse_tag_number(std::string_view text) {
    const std::string_view trimmed = base::trim_white_space(text);
    const std::size_t slash = trimmed.find('/');
    if (slash == std::string_view::npos) {
        return base::parse_decimal<std::uint32_t>(trimmed);
    }
    return base::parse_decimal<std::uint32_t>(base::trim_white_space(trimmed.substr(0, slash)));
}

std::optional<std::uint32_t> parse_tag_number_owned(std::string text) {
    const std::string owned = std::move(text);
    return parse_tag_number(owned);
}

std::optional<std::uint32_t> parse_u32_tag(std::string_view text) {
    const std::string_view trimmed = base::trim_white_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // A number outside the range does not end the search: "20210503" parses whole but is no year,
    // and its first four bytes then give 2021.
    if (const auto whole = base::parse_decimal<std::uint32_t>(trimmed); is_year(whole)) {
        return whole;
    }
    if (trimmed.size() >= 4) {
        // Only ASCII digits (and '+') pass the reader, so four bytes that end inside a
        // multi-byte character simply fail.
        if (const auto head = base::parse_decimal<std::uint32_t>(trimmed.substr(0, 4));
            is_year(head)) {
            return head;
        }
    }
    return std::nullopt;
}

}  // namespace kestu::decoder::ffmpeg
