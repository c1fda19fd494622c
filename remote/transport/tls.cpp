/*
 * Builds the server side's TLS context from cert.pem and key.pem in one folder, first making a
 * self-signed P-256 pair if either file is missing. The host's names and addresses become the
 * certificate's alternative names, the DER results are wrapped as PEM and each file is put in
 * place through a temporary name and a rename. Loading then reads the files back, even right after
 * writing them, so new and stored pairs pass through the same parsing and checks. Failures travel
 * up as text in std::expected, and OpenSSL's messages come from its per-thread error queue, which
 * the helpers here empty.
 */
#include "remote/transport/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = kTlsTarget;
constexpr std::string_view kCommonName = "Kestu self-signed certificate";

// The free function is a template argument rather than a stored pointer, so the deleter has no
// state. std::unique_ptr does not call it for a null pointer, which lets a failed OpenSSL
// constructor be wrapped first and tested afterwards.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;

void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_general_names>>;

// The text of the earliest error OpenSSL queued, none when it queued none; the queue is left
// empty.
std::optional<std::string> take_openssl_error() {
    // The code has to be fetched before the clear below, which would discard it. Clearing keeps
    // leftovers of this failure from being reported as the cause of a later one.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::nullopt;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(text);
}

// The unspecified-cryptography-failure error of the generator.
std::string crypto_failure() {
    const std::optional<std::string> text = take_openssl_error();
    return fmt::format("Certificate generation failed: {}", text.value_or("cryptography error"));
}

std::string tls_library_error() {
    return take_openssl_error().value_or("TLS configuration failed");
}

// Iterating as unsigned char matters: where plain char is signed, a byte such as 0xC3 would be
// negative and pass the comparison with 0x7F.
bool is_ascii(std::string_view text) {
    for (const unsigned char c : text)
        if (c > 0x7F)
            return false;
    return true;
}

std::optional<std::vector<unsigned char>> ip_bytes(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
        return std::vector<unsigned char>(bytes.begin(), bytes.end());
    return std::nullopt;
}

// Formats the names for the log line, for example ["localhost", "::1"]; quotes inside a name are
// not escaped.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += '"' + names[i] + '"';
    }
    return out + "]";
}

