// The certificate and key files: the new certificate's content, the files' PEM form and modes,
// reuse and regeneration, the key-format errors, and a chain with an RSA key placed by the user.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "harness.hpp"
#include "remote/transport/tls.hpp"

namespace kestu::remote {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parse_cert(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// "DNS:name" / "IP:address" for every subjectAltName entry, in order.
std::vector<std::string> alt_names(X509* cert) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                                   ASN1_STRING_get0_data(name->d.dNSName)),
                                               ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            const int length = ASN1_STRING_length(name->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(length == 4 ? AF_INET : AF_INET6,
                        ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
            out.push_back(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// The PEM form the files are written in: CR LF after every line, the last one included, and
// base64 lines of 64 characters with only the last one shorter.
void expect_pem_form(const std::string& text, std::string_view label) {
    ASSERT_TRUE(text.ends_with("\r\n")) << label;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), fmt::format("-----BEGIN {}-----", label));
    EXPECT_EQ(lines.back(), fmt::format("-----END {}-----", label));
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos);
        if (i + 2 < lines.size())
            EXPECT_EQ(lines[i].size(), 64u) << label << " line " << i;
        else
            EXPECT_LE(lines[i].size(), 64u) << label;
    }
}

TlsOptions options_for(const fs::path& folder, HostInfo host = {}) {
    TlsOptions options;
    options.folder = folder;
    options.host = std::move(host);
    return options;
}

TEST(CertificateNames, HostNameAddressesAndLoopbackInTheirOrder) {
    struct Case {
        HostInfo host;
        std::vector<std::string> names;
    } cases[] = {
        {{"PC1", {"192.168.1.20", "fe80::1"}},
         {"localhost", "PC1", "PC1.local", "127.0.0.1", "::1", "192.168.1.20", "fe80::1"}},
        // The adapters' own loopback entries are not listed twice; a repeated address is.
        {{std::nullopt, {"127.0.0.1", "10.0.0.2", "::1", "127.0.1.1", "10.0.0.2"}},
         {"localhost", "127.0.0.1", "::1", "10.0.0.2", "10.0.0.2"}},
        {{std::nullopt, {}}, {"localhost", "127.0.0.1", "::1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(certificate_names(c.host), c.names);
}

TEST(SelfSignedCertificate, ContentOfANewCertificate) {
    auto made = generate_self_signed_cert({"PC1", {"192.168.1.20", "fe80::1"}});
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->pkcs8_der.size(), 138u);
    auto cert = parse_cert(made->certificate_der);
    ASSERT_TRUE(cert);

    EXPECT_EQ(X509_get_version(cert.get()), 2);
    EXPECT_EQ(alt_names(cert.get()),
              (std::vector<std::string>{"DNS:localhost", "DNS:PC1", "DNS:PC1.local",
                                        "IP:127.0.0.1", "IP:::1", "IP:192.168.1.20",
                                        "IP:fe80::1"}));
    EXPECT_EQ(X509_get_ext_count(cert.get()), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())),
              0);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_before))),
              "750101000000Z");
    EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_after))),
              "40960101000000Z");

    // The key file's public key is the certificate's, and the serial comes from it.
    const std::vector<unsigned char> public_key(made->pkcs8_der.begin() + 73,
                                                made->pkcs8_der.end());
    unsigned char cert_key[65];
    std::size_t cert_key_size = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(X509_get0_pubkey(cert.get()), "pub", cert_key,
                                              sizeof cert_key, &cert_key_size),
              1);
    EXPECT_EQ(std::vector<unsigned char>(cert_key, cert_key + cert_key_size), public_key);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(public_key.data(), public_key.size(), digest);
    digest[0] &= 0x7F;
    BIGNUM* expected = BN_bin2bn(digest, 20, nullptr);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    EXPECT_EQ(BN_cmp(expected, serial), 0);
    BN_free(expected);
    BN_free(serial);

    // Another generation: another key, so another serial.
    auto again = generate_self_signed_cert({"PC1", {}});
    ASSERT_TRUE(again);
    auto other = parse_cert(again->certificate_der);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()),
                               X509_get0_serialNumber(other.get())),
              0);
}

