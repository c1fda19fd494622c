/*
 * Appends JSON strings and numbers to a caller's buffer without touching what it already holds.
 * Strings are made valid UTF-8 first and then escaped byte by byte. Numbers are split into decimal
 * digits and an exponent, from which `float_text` builds the plain or the exponent form.
 */
#include "base/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.hpp"

namespace kestu::json {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    constexpr char hex[] = "0123456789abcdef";
    for (const char c : text) {
        // Plain `char` may be signed, and the bytes of multi-byte UTF-8 characters would then be
        // negative and pass for control characters in the test below.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out += '"';
    if (base::is_valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, base::utf8_lossy(text));
    }
    out += '"';
}

std::string float_text(double value) {
    std::string out;
    // The sign bit is tested instead of `value < 0` so that -0.0 keeps its sign. From here on the
    // value is not negative.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0.0) {
        return out + "0.0";
    }
    // Shortest round-trip digits as d.ddde±x, then laid out in the form wanted.
    std::array<char, 64> buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
    const std::string_view scientific(buffer.data(), written.ptr);
    const std::size_t e = scientific.find('e');
    std::string digits(scientific.substr(0, e));
    if (digits.size() > 1) {
        digits.erase(1, 1);  // the point after the first digit
    }
    // `atoi` drops the plus sign and leading zeros: 1.5e-7 arrives as "1.5e-07" and becomes digits
    // "15" and exponent -7.
    const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
    const auto count = static_cast<int>(digits.size());

    if (exponent < -5 || exponent >= 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            // With a `std::string` argument, the 1 is a start position: everything after the first
            // digit is appended.
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exponent);
    } else if (exponent < 0) {
        out += "0.";
        // 0.00001 has digit "1" and exponent -5, so four zeros follow the point.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (count <= exponent + 1) {
        out += digits;
        // All digits are before the point: 1200 has digits "12" and exponent 3, gets two zeros and
        // becomes "1200.0".
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: 12.5 has "125" and exponent 1, so two digits go
        // before it.
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
}

void append_float(std::string& out, double value) {
    // The text of an infinity or NaN has no exponent for `float_text` to split at. Negative
    // infinity is also written as null, without a sign.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    out += float_text(value);
}

}  // namespace kestu::json