// The fixed PKCS#8 frame of a P-256 key without curve parameters inside the ECPrivateKey.
std::vector<unsigned char> pkcs8_p256(const std::array<unsigned char, 32>& scalar,
                                      const std::array<unsigned char, 65>& public_key) {
    static constexpr unsigned char kHead[] = {
        0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
        0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x04, 0x6d, 0x30,
        0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
    static constexpr unsigned char kPublicHead[] = {0xa1, 0x44, 0x03, 0x42, 0x00};
    // The pieces add up to 36 + 32 + 5 + 65 = 138 bytes. DER stores lengths inside the frame, so
    // the constants hold only for a scalar padded to 32 bytes and an uncompressed 65-byte point.
    std::vector<unsigned char> der(std::begin(kHead), std::end(kHead));
    der.insert(der.end(), scalar.begin(), scalar.end());
    der.insert(der.end(), std::begin(kPublicHead), std::end(kPublicHead));
    der.insert(der.end(), public_key.begin(), public_key.end());
    return der;
}

// The bytes of a PEM body: Base64 broken into lines.
std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
    // Whitespace is dropped before decoding, so LF, CR LF and indented bodies all reach the
    // decoder as one unbroken run.
    std::string clean;
    clean.reserve(text.size());
    for (const char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            clean += c;
    return base::crypto::base64_decode(clean);
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// All of `content` to `fd` with `mode`, synced.
std::expected<void, std::string> write_synced(int fd, std::string_view content, mode_t mode) {
    // The mode given to open is reduced by the umask and mkostemp creates with its own mode, so
    // the exact bits are set here. Doing it before the write means the content is never in the
    // file under other permissions.
    if (::fchmod(fd, mode) != 0)
        return std::unexpected(errno_text(errno));
    if (auto wrote = base::write_all(fd, content); !wrote)
        return std::unexpected(errno_text(wrote.error().os_error));
    // The sync comes before the callers rename the file, so the final name is not given to content
    // that has yet to reach the disk.
    if (::fsync(fd) != 0)
        return std::unexpected(errno_text(errno));
    return {};
}

// ".NAME." and six characters, beside `path`.
std::string temporary_name(const fs::path& path, std::string_view suffix) {
    // The temporary file shares the target's folder because rename works only within one file
    // system. For key.pem and the suffix "ab12cd" the name is ".key.pem.ab12cd".
    return (path.parent_path() / ("." + path.filename().string() + "." + std::string(suffix)))
        .string();
}

// The file system has no unnamed files: a named temporary file, renamed into place.
std::expected<void, std::string> write_through_named_file(const fs::path& path,
                                                          std::string_view content, mode_t mode,
                                                          const std::function<void()>& written) {
    // mkostemp replaces the six X characters inside this string, so `temp` afterwards holds the
    // real name that the rename and unlink need.
    std::string temp = temporary_name(path, "XXXXXX");
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    auto wrote = write_synced(fd, content, mode);
    ::close(fd);
    if (wrote && written)
        written();
    if (wrote && ::rename(temp.c_str(), path.c_str()) != 0)
        wrote = std::unexpected(errno_text(errno));
    // A failed write or rename both end here, so the named file is removed on either path. After a
    // successful rename the temporary name no longer exists.
    if (!wrote)
        ::unlink(temp.c_str());
    return wrote;
}

}  // namespace

// Tries an O_TMPFILE file first and turns to write_through_named_file when that cannot be opened
// or cannot be given a name. The descriptor is closed on each way out, and the target itself is
// touched only by the final rename.
std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::string_view content, mode_t mode,
                                                       const std::function<void()>& written) {
    // A bare file name has an empty parent path, which open would reject, so the current folder
    // stands in for it.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // Unnamed while it is written and synced: a process that ends meanwhile leaves nothing.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) {
        // These codes are how a kernel or file system without O_TMPFILE answers. Others, such as a
        // missing folder or denied access, would hit a named file too and are returned as they
        // are.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return write_through_named_file(path, content, mode, written);
        return std::unexpected(errno_text(errno));
    }
    if (auto wrote = write_synced(fd, content, mode); !wrote) {
        ::close(fd);
        return wrote;
    }
    if (written)
        written();
    // Complete: it gets a name beside the target only for as long as the rename takes.
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Six characters out of 36 are drawn afresh on each attempt, so a name that is already
        // taken is unlikely to come up again.
        std::string suffix(6, 'a');
        for (char& c : suffix)
            c = kLetters[random() % kLetters.size()];
        const std::string temp = temporary_name(path, suffix);
        // linkat refuses to replace an existing name, so the file cannot be linked straight onto
        // the target; it gets a temporary name and rename does the replacing. The /proc entry is a
        // symbolic link, and AT_SYMLINK_FOLLOW makes the call link the open file behind it.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            // Saved at once, because the close that follows may change errno.
            const int error = errno;
            ::close(fd);
            // Without /proc the unnamed file cannot be named: write it again the other way.
            if (error == ENOENT)
                return write_through_named_file(path, content, mode, {});
            return std::unexpected(errno_text(error));
        }
        ::close(fd);
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            const int error = errno;
            ::unlink(temp.c_str());
            return std::unexpected(errno_text(error));
        }
        return {};
    }
    ::close(fd);
    // Reached only after 100 attempts that each met an existing name, so the collision itself is
    // the error reported.
    return std::unexpected(errno_text(EEXIST));
}

