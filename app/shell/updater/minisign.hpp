#pragma once

// Checking minisign signatures (Ed25519, the plain and the BLAKE2b-512 pre-hashed form) with
// libsodium. A signature counts only when its key identifier is the key's, the file's signature
// verifies, and the global signature over the file signature and the trusted comment verifies,
// so the comment (which names what was signed) cannot be edited either.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestu::app::shell::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// The key as a minisign public-key file holds it: an untrusted comment line, then a line with
// the base64 of "Ed", the 8-byte key identifier and the 32-byte Ed25519 key.
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);

// The key as it is configured: the base64 text of a whole public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file);

// The key identifier as minisign writes it: 16 upper-case hex digits, last byte first.
std::string key_id_text(std::span<const unsigned char, 8> key_id);

// Checks `signature_file` (the four lines of a .minisig file) for `message`; answers the trusted
// comment.
std::expected<std::string, std::string> verify(const PublicKey& key,
                                               std::span<const unsigned char> message,
                                               std::string_view signature_file);

}  // namespace kestu::app::shell::minisign
