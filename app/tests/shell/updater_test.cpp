// The self-updater against a loopback HTTPS server with a certificate and minisign keys made by
// the test: a good package is installed with the old program kept, and every refusal leaves the
// installed program byte-identical.

#include "app/shell/updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/fake_web_service.hpp"
#include "base/testing/https_server.hpp"
#include "base/testing/temp_folder.hpp"
#include "file_contents.hpp"

namespace kestu::app::shell {
namespace {

namespace fs = std::filesystem;
using app::testing::read_file;
using kestu::testing::TestHttpsServer;
using ::testing::HasSubstr;

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a following minisign run reads it. An existing file is truncated and keeps its mode.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string base64(std::string_view bytes) {
    // The macro's length counts the terminating NUL that sodium_bin2base64 writes. The 42-byte key
    // blob below needs 57 characters here and leaves 56 after the resize.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Returns the raw status of std::system, which is 0 when the command exits with 0. Standard input
// is /dev/null, so a tool that asks a question gets end of file instead of blocking the test.
int run(const std::string& command) {
    return std::system((command + " </dev/null >/dev/null 2>&1").c_str());
}

// Directory iteration has no defined order, so the names are sorted for ElementsAre. Whatever lies
// in the folder is listed, so a leftover partial file would fail the comparisons.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// A minisign key pair without a password.
struct KeyPair {
    fs::path secret;
    std::string pubkey;  // the configured form: base64 of the public-key file
};

// The certificate and both key pairs are made once and shared by the suite, while the installed
// program, the package and the server are new for each test. A test normally goes through
// release(), publish() and then update() or the updater's separate steps.
class UpdaterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys_ = new base::testing::TempFolder("kestu-update-keys");
        ASSERT_TRUE(kestu::testing::make_test_certificate(keys_->path()));
        for (const char* name : {"maker", "other"}) {
            const fs::path base = keys_->path() / name;
            // -W makes a key without a password, which sign() depends on because run() offers no
            // input to answer a prompt.
            ASSERT_EQ(run(fmt::format("minisign -G -W -p {0}.pub -s {0}.key", base.string())), 0);
            // The whole .pub file, with its untrusted comment line, is encoded once more.
            // MinisignKeyTest shows that the key line alone is refused as a configured key.
            const std::string file = read_file(base.string() + ".pub");
            (std::string_view(name) == "maker" ? maker_ : other_) =
                new KeyPair{base.string() + ".key", base64(file)};
        }
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete maker_;
        delete other_;
    }

    void SetUp() override {
        program_ = install_dir_ / "kestu";
        write_file(program_, kOldProgram);
        // The successful install is later expected to give the new program this same mode.
        fs::permissions(program_, fs::perms(0755));
        server_ = std::make_unique<TestHttpsServer>(keys_->path() / "cert.pem",
                                                    keys_->path() / "key.pem");
        // Binary content with a pattern that repeats every 256 bytes: it starts 1, 8, 15, and
        // index 73 gives 512, which is stored as a NUL. Code that treated the package as text
        // would cut it there.
        package_ = std::string(3000, '\0');
        for (std::size_t i = 0; i < package_.size(); ++i)
            package_[i] = static_cast<char>(i * 7 + 1);
    }
    void TearDown() override {
        server_.reset();
        // A test may have left the folder read-only; the folder's removal needs it writable.
        std::error_code ec;
        // This runs before the members are destroyed, so install_folder_ still exists. The
        // error_code overload keeps a failure from throwing out of the teardown.
        fs::permissions(install_dir_, fs::perms(0755), ec);
    }

    // An empty endpoint stands for this test's server and a null key for maker_. The running
    // version is 0.12.0, so the default release, 0.13.0, counts as newer.
    Updater updater(std::string endpoint = {}, const KeyPair* key = nullptr) {
        UpdaterOptions options;
        options.settings = {endpoint.empty() ? server_->url("/update.json") : endpoint,
                            (key != nullptr ? key : maker_)->pubkey, "basicUi"};
        options.current_version = "0.12.0";
        options.executable = program_;
        // The server presents this same certificate, so the updater can verify the connection
        // without the system's certificate store.
        options.ca_file = keys_->path() / "cert.pem";
        options.manifest_timeout = std::chrono::seconds(10);
        return Updater(std::move(options));
    }