TEST(TlsFiles, AFreshFolderGetsBothFilesInPemFormAndPrivateModes) {
    TempFolder dir;
    const fs::path folder = dir.path() / "config" / "kestu";
    log::testing::Capture capture("kestu_remote=debug");
    auto context = load_tls_config(options_for(folder, {"PC1", {}}));
    ASSERT_TRUE(context) << context.error();

    const fs::path cert_path = folder / "cert.pem";
    const fs::path key_path = folder / "key.pem";
    EXPECT_TRUE(capture.contains("No TLS certificate found, generating self-signed certificate..."));
    EXPECT_TRUE(capture.contains(fmt::format("Saved certificate to {}", cert_path.string())));
    EXPECT_TRUE(capture.contains(fmt::format("Saved private key to {}", key_path.string())));
    EXPECT_TRUE(capture.contains("TLS configuration loaded successfully"));

    const std::string cert_text = read_text(cert_path);
    const std::string key_text = read_text(key_path);
    expect_pem_form(cert_text, "CERTIFICATE");
    expect_pem_form(key_text, "PRIVATE KEY");
    const auto key_blocks = pem_blocks(key_text);
    ASSERT_EQ(key_blocks.size(), 1u);
    EXPECT_EQ(key_blocks[0].der.size(), 138u);

    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(key_path), 0600u);
    // Nothing but the two files: the temporary files were renamed into place.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

    // The configuration serves the certificate of the file.
    const auto cert_blocks = pem_blocks(cert_text);
    ASSERT_EQ(cert_blocks.size(), 1u);
    X509* served = SSL_CTX_get0_certificate((*context)->native_handle());
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(X509_cmp(served, parse_cert(cert_blocks[0].der).get()), 0);
}

TEST(TlsFiles, ASecondLoadReusesThePairAndAMissingFileRenewsBoth) {
    TempFolder dir;
    ASSERT_TRUE(load_tls_config(options_for(dir.path())));
    const std::string cert_text = read_text(dir.path() / "cert.pem");
    const std::string key_text = read_text(dir.path() / "key.pem");

    {
        log::testing::Capture capture("kestu_remote=info");
        ASSERT_TRUE(load_tls_config(options_for(dir.path())));
        EXPECT_TRUE(capture.contains(fmt::format("Using existing TLS certificate from {}",
                                                 (dir.path() / "cert.pem").string())));
        EXPECT_FALSE(capture.contains("Generating self-signed certificate"));
        EXPECT_EQ(read_text(dir.path() / "cert.pem"), cert_text);
        EXPECT_EQ(read_text(dir.path() / "key.pem"), key_text);
    }

    // Either file gone: a new pair replaces both, and the two belong together (the load checks
    // the key against the certificate).
    for (const char* missing : {"key.pem", "cert.pem"}) {
        const std::string old_cert = read_text(dir.path() / "cert.pem");
        const std::string old_key = read_text(dir.path() / "key.pem");
        fs::remove(dir.path() / missing);
        log::testing::Capture capture("kestu_remote=info");
        auto context = load_tls_config(options_for(dir.path()));
        ASSERT_TRUE(context) << missing << ": " << context.error();
        EXPECT_TRUE(capture.contains("No TLS certificate found")) << missing;
        EXPECT_NE(read_text(dir.path() / "cert.pem"), old_cert) << missing;
        EXPECT_NE(read_text(dir.path() / "key.pem"), old_key) << missing;
        EXPECT_EQ(mode_of(dir.path() / "key.pem"), 0600u);
    }
}

