#pragma once

// A stored diagnostic capture line read back to its text: Base64 and zlib undone here, apart from
// the code that wrote it, so that a fault in the encoder is not undone by the same fault.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace kestu::app::testing {

// Padded Base64 (RFC 4648); decoding stops at the padding or the first character of another kind.
inline std::string base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0)
            break;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

// One stored line (up to 64 KiB of text) back to its text; a line that does not inflate fails
// the test.
inline std::string decode_capture_line(std::string_view stored) {
    const std::string compressed = base64_decode(stored);
    std::string out(64 * 1024, '\0');
    uLongf size = out.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                         reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
              Z_OK);
    out.resize(size);
    return out;
}

}  // namespace kestu::app::testing
