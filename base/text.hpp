#pragma once

// Byte-level text helpers: UTF-8 validity, lossy repair and log quoting.

#include <optional>
#include <string>
#include <string_view>

namespace kestu::base {

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subpart replaced by U+FFFD (the Unicode and WHATWG
// rule), so "\xE2\x82" becomes one U+FFFD and "\xC0\x80" becomes two.
std::string utf8_lossy(std::string_view text);

// Only A-Z change; other bytes, UTF-8 included, are kept.
std::string to_lower_ascii(std::string_view text);

// Only a-z change; other bytes, UTF-8 included, are kept.
std::string to_upper_ascii(std::string_view text);

// Equal when A-Z and a-z are taken as the same; every other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// What a quoted log value does with control characters.
enum class LogQuote {
    keep_controls,    // as they are (the engine's and the decoders' lines)
    escape_controls,  // \n, \r, \t, the others as \u{hex} (the debug form of the app's lines)
};

// In double quotes, each backslash and double quote preceded by a backslash, every other byte as
// it is unless `form` escapes control characters: how paths and other free texts appear in log
// values, and how the device list record shows a device's name.
std::string quote_for_log(std::string_view text, LogQuote form = LogQuote::keep_controls);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF; the caller keeps surrogates out).
void append_utf8(std::string& out, char32_t c);

// The value of a hex digit (either letter case), or -1 for any other character.
int hex_digit_value(char c);

// The text with each %XX escape (either letter case) replaced by its byte; nullopt when a "%" is
// not followed by two hex digits. "+" stays "+": this is for URI paths, not form data.
std::optional<std::string> percent_decode(std::string_view text);

// The text without the characters of the Unicode White_Space property at either end (tab, line
// breaks, blank, no-break space, ideographic space and the rest). Only well-formed UTF-8
// encodings of them count, so any bytes may be given.
std::string_view trim_white_space(std::string_view text);

// The text without blanks and tabs at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace kestu::base
