#pragma once

// The few primitives the program needs outside the TLS code: SHA-256, random bytes from the
// system source and Base64 (RFC 4648, with padding, no line breaks). OpenSSL does the work.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::base::crypto {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::span<const unsigned char> bytes);
Sha256 sha256(std::string_view bytes);

// Fills `out` from the system's random source; false when it cannot give them.
[[nodiscard]] bool random_bytes(std::span<unsigned char> out);

// Compares in a time that depends only on `size`, so that a secret's bytes do not show in it.
bool equal_in_constant_time(const void* a, const void* b, std::size_t size);

// Overwrites memory that held a secret in a way the compiler does not leave out.
void cleanse(void* data, std::size_t size);

// Frees what the crypto library keeps for the calling thread (one that fetched over HTTPS),
// before the thread ends.
void release_thread_state();

std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);

// The bytes of a padded Base64 text; nullopt when its length is not a multiple of four or it
// holds a character outside the alphabet. The empty text gives no bytes.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace kestu::base::crypto
