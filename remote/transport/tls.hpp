#pragma once

// The server's certificate and key: the self-signed ECDSA P-256 certificate made when none is
// stored, the two PEM files that keep it, and the TLS server configuration built from them.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Named here only in declarations: the users of the context include Asio's SSL header.
namespace boost::asio::ssl {
class context;
}

namespace kestu::remote {

// The computer's names and addresses as the certificate lists them.
struct HostInfo {
    std::optional<std::string> host_name;  // none when it cannot be read
    std::vector<std::string> addresses;    // every adapter's addresses in the system's order
};

// gethostname (up to the first "."), getifaddrs (IPv4 and IPv6, RFC 5952 text, no zone).
HostInfo system_host_info();

// "localhost", the host name, "{host}.local", "127.0.0.1", "::1", then every other address.
std::vector<std::string> certificate_names(const HostInfo& host);

struct GeneratedCertificate {
    std::vector<unsigned char> certificate_der;
    std::vector<unsigned char> pkcs8_der;  // 138 bytes
};

// Errors: "Invalid IA5String: '{}'" for a name outside ASCII; a cryptography failure otherwise.
std::expected<GeneratedCertificate, std::string> generate_self_signed_cert(const HostInfo& host);

// RFC 7468 text: 64-character base64 lines, every line ending in CR LF.
std::string pem_encode(std::string_view label, const std::vector<unsigned char>& der);

struct PemBlock {
    std::string label;
    std::vector<unsigned char> der;
};
// Every block of the text, in order; any line endings.
std::vector<PemBlock> pem_blocks(std::string_view text);

// $XDG_CONFIG_HOME/kestu, else ~/.config/kestu, else ".kestu".
std::filesystem::path default_tls_folder();

using TlsContext = boost::asio::ssl::context;

struct TlsOptions {
    std::filesystem::path folder;  // empty: default_tls_folder()
    // Where the names of a new certificate come from; none: system_host_info().
    std::optional<HostInfo> host;
};

// Writes `content` to `path` so that a reader finds the old file or the whole new one and a
// process that ends midway leaves no stray file: the content is written to an unnamed file in
// the same folder, synced, and only then named and renamed over `path` (a named temporary file
// where the file system has no unnamed ones). `written` runs once the content is complete and
// synced, before it has its name (tests end the process there).
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content, mode_t mode,
                                                       const std::function<void()>& written = {});

// Creates cert.pem and key.pem when either is missing (key first, each written as
// write_file_atomically does; folder 0700, key 0600), then builds the server configuration from
// them: TLS 1.2 and 1.3, the fixed suites and groups, no client certificate, ALPN "h2" then "http/1.1".
std::expected<std::shared_ptr<TlsContext>, std::string> load_tls_config(const TlsOptions& options);

// The protocols offered in ALPN, in order of preference.
const std::vector<std::string>& alpn_protocols();

}  // namespace kestu::remote
