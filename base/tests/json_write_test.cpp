/*
 * Pins the exact text that append_float and append_string add to the end of a string. Floats are
 * compared as text, which tells 0.0 from -0.0 and lets the infinities and NaN be checked as null.
 */
#include "base/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestu::json {
namespace {

std::string written(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

TEST(JsonWrite, FloatsAreShortestWithAFractionOrAnExponent) {
    const std::pair<double, std::string_view> cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {1000.5, "1000.5"},
        {0.25, "0.25"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1e30, "1e30"},
        {1.5e-7, "1.5e-7"},
        {1e-5, "0.00001"},
        {9.5e-6, "9.5e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {-1e-300, "-1e-300"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(written(value), text) << value;
    }
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
    std::string out;
    append_string(out, "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f é ✓");
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é ✓\"");

    out.clear();
    append_string(out, "bad \xff byte");
    // 0xff cannot occur in UTF-8 and comes out as the three bytes of U+FFFD.
    EXPECT_EQ(out, "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace kestu::json
