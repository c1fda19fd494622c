#pragma once

// Secrets of the user's kept at rest: AES-256-GCM under a 32-byte key of the user's own, in a
// key file (0600, in a 0700 folder) of the configuration folder. The database holds only the
// sealed text, so a copy of it carries no usable secret.
//
// Sealed text is "KSP1:" followed by the base64 of nonce (12 bytes), ciphertext and tag (16).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestu::platform {

class SecretProtector {
  public:
    explicit SecretProtector(std::filesystem::path key_file);

    // $XDG_CONFIG_HOME/kestu/secret.key, else ~/.config/kestu/secret.key, else
    // .kestu/secret.key in the working folder; read from the environment now.
    static SecretProtector for_current_user();

    const std::filesystem::path& key_file() const { return key_file_; }

    // Seals the secret; the key file is made on first use.
    std::expected<std::string, std::string> protect(std::string_view secret) const;

    // Opens sealed text. Fails for text that is not sealed, a missing or different key, or
    // sealed text that was changed.
    std::expected<std::string, std::string> unprotect(std::string_view sealed) const;

    // Whether the text carries the sealed form's prefix.
    static bool is_protected(std::string_view stored);

  private:
    std::filesystem::path key_file_;
};

}  // namespace kestu::platform