namespace {

// Reads in binary mode so the bytes come back unchanged. An empty file gives an empty string
// rather than an error; load_tls_config then rejects it for having no usable block.
std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("failed to open file `{}`", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::unexpected(fmt::format("failed to read from file `{}`", path.string()));
    return text.str();
}

// The PEM label decides which DER layout is tried. The last branch takes any other label as an EC
// key, which relies on load_tls_config passing only the three labels it filters for. The caller
// owns the returned key; null means the bytes did not parse.
EVP_PKEY* parse_private_key(const PemBlock& block) {
    // The d2i functions advance the pointer they are given, so they work on this local copy.
    const unsigned char* p = block.der.data();
    const long size = static_cast<long>(block.der.size());
    EVP_PKEY* key = nullptr;
    if (block.label == "PRIVATE KEY") {
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size);
        if (info) {
            key = EVP_PKCS82PKEY(info);
            PKCS8_PRIV_KEY_INFO_free(info);
        }
    } else if (block.label == "RSA PRIVATE KEY") {
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size);
    } else {
        key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size);
    }
    // The caller reports a fixed message for a null key, so the parser's queued errors are dropped
    // here and cannot surface in a later tls_library_error.
    ERR_clear_error();
    return key;
}

// The client's list is a run of entries, each a length byte followed by that many characters. With
// "h2" and "http/1.1" offered, `inlen` is 3 + 9 = 12 and the entries start at 0 and 3. The outer
// loop walks our list, so "h2" wins even when the client names it second. `out` is left pointing
// into the client's buffer, with nothing copied.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    // Server preference: the first of ours that the client offers.
    for (const std::string& ours : alpn_protocols()) {
        for (unsigned int i = 0; i < inlen;) {
            const unsigned int length = in[i];
            // An entry that claims more bytes than remain ends the scan, which keeps the
            // comparison below inside the buffer. A length of 0 still moves `i` on by one, so the
            // loop terminates.
            if (i + 1 + length > inlen)
                break;
            if (length == ours.size() && std::memcmp(in + i + 1, ours.data(), length) == 0) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(length);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + length;
        }
    }
    // No common protocol: go on without one.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

const std::vector<std::string>& alpn_protocols() {
    // Built on first use and kept for the life of the process, so references handed out stay
    // valid. C++ makes this initialization safe when several threads arrive together.
    static const std::vector<std::string> protocols{"h2", "http/1.1"};
    return protocols;
}

// Neither lookup can fail the call: an unreadable name leaves host_name empty and a failed
// getifaddrs leaves the address list empty.
HostInfo system_host_info() {
    HostInfo host;
    // The buffer starts zeroed and gethostname is told of one byte less, so the text is terminated
    // even if the name was cut off.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        std::string text(name);
        // "box.example" becomes "box". A name that starts with a dot becomes empty and is then not
        // stored.
        if (const auto dot = text.find('.'); dot != std::string::npos)
            text.resize(dot);
        if (!text.empty() && base::is_valid_utf8(text))
            host.host_name = std::move(text);
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // getifaddrs may list an interface that has no address, and its family could not be
            // read.
            if (entry->ifa_addr == nullptr)
                continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (entry->ifa_addr->sa_family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
                ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr);
                ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            } else {
                // Skips entries of other families, such as link-layer ones, before an empty string
                // could be added for them.
                continue;
            }
            host.addresses.emplace_back(text);
        }
        ::freeifaddrs(list);
    }
    return host;
}

std::vector<std::string> certificate_names(const HostInfo& host) {
    std::vector<std::string> names{"localhost"};
    if (host.host_name) {
        names.push_back(*host.host_name);
        names.push_back(fmt::format("{}.local", *host.host_name));
    }
    names.emplace_back("127.0.0.1");
    names.emplace_back("::1");
    for (const std::string& address : host.addresses) {
        std::array<unsigned char, 16> bytes{};
        if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1 && bytes[0] == 127)
            continue;
        if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
            static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                                     0, 0, 0, 0, 0, 0, 0, 1};
            if (bytes == kLoopback)
                continue;
        }
        names.push_back(address);
    }
    return names;
}