    // The minisign signature file of `bytes` with `comment` as its trusted comment; `legacy`
    // signs the bytes themselves instead of their BLAKE2b-512 hash.
    std::string sign(std::string_view bytes, const KeyPair& key, bool legacy = false,
                     std::string_view comment = "kestu 0.13.0") {
        // The counter gives each signature within a test its own file. It restarts with each test
        // while the key folder is shared, so a later test writes package-1 again; the signature is
        // read back at once, so that does no harm.
        const fs::path file = keys_->path() / fmt::format("package-{}", ++signed_);
        write_file(file, bytes);
        // The comment goes into a single-quoted shell argument, so it must not contain a single
        // quote.
        EXPECT_EQ(run(fmt::format("minisign -S {} -s {} -m {} -t '{}'", legacy ? "-l" : "",
                                  key.secret.string(), file.string(), comment)),
                  0);
        return read_file(file.string() + ".minisig");
    }

    // Publishes `package` under /kestu with a manifest describing it; `edit` may change the
    // manifest and the package's answer first.
    struct Release {
        // These fields start out consistent. A test may change one of them, so that the manifest,
        // the signature and the served bytes disagree in exactly one respect.
        std::string version = "0.13.0";
        std::string signature;
        std::uint64_t size = 0;
        std::string url;
        TestHttpsServer::Response answer;
    };
    Release release(std::string package) {
        Release r;
        r.signature = sign(package, *maker_);
        r.size = package.size();
        r.url = server_->url("/kestu");
        // The move comes after signing and measuring, which both need the bytes.
        r.answer.body = std::move(package);
        return r;
    }
    // The size and signature come from the release, not from the body that is served, so an edit
    // to either side reaches the updater as a mismatch. Any change to the release must be made
    // before this call.
    void publish(const Release& r) {
        server_->serve("/kestu", r.answer);
        const json::OrderedJson manifest = {{"version", r.version},
                                            {"notes", "Faster scans"},
                                            {"pub_date", "2026-12-01T10:00:00Z"},
                                            {"url", r.url},
                                            {"signature", r.signature},
                                            {"size", r.size}};
        server_->serve("/update.json", {200, json::to_text(manifest)});
    }

    // check, download and install in one; the progress messages are collected.
    std::expected<void, std::string> update(const Updater& u) {
        // The result has two layers: an error means the check failed, and an empty optional means
        // there is nothing to offer.
        auto found = u.check();
        if (!found)
            return std::unexpected(found.error());
        // Reported as an error so that a refusal test cannot pass by accident: this text matches
        // none of the messages its cases expect.
        if (!*found)
            return std::unexpected(std::string("no update"));
        // Messages are appended and never cleared here, so a test that updates more than once
        // clears progress_ itself.
        auto package = u.download(**found, [this](const UpdateProgress& p) {
            progress_.push_back(p);
        });
        if (!package)
            return std::unexpected(package.error());
        return u.install(*package);
    }

    static constexpr std::string_view kOldProgram = "#!/bin/sh\necho old kestu\n";
    // The shared objects are plain pointers so that they are deleted in TearDownTestSuite and not
    // during static destruction.
    static inline base::testing::TempFolder* keys_ = nullptr;
    static inline KeyPair* maker_ = nullptr;
    static inline KeyPair* other_ = nullptr;
    int signed_ = 0;
    // Must stay declared before install_dir_, which is initialised from it.
    base::testing::TempFolder install_folder_{"kestu-install"};
    const fs::path install_dir_ = install_folder_.path();
    fs::path program_;
    std::string package_;
    std::unique_ptr<TestHttpsServer> server_;
    std::vector<UpdateProgress> progress_;
};

TEST_F(UpdaterTest, GoodPackageIsInstalledAndTheOldProgramKept) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "pre-hashed signature");
        // The second round starts with the package installed by the first, so the old program is
        // put back. The backup of the first round is still there, which makes the second install
        // cope with an existing one.
        write_file(program_, kOldProgram);
        progress_.clear();
        Release r = release(package_);
        // release() has already signed the package in the pre-hashed form; this replaces that
        // signature with the form under test.
        r.signature = sign(package_, *maker_, legacy);
        publish(r);
        const Updater u = updater();

        auto found = u.check();
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(*found);
        // The description uses other names than the manifest: notes becomes body and pub_date
        // becomes date.
        EXPECT_EQ(json::to_text(update_description(**found)),
                  R"({"version":"0.13.0","body":"Faster scans","date":"2026-12-01T10:00:00Z"})");

        auto installed = update(u);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(read_file(program_), package_);
        EXPECT_EQ(read_file(backup_path(program_)), kOldProgram);
        EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
        // The exact listing also shows that no temporary file is left beside the program.
        EXPECT_THAT(folder_names(install_dir_),
                    ::testing::ElementsAre("kestu", "kestu.previous"));

        // Started with the announced total, then chunks adding up to the package.
        ASSERT_GE(progress_.size(), 2u);
        EXPECT_EQ(progress_.front(),
                  (UpdateProgress{UpdateProgress::Kind::Started, package_.size()}));
        std::uint64_t received = 0;
        // All messages after the first must be Progress, so download() itself reports no Finished.
        // A missing length counts as 0 and would leave the sum short of 3000.
        for (std::size_t i = 1; i < progress_.size(); ++i) {
            EXPECT_EQ(progress_[i].kind, UpdateProgress::Kind::Progress);
            received += progress_[i].length.value_or(0);
        }
        EXPECT_EQ(received, package_.size());
    }
    // This test process is not the installed program: the backup stays.
    forget_backup_once_started(program_);
    EXPECT_TRUE(fs::exists(backup_path(program_)));
}

