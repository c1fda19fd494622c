/*
 * Checks Base64, SHA-256, random bytes and the constant-time comparison. One table drives Base64
 * in both directions, so the encoder and the decoder are each held to fixed answers and not merely
 * to each other.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestu::base::crypto {
namespace {

std::string text_of(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Crypto, Base64BothWaysWithTheStandardVectors) {
    // RFC 4648 section 10, and bytes that use the last two letters of the alphabet.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\xfb\xff\0", 3), "+/8A"},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_encode(bytes), text);
        const auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(text_of(*decoded), bytes);
    }
    // In turn: a group one `=` short, a group without padding, a character outside the alphabet,
    // and a byte above 0x7F, which is negative where char is signed.
    for (const std::string_view bad : {"Zg=", "Zm9", "Zm9v!A==", "Zm\x80v"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

TEST(Crypto, Sha256AndRandomBytes) {
    const Sha256 digest = sha256("abc");
    std::string hex;
    for (const unsigned char byte : digest) {
        static constexpr char kHex[] = "0123456789abcdef";
        // The high four bits come first, so the byte 0xba is written as b, then a.
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::array<unsigned char, 32> a{}, b{};
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    // Two equal draws of 32 bytes have a chance of 1 in 2^256, so this does not fail at random.
    EXPECT_NE(a, b);
    EXPECT_TRUE(equal_in_constant_time(a.data(), a.data(), a.size()));
    EXPECT_FALSE(equal_in_constant_time(a.data(), b.data(), a.size()));
}

}  // namespace
}  // namespace kestu::base::crypto