// Works in a fixed order: alternative names, key pair, certificate fields, signature, DER output.
// The private key is returned as PKCS#8 built from the raw scalar and point, not through OpenSSL's
// own encoder.
std::expected<GeneratedCertificate, std::string> generate_self_signed_cert(const HostInfo& host) {
    const std::vector<std::string> names = certificate_names(host);
    KLOG_INFO(kTarget, "Generating self-signed certificate for: {}", quoted_list(names));

    // Names first: a name that cannot be a dNSName fails before any key is made.
    NamesPtr alt_names(sk_GENERAL_NAME_new_null());
    if (!alt_names)
        return std::unexpected(crypto_failure());
    for (const std::string& name : names) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (!entry)
            return std::unexpected(crypto_failure());
        // Addresses go in as raw bytes under the IP type, because clients that connect by address
        // compare against those entries and not against DNS names.
        if (auto bytes = ip_bytes(name)) {
            ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(ip, bytes->data(), static_cast<int>(bytes->size()));
            // The set0 call hands the string to `entry`, and the push below hands `entry` to the
            // stack, so freeing alt_names releases the whole tree.
            GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
        } else {
            // system_host_info accepts any valid UTF-8, so a host name with an accented letter can
            // get this far. It fails the whole generation rather than being left out.
            if (!is_ascii(name)) {
                GENERAL_NAME_free(entry);
                return std::unexpected(fmt::format("Invalid IA5String: '{}'", name));
            }
            ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
            ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size()));
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        }
        sk_GENERAL_NAME_push(alt_names.get(), entry);
    }

    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        return std::unexpected(crypto_failure());
    std::array<unsigned char, 32> scalar{};
    std::array<unsigned char, 65> public_key{};
    {
        BIGNUM* raw = nullptr;
        // With `raw` null, OpenSSL allocates the number and the caller has to free it, hence the
        // BignumPtr right after.
        if (EVP_PKEY_get_bn_param(key.get(), "priv", &raw) != 1)
            return std::unexpected(crypto_failure());
        BignumPtr priv(raw);
        // Pads on the left to 32 bytes. A scalar with a zero top byte would otherwise come out as
        // 31 bytes and not fit the fixed frame of pkcs8_p256.
        if (BN_bn2binpad(priv.get(), scalar.data(), 32) != 32)
            return std::unexpected(crypto_failure());
        std::size_t length = 0;
        // An uncompressed P-256 point is 0x04 followed by two 32-byte coordinates, 65 bytes in
        // all. Another form would not fit the frame, so it is refused.
        if (EVP_PKEY_get_octet_string_param(key.get(), "pub", public_key.data(), public_key.size(),
                                            &length) != 1 ||
            length != 65 || public_key[0] != 0x04)
            return std::unexpected(crypto_failure());
    }

    X509Ptr cert(X509_new());
    // X.509 counts versions from zero, so 2 means version 3, the one that allows the extension
    // added below.
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        return std::unexpected(crypto_failure());

    // The serial is the first 20 bytes of the SHA-256 of the public key, so it follows from the
    // key and needs no stored counter. Clearing the top bit keeps the DER integer positive without
    // an extra leading byte: a first byte of 0xC3 becomes 0x43, and the value stays within 20
    // octets.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(public_key.data(), public_key.size(), digest.data());
    digest[0] &= 0x7F;
    BignumPtr serial(BN_bin2bn(digest.data(), 20, nullptr));
    IntegerPtr serial_integer(serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr);
    if (!serial_integer || X509_set_serialNumber(cert.get(), serial_integer.get()) != 1)
        return std::unexpected(crypto_failure());

    // The same name is set as subject and issuer, which is what marks the certificate as
    // self-issued.
    NamePtr name(X509_NAME_new());
    if (!name ||
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                   static_cast<int>(kCommonName.size()), -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1)
        return std::unexpected(crypto_failure());

    // The validity dates are constants, so the result does not depend on the computer's clock
    // being right, and nothing here has to renew the certificate.
    TimePtr not_before(ASN1_TIME_new());
    TimePtr not_after(ASN1_TIME_new());
    if (!not_before || !not_after ||
        ASN1_TIME_set_string_X509(not_before.get(), "19750101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(not_after.get(), "40960101000000Z") != 1 ||
        X509_set1_notBefore(cert.get(), not_before.get()) != 1 ||
        X509_set1_notAfter(cert.get(), not_after.get()) != 1)
        return std::unexpected(crypto_failure());

    // Signing comes last because the signature covers the fields set before it; a field changed
    // afterwards would invalidate it. X509_sign returns the signature's size on success, so the
    // test is for zero or less rather than for 1.
    if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt_names.get(), 0,
                          X509V3_ADD_DEFAULT) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return std::unexpected(crypto_failure());

    GeneratedCertificate out;
    // The first call only measures. The second writes into the resized buffer and advances `p`,
    // which is why `p` is a separate pointer.
    const int size = i2d_X509(cert.get(), nullptr);
    if (size <= 0)
        return std::unexpected(crypto_failure());
    out.certificate_der.resize(static_cast<std::size_t>(size));
    unsigned char* p = out.certificate_der.data();
    i2d_X509(cert.get(), &p);
    out.pkcs8_der = pkcs8_p256(scalar, public_key);
    // Wipes the local scalar. The copy inside pkcs8_der is left to the caller, and load_tls_config
    // wipes it once the PEM text is made.
    OPENSSL_cleanse(scalar.data(), scalar.size());
    return out;
}