TEST_F(UpdaterTest, RefusalsLeaveTheProgramUntouched) {
    kestu::testing::FakeWebService plain;
    // Serves the genuine package, so a followed redirect would pass the size and signature checks
    // and the update would succeed. The case can only be refused because of the redirect itself.
    plain.route("/kestu", {200, package_, {}});

    struct Case {
        std::string name;
        // Runs after the release has been signed, so a case that changes the body leaves the
        // signature stale, and a case about the signature has to sign again.
        std::function<void(Release&)> edit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"redirect to plain HTTP",
         [&](Release& r) {
             r.answer = {302, "", true, std::nullopt, false,
                         {{"Location", plain.url("/kestu")}}};
         },
         "downloading the update"},
        {"package larger than the manifest's size",
         [](Release& r) { r.size -= 1; }, "larger than the manifest's size of 2999 bytes"},
        {"larger, without a length",
         [](Release& r) {
             // The body has 3000 bytes and the manifest now says 2999. With no length announced,
             // the excess shows only while the bytes arrive.
             r.size -= 1;
             r.answer.announce_length = false;
         },
         "larger than the manifest's size"},
        {"truncated download",
         [](Release& r) { r.answer.send_only = 1000; }, "downloading the update"},
        {"truncated, without a length",
         [](Release& r) {
             // Without an announced length, the end after 1000 bytes is no transport error; the
             // manifest's 3000 reveals the loss.
             r.answer.send_only = 1000;
             r.answer.announce_length = false;
         },
         "ended after 1000 of 3000 bytes"},
        {"signed with another key",
         [&](Release& r) { r.signature = sign(r.answer.body, *other_); }, "not with the update key"},
        {"edited trusted comment",
         [](Release& r) {
             // Finds the default comment of sign(). The replacement has the same 12 characters, so
             // the file keeps its layout and the package's own signature still matches; what fails
             // is the signature over the comment.
             const std::size_t at = r.signature.find("kestu 0.13.0");
             r.signature.replace(at, 12, "kestu 9.99.0");
         },
         "trusted comment was changed"},
        // Whoever controls the update host can offer an older build, genuinely signed, under a
        // newer manifest version: the signed comment names the version it was signed for.
        {"older signed build announced as newer",
         [&](Release& r) {
             r.signature = sign(r.answer.body, *maker_, false, "kestu 0.11.0 file:kestu-0.11.0");
         },
         "its signature is for version 0.11.0, the manifest offers 0.13.0"},
        {"no version in the trusted comment",
         [&](Release& r) { r.signature = sign(r.answer.body, *maker_, false, "timestamp:1"); },
         "trusted comment names no version"},
        {"package edited after signing",
         [](Release& r) { r.answer.body[1500] ^= 1; }, "does not match its signature"},
        {"signature missing its lines", [](Release& r) { r.signature = "RWQ"; },
         "not a minisign signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh, valid release, so an edit does not carry over to the
        // next.
        Release r = release(package_);
        c.edit(r);
        publish(r);
        auto installed = update(updater());
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error(), HasSubstr(c.error));
        EXPECT_EQ(read_file(program_), kOldProgram);
        // Neither a backup nor a partial download may remain, since a refusal comes before
        // anything is put in place.
        EXPECT_THAT(folder_names(install_dir_), ::testing::ElementsAre("kestu"));
    }
    // The redirect's target was never contacted, not even for a request whose answer was then
    // thrown away.
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
    const Updater u = updater();
    const Release base = release(package_);
    // The last two are not newer either: a pre-release ranks below its release, and build metadata
    // does not count in the order, so 0.12.0+build.5 equals 0.12.0.
    for (const char* version : {"0.12.0", "0.11.9", "0.12.0-rc.1", "0.12.0+build.5"}) {
        SCOPED_TRACE(version);
        Release r = base;
        r.version = version;
        publish(r);
        auto found = u.check();
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(*found);
        // Asked for directly, it is refused as well.
        UpdateManifest manifest{version, "", "", r.url, r.signature, r.size};
        auto package = u.download(manifest, nullptr);
        ASSERT_FALSE(package);
        EXPECT_THAT(package.error(), HasSubstr("is not newer than the running 0.12.0"));
    }
    Release r = base;
    // The manifest may carry a leading v, which is dropped, although parse_semver itself refuses
    // it. As a pre-release of 0.12.1 it is still above 0.12.0, because the patch number is
    // compared first.
    r.version = "v0.12.1-beta";
    publish(r);
    auto found = u.check();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->version, "0.12.1-beta");

    // A missing manifest means no update, while a manifest that arrives but cannot be used is an
    // error, as the loop below expects.
    server_->serve("/update.json", {404, "none"});
    EXPECT_FALSE(*u.check());
    for (const char* text : {"{\"version\":\"0.13.0\"}", "[1]", "{\"version\":\"0.13\",\"url\":\"x\","
                             "\"signature\":\"s\",\"size\":1}"}) {
        server_->serve("/update.json", {200, text});
        auto bad = u.check();
        ASSERT_FALSE(bad) << text;
        EXPECT_THAT(bad.error(), HasSubstr("update manifest"));
    }
    EXPECT_EQ(read_file(program_), kOldProgram);
}

