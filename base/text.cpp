#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestu::base {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct Sequence {
    bool well_formed;
    // The whole sequence when well formed, else its maximal ill-formed subpart (at least 1).
    std::size_t length;
};

// The UTF-8 sequence that starts at text[start], with the bounds of Unicode table 3-7.
Sequence sequence_at(std::string_view text, std::size_t start) {
    const auto lead = static_cast<std::uint8_t>(text[start]);
    if (lead < 0x80) {
        return {true, 1};
    }
    std::size_t continuation = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        lower = lead == 0xE0 ? 0xA0 : 0x80;  // overlong below U+0800
        upper = lead == 0xED ? 0x9F : 0xBF;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        lower = lead == 0xF0 ? 0x90 : 0x80;  // overlong below U+10000
        upper = lead == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
    } else {
        return {false, 1};
    }
    for (std::size_t k = 1; k <= continuation; ++k) {
        if (start + k >= text.size()) {
            return {false, k};
        }
        const auto byte = static_cast<std::uint8_t>(text[start + k]);
        if (byte < lower || byte > upper) {
            return {false, k};
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return {true, continuation + 1};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Sequence seq = sequence_at(text, i);
        if (!seq.well_formed) {
            return false;
        }
        i += seq.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Sequence seq = sequence_at(text, i);
        if (seq.well_formed) {
            out.append(text.substr(i, seq.length));
        } else {
            out.append(replacement_character);
        }
        i += seq.length;
    }
    return out;
}

namespace {

std::string shift_ascii_letters(std::string_view text, char from, int by) {
    std::string out(text);
    for (char& c : out) {
        if (c >= from && c <= from + ('z' - 'a')) {
            c = static_cast<char>(c + by);
        }
    }
    return out;
}

}  // namespace

std::string to_lower_ascii(std::string_view text) {
    return shift_ascii_letters(text, 'A', 'a' - 'A');
}

std::string to_upper_ascii(std::string_view text) {
    return shift_ascii_letters(text, 'a', 'A' - 'a');
}

std::string quote_for_log(std::string_view text, LogQuote form) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (form == LogQuote::keep_controls || (byte >= 0x20 && byte != 0x7F)) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\u{{{:x}}}", byte);
        }
    }
    out.push_back('"');
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    const auto hex = hex_digit_value;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` and its length in bytes (valid UTF-8 assumed).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {c, length};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto [c, length] = code_point_at(text, 0);
        if (!is_white_space(c))
            break;
        text.remove_prefix(std::min(length, text.size()));
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!is_white_space(code_point_at(text, start).first))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace kestu::base