std::string pem_encode(std::string_view label, const std::vector<unsigned char>& der) {
    const std::string encoded = base::crypto::base64_encode(der);
    std::string out = fmt::format("-----BEGIN {}-----\r\n", label);
    // append stops at the end of the text, so the last line may be short. The 138-byte key encodes
    // to 184 characters, giving lines of 64, 64 and 56.
    for (std::size_t at = 0; at < encoded.size(); at += 64) {
        out.append(encoded, at, 64);
        out += "\r\n";
    }
    out += fmt::format("-----END {}-----\r\n", label);
    return out;
}

// Scans for BEGIN markers and ignores text outside blocks. A marker without its closing part ends
// the scan, and the blocks found so far are still returned.
std::vector<PemBlock> pem_blocks(std::string_view text) {
    std::vector<PemBlock> blocks;
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string_view::npos) {
        const std::size_t label_start = at + kBegin.size();
        const std::size_t label_end = text.find(kDashes, label_start);
        if (label_end == std::string_view::npos)
            break;
        const std::string label(text.substr(label_start, label_end - label_start));
        // The END line must repeat the BEGIN label, so the end marker of a different kind of block
        // does not close this one.
        const std::string end_line = fmt::format("-----END {}-----", label);
        const std::size_t body_start = label_end + kDashes.size();
        const std::size_t body_end = text.find(end_line, body_start);
        if (body_end == std::string_view::npos)
            break;
        // A body that does not decode is left out, and the scan goes on behind its END line.
        if (auto der = unbase64(text.substr(body_start, body_end - body_start)))
            blocks.push_back({label, std::move(*der)});
        at = body_end + end_line.size();
    }
    return blocks;
}

fs::path default_tls_folder() {
    // Only absolute values count. A relative or empty XDG_CONFIG_HOME falls through to HOME, and a
    // relative HOME to a folder under the working directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        return fs::path(xdg) / "kestu";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return fs::path(home) / ".config" / "kestu";
    return ".kestu";
}