TEST_F(UpdaterTest, WithoutAConfiguredEndpointNothingIsFetched) {
    // A newer release is on offer, so the empty results below come from the settings and not from
    // a lack of updates.
    publish(release(package_));
    for (const std::string endpoint :
         {"https://updates.kestu.invalid/update.json", "https://invalid/update.json"}) {
        EXPECT_FALSE(updater(endpoint).checks()) << endpoint;
        auto found = updater(endpoint).check();
        ASSERT_TRUE(found);
        EXPECT_FALSE(*found);
    }
    UpdaterOptions keyless;
    keyless.settings = {server_->url("/update.json"), "", "basicUi"};
    keyless.current_version = "0.12.0";
    EXPECT_FALSE(Updater(keyless).checks());
    auto found = Updater(keyless).check();
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    // The counterpart to the cases above: with the loopback endpoint and the default key, the same
    // options do lead to checks.
    EXPECT_TRUE(updater(server_->url("/update.json")).checks());
    EXPECT_TRUE(server_->user_agents_.empty());
    // The built-in endpoint is one of the two hosts refused above, so a product with these
    // settings does not fetch anything.
    EXPECT_EQ(product_updater_settings().endpoint, "https://updates.kestu.invalid/update.json");
    EXPECT_EQ(product_updater_settings().install_mode, "basicUi");
}

TEST_F(UpdaterTest, AFolderThatCannotBeWrittenChangesNothing) {
    // Check and download are done while the folder is still writable, so a failure after this
    // point belongs to install().
    publish(release(package_));
    const Updater u = updater();
    auto found = u.check();
    ASSERT_TRUE(found && *found);
    auto package = u.download(**found, nullptr);
    ASSERT_TRUE(package) << package.error();

    // The mounts are made private first so that the change does not spread out of the namespace.
    // The folder is then bound onto itself to become a mount, and a second call makes it
    // read-only, because Linux ignores that flag on the initial bind.
    if (::geteuid() == 0) {
        // Root writes anywhere the permissions say no: make the folder a read-only mount, in a
        // mount namespace of this test process alone.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(install_dir_.c_str(), install_dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, install_dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                    nullptr) != 0)
            GTEST_SKIP() << "cannot make a read-only mount here";
    } else {
        fs::permissions(install_dir_, fs::perms(0555));
    }
    auto installed = u.install(*package);
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), HasSubstr("is not writable"));
    EXPECT_THAT(installed.error(), HasSubstr("package manager"));
    EXPECT_EQ(read_file(program_), kOldProgram);
    EXPECT_THAT(folder_names(install_dir_), ::testing::ElementsAre("kestu"));
    // Uncovers the writable folder again so that it can be removed; without root, TearDown
    // restores the mode instead.
    if (::geteuid() == 0)
        ::umount(install_dir_.c_str());
}

