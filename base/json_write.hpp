#pragma once

// Compact JSON writing with fixed value forms, for texts that clients compare byte for byte:
// strings escape only what JSON requires (the quotation mark, the backslash and the control
// characters, with \b \t \n \f \r where they exist and \u00xx in lowercase hex otherwise), and
// floats are the shortest text that reads back as the same double.

#include <string>
#include <string_view>

namespace kestu::json {

// The string between double quotation marks. Bytes that are not valid UTF-8 are written as
// U+FFFD, so the result is always valid JSON text.
void append_string(std::string& out, std::string_view text);

// The shortest text that reads back as `value`, always with a fraction or an exponent: plain
// decimals for magnitudes from 1e-5 up to (not including) 1e16 and for zero ("1.0", "0.5",
// "-0.0", "0.00001"), the exponent form otherwise ("1e16", "1e30", "1.5e-7"), with no plus sign
// and no leading zeros in the exponent. `value` must be finite.
std::string float_text(double value);

// float_text, or null for a value that is not finite.
void append_float(std::string& out, double value);

}  // namespace kestu::json