// The returned context is complete: it carries the certificate, its chain, the key and the ALPN
// callback. An error returns text and no context, though files written before the error stay on
// disk.
std::expected<std::shared_ptr<TlsContext>, std::string> load_tls_config(const TlsOptions& options) {
    static std::once_flag provider_installed;
    std::call_once(provider_installed, [] {
        KLOG_DEBUG(kTarget, "Using OpenSSL's default cryptography provider");
    });

    const fs::path folder = options.folder.empty() ? default_tls_folder() : options.folder;
    const fs::path cert_path = folder / "cert.pem";
    const fs::path key_path = folder / "key.pem";
    KLOG_DEBUG(kTarget, "Certificate path: {}", cert_path.string());
    KLOG_DEBUG(kTarget, "Key path: {}", key_path.string());

    std::error_code exists_error;
    // The error_code overload does not throw; a path that cannot be checked counts as missing. One
    // missing file replaces both, since a certificate is only usable with the key it was made for.
    if (fs::exists(cert_path, exists_error) && fs::exists(key_path, exists_error)) {
        KLOG_INFO(kTarget, "Using existing TLS certificate from {}", cert_path.string());
    } else {
        KLOG_INFO(kTarget, "No TLS certificate found, generating self-signed certificate...");
        auto generated = generate_self_signed_cert(options.host ? *options.host : system_host_info());
        if (!generated)
            return std::unexpected(generated.error());
        std::error_code error;
        // The mode is set only on a folder created here; one that already exists keeps its
        // permissions.
        if (!fs::exists(folder, error)) {
            fs::create_directories(folder, error);
            if (error)
                return std::unexpected(error.message());
            ::chmod(folder.c_str(), 0700);
        }
        // The key first: a failure leaves either the old pair or a pair that is regenerated.
        const std::string key_pem = pem_encode("PRIVATE KEY", generated->pkcs8_der);
        OPENSSL_cleanse(generated->pkcs8_der.data(), generated->pkcs8_der.size());
        if (auto written = write_file_atomically(key_path, key_pem, 0600); !written)
            return std::unexpected(written.error());
        if (auto written = write_file_atomically(cert_path,
                                            pem_encode("CERTIFICATE", generated->certificate_der),
                                            0644);
            !written)
            return std::unexpected(written.error());
        KLOG_INFO(kTarget, "Saved certificate to {}", cert_path.string());
        KLOG_INFO(kTarget, "Saved private key to {}", key_path.string());
    }

    KLOG_DEBUG(kTarget, "Loading certificate from PEM files...");
    auto cert_text = read_file(cert_path);
    if (!cert_text)
        return std::unexpected(cert_text.error());
    auto key_text = read_file(key_path);
    if (!key_text)
        return std::unexpected(key_text.error());

    // File order matters: the first certificate is the server's own and the later ones are sent as
    // its chain. Blocks with other labels are skipped, but one malformed certificate fails the
    // load.
    std::vector<X509Ptr> chain;
    for (const PemBlock& block : pem_blocks(*cert_text)) {
        if (block.label != "CERTIFICATE")
            continue;
        const unsigned char* p = block.der.data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
        if (!cert)
            return std::unexpected(tls_library_error());
        chain.push_back(std::move(cert));
    }
    std::vector<PemBlock> keys;
    for (PemBlock& block : pem_blocks(*key_text)) {
        if (block.label == "PRIVATE KEY" || block.label == "RSA PRIVATE KEY" ||
            block.label == "EC PRIVATE KEY")
            keys.push_back(std::move(block));
    }
    // The text is wiped before the count is checked, so the early return below leaves no copy in
    // this string.
    OPENSSL_cleanse(key_text->data(), key_text->size());
    // Zero keys and several keys give the same error, because nothing tells which of several would
    // belong to the certificate.
    if (keys.size() != 1)
        return std::unexpected(std::string("private key format not supported"));
    PkeyPtr key(parse_private_key(keys.front()));
    OPENSSL_cleanse(keys.front().der.data(), keys.front().der.size());
    if (!key)
        return std::unexpected(std::string("unknown or invalid key format"));
    if (chain.empty())
        return std::unexpected(std::string("no certificate found in cert.pem"));

    auto context = std::make_shared<TlsContext>(TlsContext::tls_server);
    SSL_CTX* ctx = context->native_handle();
    // With server preference on, the order of the TLS 1.2 suites below decides the choice, not the
    // client's order.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_NO_COMPRESSION);
    // OpenSSL keeps TLS 1.3 suites apart from the older ones, so both lists must be set. The
    // generated key uses the ECDSA entries; the RSA ones serve a stored RSA key.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(
            ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
        SSL_CTX_set_cipher_list(
            ctx,
            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
        return std::unexpected(tls_library_error());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // OpenSSL takes its own reference here and in the add1 call below, so `chain` can release its
    // certificates when this function returns.
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1)
        return std::unexpected(tls_library_error());
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1)
            return std::unexpected(tls_library_error());
    }
    // The check compares the key with the certificate set above, so two files that do not belong
    // together fail at load time rather than in a client's handshake.
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return std::unexpected(tls_library_error());
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    KLOG_DEBUG(kTarget, "TLS configuration loaded successfully");
    return context;
}

}  // namespace kestu::remote
