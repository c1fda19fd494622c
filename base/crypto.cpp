/*
 * Wraps OpenSSL's one-shot calls for hashing, random bytes, comparison, wiping and Base64 behind
 * spans and strings. The string_view overloads only view their characters as unsigned bytes and
 * forward to the span versions, so both give the same result. Nothing is kept here between calls.
 * The Base64 functions size their buffers before calling OpenSSL, because its block calls are not
 * told how much room the output has.
 */
#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kestu::base::crypto {

Sha256 sha256(std::span<const unsigned char> bytes) {
    Sha256 digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

Sha256 sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

bool random_bytes(std::span<unsigned char> out) {
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool equal_in_constant_time(const void* a, const void* b, std::size_t size) {
    return CRYPTO_memcmp(a, b, size) == 0;
}

void cleanse(void* data, std::size_t size) {
    OPENSSL_cleanse(data, size);
}

void release_thread_state() {
    OPENSSL_thread_stop();
}

// Each started group of three bytes becomes four characters: 4 bytes need 4 * ((4 + 2) / 3) = 8.
std::string base64_encode(std::span<const unsigned char> bytes) {
    // EVP_EncodeBlock ends the text with a NUL, which the string's own terminator takes.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    const int length =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (length < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // Counts at most two trailing '='. For "TQ==" the decoder reports 3 bytes, and taking off 2
    // leaves the single byte 'M'.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i)
        ++padding;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

}  // namespace kestu::base::crypto
