/*
 * Encrypts and authenticates a secret under a key kept in a file, so that the sealed text can be
 * stored elsewhere. protect reads the key, or tries to make it when reading fails, then packs
 * nonce, ciphertext and tag into one buffer and encodes it behind the prefix. unprotect takes the
 * same layout apart and never makes a key. The object holds just the key's path, so the key is
 * read from disk on each call. Both directions must agree on the prefix, the sizes and the
 * associated data.
 */
#include "platform/secret.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/os_error.hpp"

namespace kestu::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "KSP1:";
// Authenticated with each secret but not stored in the sealed text. Changing it makes everything
// sealed before fail to open.
constexpr std::string_view kAssociatedData = "kestu secret v1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// Lets unique_ptr free the context on every return path.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

std::string errno_text(std::string_view what, int error) {
    return fmt::format("{}: {}", what, base::os_error_text(error));
}

// Accepts a file of exactly kKeySize bytes. On failure the answer is empty and *failure holds the
// reason; on success *failure is left alone.
std::optional<Key> read_key(const fs::path& path, std::string* failure) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *failure = errno_text("cannot open the secret key", errno);
        return std::nullopt;
    }
    Key key{};
    std::size_t have = 0;
    unsigned char extra = 0;
    while (have < key.size()) {
        const ssize_t n = ::read(fd, key.data() + have, key.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a read error leaves have below 32, which the size check below reports.
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    // Tries for one byte beyond the key: a 33-byte file would otherwise pass with its first 32
    // bytes.
    const bool longer = ::read(fd, &extra, 1) > 0;
    ::close(fd);
    if (have != key.size() || longer) {
        *failure = "the secret key file is damaged";
        return std::nullopt;
    }
    return key;
}

// Makes the key file whole or not at all: a temporary file linked to the final name, so a
// second process racing to make it reads the winner's key.
std::expected<Key, std::string> make_key(const fs::path& path) {
    // A bare file name has an empty parent, so the working folder stands in for it.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ignored;
    // create_directories answers true only when it made the folder, so the mode of an existing one
    // is left as it is.
    if (fs::create_directories(folder, ignored))
        ::chmod(folder.c_str(), 0700);
    Key key{};
    if (!base::crypto::random_bytes(key))
        return std::unexpected(std::string("no random bytes for the secret key"));
    std::string temporary = (folder / ".secret.key.XXXXXX").string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_text("cannot create the secret key", errno));
    ::fchmod(fd, 0600);
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(errno_text("cannot write the secret key", error));
    }
    // link fails with EEXIST where rename would replace the file. An existing key is therefore
    // never overwritten, which would make everything sealed under it unreadable.
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && link_error != EEXIST)
        return std::unexpected(errno_text("cannot create the secret key", link_error));
    // Another process made the file first, or it was there but could not be read. The key made
    // here is dropped in favour of the one on disk, because text sealed with the dropped key could
    // not be opened later. A damaged file ends here as an error.
    if (linked != 0) {
        std::string failure;
        if (auto existing = read_key(path, &failure))
            return *existing;
        return std::unexpected(failure);
    }
    return key;
}

}  // namespace

SecretProtector::SecretProtector(fs::path key_file) : key_file_(std::move(key_file)) {}

SecretProtector SecretProtector::for_current_user() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        return SecretProtector(fs::path(xdg) / "kestu" / "secret.key");
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return SecretProtector(fs::path(home) / ".config" / "kestu" / "secret.key");
    return SecretProtector(fs::path(".kestu") / "secret.key");
}

bool SecretProtector::is_protected(std::string_view stored) { return stored.starts_with(kPrefix); }

std::expected<std::string, std::string> SecretProtector::protect(std::string_view secret) const {
    std::string failure;
    std::optional<Key> key = read_key(key_file_, &failure);
    if (!key) {
        auto made = make_key(key_file_);
        KESTU_TRY(made);
        key = *made;
    }
    // Nonce, ciphertext and tag lie end to end, and GCM ciphertext is as long as its plaintext. A
    // 5-byte secret takes 12 + 5 + 16 = 33 bytes, with the tag at offset 17.
    std::vector<unsigned char> sealed(kNonceSize + secret.size() + kTagSize);
    // GCM must not use a nonce twice under one key, so each call draws a new one. Sealing the same
    // secret again thus gives different text.
    if (!base::crypto::random_bytes(std::span(sealed.data(), kNonceSize)))
        return std::unexpected(std::string("no random bytes for the nonce"));
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The order matters: key and nonce first, then the associated data (a null output marks it as
    // such), then the secret, and the tag only after the final step. The && chain stops at the
    // first call that fails.
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(),
                                      sealed.data()) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                          static_cast<int>(kAssociatedData.size())) == 1 &&
        EVP_EncryptUpdate(context.get(), sealed.data() + kNonceSize, &length,
                          reinterpret_cast<const unsigned char*>(secret.data()),
                          static_cast<int>(secret.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), sealed.data() + kNonceSize + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            sealed.data() + kNonceSize + secret.size()) == 1;
    if (!ok)
        return std::unexpected(std::string("the secret could not be sealed"));
    return std::string(kPrefix) + base::crypto::base64_encode(sealed);
}

std::expected<std::string, std::string> SecretProtector::unprotect(std::string_view sealed) const {
    if (!is_protected(sealed))
        return std::unexpected(std::string("not a sealed secret"));
    auto bytes = base::crypto::base64_decode(sealed.substr(kPrefix.size()));
    // The shortest valid form is 28 bytes, an empty secret. Checking this here also keeps the
    // subtraction for text_size from wrapping below zero.
    if (!bytes || bytes->size() < kNonceSize + kTagSize)
        return std::unexpected(std::string("the sealed secret is damaged"));
    std::string failure;
    const std::optional<Key> key = read_key(key_file_, &failure);
    if (!key)
        return std::unexpected(std::move(failure));
    const std::size_t text_size = bytes->size() - kNonceSize - kTagSize;
    std::string secret(text_size, '\0');
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // Mirrors the calls in protect, except that the stored tag must be set before the final step,
    // which compares it. DecryptUpdate already writes plaintext before that comparison, so secret
    // must not be used unless the whole chain succeeds.
    const bool ok =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(),
                                      bytes->data()) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                          static_cast<int>(kAssociatedData.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &length,
                          bytes->data() + kNonceSize, static_cast<int>(text_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            bytes->data() + kNonceSize + text_size) == 1 &&
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(secret.data()) + length,
                            &length) == 1;
    // A different key, a changed byte or different associated data all end here, and the tag check
    // cannot tell them apart.
    if (!ok)
        return std::unexpected(std::string("the sealed secret does not open with this key"));
    return secret;
}

}  // namespace kestu::platform
