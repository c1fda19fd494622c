/*
 * Decodes an Ed25519 public key from its text and checks a detached signature against it with
 * libsodium, giving an error text for whatever fails. Key and signature texts are cut by lines_of,
 * and their fixed-size fields are decoded by decode_base64, so a wrong line count or field length
 * fails before the field is used. verify goes from the algorithm letters to the key identifier,
 * the file signature and last the signature over the comment, and hands the comment back once all
 * have passed.
 */
#include "app/shell/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace kestu::app::shell::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64

// sodium_init answers a negative number on failure and 1 when the library is already set up. The
// static keeps the first result for the whole process, so a failed start is not tried again.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Exactly `size` bytes from standard base64 (with padding), nothing else on the line.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, std::size_t size) {
    // The spare byte lets a field that is one byte too long decode and then fail the length check;
    // anything longer already fails in the call.
    std::vector<unsigned char> bytes(size + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    // With no ignore list the decoder stops at the first character outside the alphabet and can
    // still report success, so the comparison with `end` is what refuses trailing text.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != size)
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

// The lines of a small text file; a final line break and "\r" before a break are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // Empty text ends the loop, so "a\nb\n" gives two lines just as "a\nb" does, while "a\n\n"
    // gives "a" and an empty line. The views point into the caller's text.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::string key_id_text(std::span<const unsigned char, 8> key_id) {
    std::string text;
    for (std::size_t i = key_id.size(); i-- > 0;)
        text += fmt::format("{:02X}", key_id[i]);
    return text;
}

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("update key: not a minisign public key"));
    // Two algorithm letters, 8 identifier bytes and 32 key bytes make 42, which puts the
    // identifier at offset 2 and the key at offset 10.
    const auto blob = decode_base64(lines[1], 2 + 8 + 32);
    if (!blob || (*blob)[0] != 'E' || (*blob)[1] != 'd')
        return std::unexpected(std::string("update key: not an Ed25519 minisign public key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), blob->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), blob->data() + 10, key.key.size());
    return key;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file) {
    if (base64_of_file.empty() || base64_of_file.size() > 1024)
        return std::unexpected(std::string("update key: not set"));
    // Decoded text is about three quarters as long as its base64, so a buffer of the encoded size
    // is large enough.
    std::string file(base64_of_file.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                          base64_of_file.data(), base64_of_file.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64_of_file.data() + base64_of_file.size())
        return std::unexpected(std::string("update key: not base64 text"));
    file.resize(length);
    return parse_public_key_file(file);
}

std::expected<std::string, std::string> verify(const PublicKey& key,
                                               std::span<const unsigned char> message,
                                               std::string_view signature_file) {
    if (!sodium_ready())
        return std::unexpected(std::string("signature: libsodium cannot start"));
    const auto lines = lines_of(signature_file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("signature: not a minisign signature"));
    const auto signature = decode_base64(lines[1], 2 + 8 + kSignatureBytes);
    const auto global = decode_base64(lines[3], kSignatureBytes);
    if (!signature || !global)
        return std::unexpected(std::string("signature: not a minisign signature"));

    // A key file must say "Ed", but a signature may say either: "ED" covers a 64-byte digest of
    // the message, "Ed" the message itself.
    const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
    if (!prehashed && !((*signature)[0] == 'E' && (*signature)[1] == 'd'))
        return std::unexpected(std::string("signature: unknown signature algorithm"));
    // A signature by another key would fail below as well; comparing the identifiers first gives
    // an error that names both keys.
    if (std::memcmp(signature->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
        return std::unexpected(fmt::format(
            "signature: made with key {}, not with the update key {}",
            key_id_text(std::span<const unsigned char, 8>(signature->data() + 2, 8)),
            key_id_text(key.key_id)));

    const unsigned char* file_signature = signature->data() + 10;
    bool good = false;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
        good = crypto_sign_verify_detached(file_signature, digest, sizeof digest,
                                           key.key.data()) == 0;
    } else {
        good = crypto_sign_verify_detached(file_signature, message.data(), message.size(),
                                           key.key.data()) == 0;
    }
    if (!good)
        return std::unexpected(std::string("signature: the package does not match its signature"));

    // The trusted comment is bound to the file's signature by the global signature.
    const std::string_view comment = lines[2].substr(kTrusted.size());
    // The signed bytes are the 64 signature bytes and then the comment without its prefix or line
    // break. lines_of has also dropped a "\r", so a file with Windows line ends gives the same
    // bytes.
    std::vector<unsigned char> signed_comment(file_signature, file_signature + kSignatureBytes);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("signature: the trusted comment was changed"));
    return std::string(comment);
}

}  // namespace kestu::app::shell::minisign