TEST(UpdateProgressTest, PayloadsAsThePageReadsThem) {
    using Kind = UpdateProgress::Kind;
    EXPECT_EQ(progress_payload({Kind::Started, 1000}),
              R"({"event":"Started","data":{"contentLength":1000}})");
    // An unknown total leaves contentLength out rather than sending 0 or null, so the reader must
    // handle its absence.
    EXPECT_EQ(progress_payload({Kind::Started, std::nullopt}), R"({"event":"Started","data":{}})");
    EXPECT_EQ(progress_payload({Kind::Progress, 250}),
              R"({"event":"Progress","data":{"chunkLength":250}})");
    EXPECT_EQ(progress_payload({Kind::Finished, std::nullopt}), R"({"event":"Finished"})");
}

TEST(SemVerTest, PrecedenceAndStrictParsing) {
    // Each is lower than the next.
    const std::vector<std::string> ordered = {
        "0.9.9",         "0.12.0-alpha",      "0.12.0-alpha.1", "0.12.0-alpha.beta",
        "0.12.0-beta",   "0.12.0-beta.2",     "0.12.0-beta.11", "0.12.0-rc.1",
        "0.12.0",        "0.12.1",            "0.13.0",         "1.0.0",
        "18446744073709551615.0.0"};
    // Comparing neighbours covers the rules one by one: alpha is below alpha.1 because it has
    // fewer parts, alpha.1 below alpha.beta because numbers rank under words, and beta.2 below
    // beta.11 because numbers compare by value.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        auto a = parse_semver(ordered[i]);
        auto b = parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
        EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    }
    // Build metadata is ignored in comparison but kept in text().
    EXPECT_EQ(*parse_semver("1.2.3+a"), *parse_semver("1.2.3+b"));
    EXPECT_EQ(parse_semver("1.2.3-rc.1+exp.sha")->text(), "1.2.3-rc.1+exp.sha");
    // The last entry is one above the largest unsigned 64-bit value, which the ordered list
    // accepts, so overflow is refused and does not wrap.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                            "1.2.3+", " 1.2.3", "1.2.3-é", "v1.2.3", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(MinisignKeyTest, ConfiguredKeyForms) {
    // A key file made by hand: "Ed", key id 01..08, 32 bytes of 0xAA.
    std::string blob = "Ed";
    for (int i = 1; i <= 8; ++i)
        blob.push_back(static_cast<char>(i));
    // Completes the 42 bytes of a key: 2 for the algorithm, 8 for the id and 32 for the key.
    blob.append(32, static_cast<char>(0xAA));
    const auto b64 = base64;
    const std::string file =
        "untrusted comment: minisign public key 0807060504030201\n" + b64(blob) + "\n";
    auto key = minisign::parse_public_key(b64(file));
    ASSERT_TRUE(key) << key.error();
    // The id is stored with its lowest byte first and printed as a number, so bytes 01 to 08 read
    // backwards.
    EXPECT_EQ(minisign::key_id_text(key->key_id), "0807060504030201");
    EXPECT_EQ(key->key[31], 0xAA);

    EXPECT_FALSE(minisign::parse_public_key(""));
    EXPECT_FALSE(minisign::parse_public_key("not base64!"));
    EXPECT_FALSE(minisign::parse_public_key(b64(blob)));  // the key line alone is not a file
    std::string other_algorithm = blob;
    other_algorithm[1] = 'X';
    EXPECT_FALSE(minisign::parse_public_key_file("untrusted comment: x\n" + b64(other_algorithm)));
    // Dropping the first byte leaves 41 bytes that no longer start with the algorithm. This
    // function takes the file's text as it is, whereas parse_public_key expects it encoded once
    // more.
    EXPECT_FALSE(minisign::parse_public_key_file("untrusted comment: x\n" + b64(blob.substr(1))));
}

}  // namespace
}  // namespace kestu::app::shell
