/*
 * Checks, repairs, folds, quotes, decodes and trims byte strings, mostly with UTF-8 in mind.
 * Validation and lossy repair walk the text with the same sequence parser, so they agree on what
 * is ill formed. Case folding touches ASCII letters only, and trimming recognises white space by
 * its encoded bytes, without decoding. No state is kept between calls. The trimming functions
 * return a view into the caller's text, which must outlive it.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestu::base {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// One step through the text. Callers add length to their position whether or not the bytes were
// good, so a length of 0 would make them loop forever.
struct Sequence {
    bool well_formed;
    // The whole sequence when well formed, else its maximal ill-formed subpart (at least 1).
    std::size_t length;
};

// The UTF-8 sequence that starts at text[start], with the bounds of Unicode table 3-7.
Sequence sequence_at(std::string_view text, std::size_t start) {
    // start must be below text.size(). The cast matters where char is signed: bytes from 0x80 up
    // would be negative and pass for ASCII.
    const auto lead = static_cast<std::uint8_t>(text[start]);
    if (lead < 0x80) {
        return {true, 1};
    }
    std::size_t continuation = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    // C0 and C1 are left out, since they could encode only values below U+0080, which take one
    // byte.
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
        // A continuation byte, C0, C1 or a byte from F5 up cannot start a sequence.
        return {false, 1};
    }
    for (std::size_t k = 1; k <= continuation; ++k) {
        // The text ends early: the k bytes so far form one subpart, so E2 82 at the end gets a
        // single replacement.
        if (start + k >= text.size()) {
            return {false, k};
        }
        const auto byte = static_cast<std::uint8_t>(text[start + k]);
        // The offending byte is not counted, as it may start a sequence of its own: C2 62 gives
        // length 1 and the b survives. ED A0 80 fails at A0, above 9F, so each of its three bytes
        // becomes a subpart.
        if (byte < lower || byte > upper) {
            return {false, k};
        }
        // A narrowed range holds for the second byte only.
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
    // Enough for valid text; replacing a subpart of one or two bytes makes the result longer.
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

// Adds `by` to the 26 letters that begin at `from`: +32 from 'A', -32 from 'a'. Bytes of
// multi-byte characters lie outside both ranges whether char is signed or not, so they pass
// unchanged.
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

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // Texts of different lengths are unequal, and no lowered copies are made.
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::string quote_for_log(std::string_view text, LogQuote form) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Escaped in both forms, so that the closing quote can be told from one inside the text.
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            // Bytes of multi-byte characters are 0x80 or more and pass here. With keep_controls
            // whatever is left passes, so the branches below serve the other form.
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

// Writes a lead byte with the top bits, then six bits per continuation byte: U+20AC gives E2 82
// AC. The value is not checked; code points up to U+10FFFF other than surrogates give well-formed
// UTF-8.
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

// The -1 lies outside 0 to 15, so a caller can test for a negative result.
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
        // Both digits must exist: in "%2" the size is 2, so i + 2 is already past the end.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // For %2F this is 2 * 16 + 15 = 47, a slash. The result can be a NUL or part of ill-formed
        // UTF-8; neither is checked here.
        out += static_cast<char>(high * 16 + low);
        // Skips the digits; the loop's own step passes the %. A decoded % is not read again, so
        // %2541 gives %41.
        i += 2;
    }
    return out;
}

namespace {

// The length of the White_Space character that starts `text`, or 0 when there is none.
std::size_t white_space_at_start(std::string_view text) {
    // Past the end this gives 0x100, which no byte equals, so a truncated sequence fails the tests
    // below without any length checks.
    const auto byte = [&](std::size_t i) -> unsigned {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100;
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

// The length of the White_Space character that ends `text`, or 0. Every White_Space character
// is one to three bytes long, so trying those suffixes finds it.
std::size_t white_space_at_end(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        // The match must fill the suffix: for a space followed by "ab" it would be 1, not 3, and
        // that space does not end the text.
        if (white_space_at_start(text.substr(text.size() - length)) == length) {
            return length;
        }
    }
    return 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t n = white_space_at_start(text)) {
        text.remove_prefix(n);
    }
    while (const std::size_t n = white_space_at_end(text)) {
        text.remove_suffix(n);
    }
    return text;
}

std::string_view trim_blanks(std::string_view text) {
    // The emptiness test comes first because front() on an empty view is undefined; text of blanks
    // alone runs out here.
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace kestu::base
