#include "decoder/ffmpeg/metadata.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "base/text.hpp"

namespace kestu::decoder::ffmpeg {

namespace {

constexpr std::uint32_t kFirstYear = 1900;
constexpr std::uint32_t kLastYear = 2100;

// The length of the White_Space character that starts at text[at], or 0 when there is none.
std::size_t whitespace_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) -> unsigned {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x100;
    };
    const unsigned b0 = byte(0);
    if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) {
        return 1;
    }
    if (b0 == 0xC2) {
        // U+0085 next line, U+00A0 no-break space
        return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
    }
    if (b0 == 0xE1) {
        // U+1680 ogham space mark
        return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
    }
    if (b0 == 0xE2) {
        const unsigned b1 = byte(1);
        const unsigned b2 = byte(2);
        if (b1 == 0x80) {
            // U+2000..U+200A spaces, U+2028 line and U+2029 paragraph separators, U+202F
            const bool space = (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
            return space ? 3 : 0;
        }
        // U+205F medium mathematical space
        return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    }
    if (b0 == 0xE3) {
        // U+3000 ideographic space
        return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
    }
    return 0;
}

// The length of the White_Space character that ends just before text[end], or 0.
std::size_t whitespace_before(std::string_view text, std::size_t end) {
    // White space characters are at most three bytes long.
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        if (whitespace_at(text, end - length) == length) {
            return length;
        }
    }
    return 0;
}

bool is_year(std::optional<std::uint32_t> value) {
    return value && *value >= kFirstYear && *value <= kLastYear;
}

}  // namespace

std::optional<std::string> ffmpeg_dict_get_string(AvDictGet av_dict_get, const AVDictionary* dict,
                                                  std::string_view key) {
    if (dict == nullptr || av_dict_get == nullptr) {
        return std::nullopt;
    }
    if (key.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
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

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = whitespace_at(text, begin);
        if (length == 0) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t length = whitespace_before(text, end);
        if (length == 0 || end - length < begin) {
            break;
        }
        end -= length;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::uint32_t> parse_tag_number(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    const std::size_t slash = trimmed.find('/');
    if (slash == std::string_view::npos) {
        return parse_u32_decimal(trimmed);
    }
    return parse_u32_decimal(trim_unicode_whitespace(trimmed.substr(0, slash)));
}

std::optional<std::uint32_t> parse_tag_number_owned(std::string text) {
    const std::string owned = std::move(text);
    return parse_tag_number(owned);
}

std::optional<std::uint32_t> parse_u32_tag(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    if (const auto whole = parse_u32_decimal(trimmed); is_year(whole)) {
        return whole;
    }
    if (trimmed.size() >= 4) {
        // Only ASCII digits (and '+') pass the reader, so four bytes that end inside a
        // multi-byte character simply fail.
        if (const auto head = parse_u32_decimal(trimmed.substr(0, 4)); is_year(head)) {
            return head;
        }
    }
    return std::nullopt;
}

}  // namespace kestu::decoder::ffmpeg