// A process that ends while a file is being written (a tool that exits while its server makes
// its first certificate, a kill) leaves the old file or none, and no temporary file beside it.
TEST(TlsFilesDeathTest, AWriterThatEndsMidwayLeavesNoStrayFile) {
    // Forked, not run again: the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempFolder dir;
    const fs::path path = dir.path() / "cert.pem";
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            found.push_back(entry.path().filename().string());
        return found;
    };
    EXPECT_EXIT((void)write_file_atomically(path, "new", 0644, [] { std::_Exit(3); }),
                ::testing::ExitedWithCode(3), "");
    EXPECT_TRUE(names().empty());

    ASSERT_TRUE(write_file_atomically(path, "old", 0644));
    EXPECT_EXIT((void)write_file_atomically(path, "new", 0644, [] { std::_Exit(3); }),
                ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(names(), std::vector<std::string>{"cert.pem"});
    EXPECT_EQ(read_text(path), "old");

    ASSERT_TRUE(write_file_atomically(path, "new", 0600));
    EXPECT_EQ(names(), std::vector<std::string>{"cert.pem"});
    EXPECT_EQ(read_text(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(TlsFiles, ANameOutsideAsciiFailsAndWritesNothing) {
    TempFolder dir;
    const fs::path folder = dir.path() / "kestu";
    auto context = load_tls_config(options_for(folder, {"Pé", {}}));
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), "Invalid IA5String: 'Pé'");
    EXPECT_FALSE(fs::exists(folder));
}

TEST(TlsFiles, KeyFileErrorsAndTheFormsThatAreRead) {
    TempFolder source;
    ASSERT_TRUE(load_tls_config(options_for(source.path())));
    const std::string key_text = read_text(source.path() / "key.pem");
    const std::string cert_text = read_text(source.path() / "cert.pem");
    std::string lf_key;
    for (const char c : key_text)
        if (c != '\r')
            lf_key += c;
    std::vector<unsigned char> junk(138, 0x5A);
    TempFolder other;
    ASSERT_TRUE(load_tls_config(options_for(other.path())));
    const std::string other_key = read_text(other.path() / "key.pem");

    struct Case {
        const char* name;
        std::string key;
        std::optional<std::string> error;  // none: loads
    } cases[] = {
        {"two keys", key_text + key_text, "private key format not supported"},
        {"no key block", cert_text, "private key format not supported"},
        {"empty", "", "private key format not supported"},
        {"not a key", pem_encode("PRIVATE KEY", junk), "unknown or invalid key format"},
        {"EC bytes labelled RSA", "-----BEGIN RSA PRIVATE KEY-----\r\n" +
                                      key_text.substr(key_text.find('\n') + 1,
                                                      key_text.find("-----END") -
                                                          key_text.find('\n') - 1) +
                                      "-----END RSA PRIVATE KEY-----\r\n",
         "unknown or invalid key format"},
        {"LF line ends", lf_key, std::nullopt},
        {"other labels beside the key", pem_encode("EC PARAMETERS", {0x06, 0x01, 0x00}) + key_text,
         std::nullopt},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        write_text(dir.path() / "cert.pem", cert_text);
        write_text(dir.path() / "key.pem", c.key);
        auto context = load_tls_config(options_for(dir.path()));
        if (c.error) {
            ASSERT_FALSE(context) << c.name;
            EXPECT_EQ(context.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(context) << c.name << ": " << context.error();
        }
        // The files are never rewritten once both exist.
        EXPECT_EQ(read_text(dir.path() / "key.pem"), c.key) << c.name;
    }

    // A key of another pair: the TLS library's own refusal.
    TempFolder mismatched;
    write_text(mismatched.path() / "cert.pem", cert_text);
    write_text(mismatched.path() / "key.pem", other_key);
    auto refused = load_tls_config(options_for(mismatched.path()));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("key values mismatch"), std::string::npos) << refused.error();
}

TEST(TlsFolder, ConfigHomeThenHomeThenTheWorkingFolder) {
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* old_home = std::getenv("HOME");
    const std::optional<std::string> xdg = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
    const std::optional<std::string> home = old_home ? std::optional<std::string>(old_home) : std::nullopt;

    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(default_tls_folder(), fs::path("/cfg/kestu"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(default_tls_folder(), fs::path("/home/u/.config/kestu"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(default_tls_folder(), fs::path(".kestu"));

    xdg ? ::setenv("XDG_CONFIG_HOME", xdg->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
}

// ---- A chain and an RSA key placed by the user ----

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

X509Ptr make_cert(const char* common_name, EVP_PKEY* subject_key, const char* issuer_name,
                  EVP_PKEY* issuer_key, long serial) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    auto set_name = [](X509_NAME* name, const char* text) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(text), -1, -1, 0);
    };
    set_name(X509_get_subject_name(cert.get()), common_name);
    set_name(X509_get_issuer_name(cert.get()), issuer_name);
    X509_set_pubkey(cert.get(), subject_key);
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
}

std::vector<unsigned char> der_of(X509* cert) {
    std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

std::string peer_name(X509* cert) {
    char text[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    return text;
}

TEST(TlsFiles, AChainWithAnRsaKeyIsServedInFileOrder) {
    PkeyPtr authority_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    PkeyPtr server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    ASSERT_TRUE(authority_key && server_key);
    auto authority = make_cert("Test Authority", authority_key.get(), "Test Authority",
                               authority_key.get(), 1);
    auto leaf = make_cert("kestu.test", server_key.get(), "Test Authority", authority_key.get(), 2);
    // PKCS#1, as "RSA PRIVATE KEY" holds it.
    std::vector<unsigned char> rsa_der(
        static_cast<std::size_t>(i2d_PrivateKey(server_key.get(), nullptr)));
    unsigned char* p = rsa_der.data();
    i2d_PrivateKey(server_key.get(), &p);

    TempFolder dir;
    write_text(dir.path() / "cert.pem", pem_encode("CERTIFICATE", der_of(leaf.get())) +
                                          pem_encode("CERTIFICATE", der_of(authority.get())));
    write_text(dir.path() / "key.pem", pem_encode("RSA PRIVATE KEY", rsa_der));

    ServerOptions options;
    options.tls.folder = dir.path();
    testing::ServerRig rig(std::move(options));
    ASSERT_NE(rig.port, 0);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        testing::Client client(rig.port, version);
        ASSERT_FALSE(client.handshake()) << version;
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.ssl());
        ASSERT_NE(chain, nullptr);
        ASSERT_EQ(sk_X509_num(chain), 2);
        EXPECT_EQ(peer_name(sk_X509_value(chain, 0)), "/CN=kestu.test");
        EXPECT_EQ(peer_name(sk_X509_value(chain, 1)), "/CN=Test Authority");
        EXPECT_EQ(client.get("/").status, 200u);
    }
}

}  // namespace
}  // namespace kestu::remote
