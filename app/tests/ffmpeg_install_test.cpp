// The FFmpeg installer against an HTTPS server on loopback that the test runs with its own
// certificate: a package made from the system's FFmpeg libraries installs through every stage
// and then decodes; broken manifests, packages and servers fail with their texts and leave the
// earlier install as it was; a second install while one runs is refused.
#include "app/ffmpeg_install.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/state.hpp"
#include "app/zip_archive.hpp"
#include "base/testing/https_server.hpp"
#include "base/testing/temp_folder.hpp"
#include "base/version.hpp"
#include "decoder/ffmpeg/decoder.hpp"
#include "library/database/records.hpp"
#include "file_contents.hpp"
#include "state_without_engine.hpp"

namespace kestu::app {
namespace {

namespace fs = std::filesystem;
using app::testing::read_file;
using base::testing::TempFolder;
using kestu::testing::TestHttpsServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Fixtures made at run time ----

std::string sha256_hex(std::string_view bytes) {
    // The buffer has room for the longest digest OpenSSL knows; `length` reports how much of it
    // was used, 32 bytes for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits for each byte, with a leading zero where needed (10 becomes `0a`), so the text is
    // always 64 lowercase digits.
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// For a symbolic link, `content` is the path the link points to.
struct ZipEntry {
    std::string name;
    std::string content;
    bool symlink = false;
};

// A ZIP in memory; entries stored uncompressed (the libraries are large, and speed matters).
std::string make_zip(const std::vector<ZipEntry>& entries) {
    auto archive = zip::Writer::create();
    // The function returns a value, so the `ASSERT_` macros cannot be used in it. A failure is
    // recorded with `EXPECT_` and an empty string goes back to the caller.
    EXPECT_TRUE(archive.has_value());
    if (!archive)
        return {};
    for (const ZipEntry& entry : entries) {
        const auto index = archive->add(entry.name, entry.content);
        EXPECT_TRUE(index.has_value()) << entry.name;
        if (!index)
            continue;
        EXPECT_TRUE(archive->set_compression(*index, zip::Compression::store).has_value());
        // Octal 0120000 is the Unix file type for a symbolic link and 0777 its permissions. The
        // mode is all that tells the entry from a regular file.
        if (entry.symlink)
            EXPECT_TRUE(archive->set_unix_mode(*index, 0120777u).has_value());
    }
    auto bytes = archive->finish();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::string());
}

// The system's FFmpeg libraries, under their sonames, in a package with a documentation folder.
const std::string& real_package() {
    // Built on first use and then kept for the whole run, since it reads and packs four large
    // libraries.
    static const std::string package = [] {
        const fs::path lib = "/usr/lib/x86_64-linux-gnu";
        // The name ending in a slash is an entry for the folder itself, which the installer has to
        // cope with beside regular files.
        std::vector<ZipEntry> entries{{"ffmpeg-5.1/", ""},
                                      {"ffmpeg-5.1/doc/README.txt", "FFmpeg 5.1"}};
        for (const char* name :
             {"libavutil.so.57", "libswresample.so.4", "libavcodec.so.59", "libavformat.so.59"})
            entries.push_back({fmt::format("ffmpeg-5.1/bin/{}", name), read_file(lib / name)});
        return make_zip(entries);
    }();
    return package;
}

// A package that unpacks, but whose "libraries" do not load.
std::string fake_package(std::string marker) {
    // The file names are enough for the `bin` folder to be found, so an install gets as far as
    // loading and fails there. `marker` ends up in `VERSION` and shows which package was unpacked.
    return make_zip({{"pkg/bin/libavcodec.so.59", "not a library"},
                     {"pkg/bin/libavutil.so.57", "not a library"},
                     {"pkg/VERSION", std::move(marker)}});
}

// ---- The command under test ----

class FfmpegInstallTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // One certificate serves the whole suite; the server, the state and the data folder are
        // new for each test.
        certs_ = new TempFolder("kestu-certs");
        ASSERT_TRUE(kestu::testing::make_test_certificate(certs_->path()));
    }
    static void TearDownTestSuite() { delete certs_; }

    void SetUp() override {
        server_ = std::make_unique<TestHttpsServer>(certs_->path() / "cert.pem",
                                                    certs_->path() / "key.pem");
        state_ = testing::app_state_without_engine(testing::empty_database());
        managed_.manage(state_);
    }
    // Stops the server first, while the runtime and the state are still there. Left to the
    // destructors, the runtime would go before it.
    void TearDown() override { server_.reset(); }

    // The options every test starts from; a test changes its own copy. The progress callback keeps
    // `this`, so no install may run on past the fixture.
    commands::FfmpegCommandOptions options() {
        commands::FfmpegCommandOptions options;
        options.install.manifest_url = server_->url("/manifest.json");
        // The server's certificate is the test's own, so it has to be named here for the HTTPS
        // connection to be accepted.
        options.install.ca_file = certs_->path() / "cert.pem";
        options.data_dir = data_dir_;
        // No system FFmpeg to fall back on, unless a test names one.
        options.search = decoder::ffmpeg::FfmpegSearchPlaces{};
        options.progress = [this](const InstallProgress& progress) {
            // Progress may be reported from a runtime thread while the test thread reads the list,
            // so both sides take the lock.
            std::lock_guard lock(events_mutex_);
            events_.push_back(progress);
            // Signals once that package bytes have arrived; the first download event, with 0
            // bytes, does not count. The `exchange` lets only one event through, because a second
            // `set_value` on the promise would throw.
            if (progress.stage == InstallStage::Downloading && progress.bytes > 0 &&
                !downloading_.exchange(true))
                download_started_.set_value();
        };
        return options;
    }

    // Serves `package` under a manifest that describes it (unless the manifest is given).
    void publish(const std::string& package, std::optional<std::string> manifest = std::nullopt,
                 TestHttpsServer::Response zip = {}) {
        // Only the body is filled in. The rest of the response, such as a pause or a shortened
        // send, stays as the caller set it.
        zip.body = package;
        server_->serve("/pkg.zip", zip);
        // The default manifest tells the truth about the package: its address, digest and exact
        // size. Doubled braces are literal braces to fmt.
        const std::string text = manifest.value_or(
            fmt::format(R"({{"url":"{}","sha256":"{}","version":"5.1","size":{}}})",
                        server_->url("/pkg.zip"), sha256_hex(package), package.size()));
        server_->serve("/manifest.json", {200, text});
    }

    commands::Answer install(const commands::FfmpegCommandOptions& options) {
        // A new registry for each call, because the options are bound to the commands when they
        // are registered.
        commands::Registry registry;
        commands::register_ffmpeg_commands(registry, options);
        return commands::invoke_and_wait(registry, managed_, runtime_, "ffmpeg_install_auto",
                                         json::Json::object());
    }

    std::optional<std::string> setting(std::string_view key) {
        // A failed read and a key that was never saved both give an empty optional. An empty
        // string means that the key is there with no text.
        auto value = state_->db.lock()->get_setting(key);
        return value ? *value : std::nullopt;
    }

    // Returns a copy made under the lock, so the caller can walk through it freely.
    std::vector<InstallProgress> events() {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    static inline TempFolder* certs_ = nullptr;
    TempFolder data_folder_{"kestu-data"};
    // Initialised from `data_folder_`, so it has to stay below it: members are set up in the order
    // of their declaration.
    const fs::path data_dir_ = data_folder_.path();
    std::unique_ptr<TestHttpsServer> server_;
    std::shared_ptr<AppState> state_;
    ManagedState managed_;
    base::Runtime runtime_{2, 2};
    std::mutex events_mutex_;
    std::vector<InstallProgress> events_;
    std::atomic<bool> downloading_{false};
    std::promise<void> download_started_;
};

TEST_F(FfmpegInstallTest, InstallsThroughEveryStageAndThenDecodesWma) {
    const std::string& package = real_package();
    publish(package);

    const commands::Answer answer = install(options());

    ASSERT_TRUE(answer.ok) << answer.text();
    // The package's own top folder is kept below `ffmpeg`.
    const fs::path bin = data_dir_ / "ffmpeg" / "ffmpeg-5.1" / "bin";
    EXPECT_EQ(answer.value["available"], true);
    EXPECT_EQ(answer.value["auto_installed"], true);
    EXPECT_EQ(answer.value["path"], library::path_text(bin));
    // The manifest said "5.1", so a version that begins with "57." was not copied from there.
    EXPECT_THAT(answer.value["version"].get<std::string>(), StartsWith("57."));
    EXPECT_EQ(setting("ffmpeg_path"), library::path_text(bin));
    EXPECT_EQ(setting("ffmpeg_auto_installed"), "1");
    EXPECT_TRUE(fs::exists(data_dir_ / "ffmpeg" / "ffmpeg-5.1" / "doc" / "README.txt"));
    const std::string user_agent = "User-Agent: kestu-app/" + std::string(base::version());
    // Holds for every request the server recorded, so the manifest and the package are both asked
    // for under the app's name and version.
    EXPECT_THAT(server_->user_agents_, ::testing::Each(HasSubstr(user_agent)));

    // Stages in order: one download event per percent step, ending at the whole package.
    const std::vector<InstallProgress> seen = events();
    const std::uint64_t total = package.size();
    // Six is the least possible: manifest, start of the download, one percent step, verifying,
    // extracting and loading.
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen.front(), (InstallProgress{InstallStage::FetchingManifest, 0, 0, 0}));
    EXPECT_EQ(seen[1], (InstallProgress{InstallStage::Downloading, 0, 0, total}));
    int last_percent = 0;
    std::size_t i = 2;
    // The number of steps depends on how the data arrives, so the loop asks only that each percent
    // is higher than the last. It leaves `i` at the first event after the download.
    for (; i < seen.size() && seen[i].stage == InstallStage::Downloading; ++i) {
        EXPECT_GT(seen[i].percent, last_percent);
        last_percent = seen[i].percent;
    }
    EXPECT_EQ(last_percent, 100);
    // Exactly three events must be left. This also keeps the indexes up to `i + 2` inside the
    // list.
    ASSERT_EQ(seen.size() - i, 3u);
    // Verifying starts again at 0 percent but reports the full byte count, while the two later
    // stages carry no numbers at all.
    EXPECT_EQ(seen[i], (InstallProgress{InstallStage::Verifying, 0, total, total}));
    EXPECT_EQ(seen[i + 1], (InstallProgress{InstallStage::Extracting, 0, 0, 0}));
    EXPECT_EQ(seen[i + 2], (InstallProgress{InstallStage::Loading, 0, 0, 0}));
    EXPECT_EQ(progress_json(seen[i]),
              fmt::format(R"({{"stage":"verifying","percent":0,"bytes":{0},"total":{0}}})", total));

    // The installed set decodes what only FFmpeg can.
    const fs::path wma = data_dir_ / "tone.wma";
    // Makes half a second of a 440 Hz tone with the `ffmpeg` program, which must be installed on
    // the machine. Exit status 0 shows that the file was written.
    ASSERT_EQ(std::system(fmt::format("ffmpeg -v quiet -f lavfi -i sine=frequency=440:duration=0.5 "
                                      "-c:a wmav2 -y {}",
                                      wma.string())
                              .c_str()),
              0);
    // The loader itself must name the new folder. Otherwise the decoding below could be the work
    // of libraries found elsewhere.
    EXPECT_EQ(decoder::ffmpeg::ffmpeg_status().path, bin);
    auto decoder = decoder::ffmpeg::FfmpegDecoder::open(wma.string());
    ASSERT_TRUE(decoder.has_value());
    auto buffer = (*decoder)->next_buffer();
    // The outer layer tells of a decoding error, the inner one whether there is a buffer, so both
    // have to be checked.
    ASSERT_TRUE(buffer.has_value());
    EXPECT_TRUE(buffer->has_value());
}

TEST_F(FfmpegInstallTest, FailuresLeaveTheEarlierInstallAsItWas) {
    publish(real_package());
    // A real install comes first, so that each failure below has something it could damage.
    ASSERT_TRUE(install(options()).ok);
    const fs::path installed = data_dir_ / "ffmpeg" / "ffmpeg-5.1" / "bin" / "libavcodec.so.59";
    const std::string saved_path = setting("ffmpeg_path").value_or("");

    const std::string good = fake_package("second");
    const std::string good_sha = sha256_hex(good);
    // Writes a manifest in which one field can be wrong while the others stay right, so a case
    // fails for the reason it is named after.
    const auto manifest_for = [&](std::string_view url, std::string_view sha, std::size_t size) {
        return fmt::format(R"({{"url":"{}","sha256":"{}","version":"5.1","size":{}}})", url, sha,
                           size);
    };
    // Without a `manifest`, `publish` writes one that fits the package. `zip` changes how the
    // server sends the package, and `adjust`, which may be empty, changes the options of that one
    // install.
    struct Case {
        std::string name;
        std::string package;
        std::optional<std::string> manifest;
        TestHttpsServer::Response zip;
        std::function<void(commands::FfmpegCommandOptions&)> adjust;
        std::string error;  // the whole text, or its beginning when it ends in "*"
    };
    const std::string other_sha = sha256_hex("something else");
    // The first entry alone would make a usable package, so the refusal can only come from the
    // second, which climbs out of the folder.
    const std::string traversal =
        make_zip({{"pkg/bin/libavcodec.so.59", "x"}, {"../evil.txt", "x"}});
    const std::string link = make_zip({{"pkg/bin/libavcodec.so.59", "/etc/passwd", true}});
    // Each row breaks one thing and names the stage that must notice it. "Larger than the manifest
    // says" is off by a single byte, with the right digest. The one-second limit keeps the stalled
    // case short. In the last row the certificate file is a valid one, but it does not vouch for
    // the test's server.
    std::vector<Case> cases{
        {"wrong digest",
         good,
         manifest_for(server_->url("/pkg.zip"), other_sha, good.size()),
         {},
         {},
         fmt::format("sha256 mismatch: expected {}, got {}", other_sha, good_sha)},
        {"truncated download",
         good,
         std::nullopt,
         {.send_only = good.size() / 2},
         {},
         "download stream: *"},
        {"larger than the manifest says",
         good,
         manifest_for(server_->url("/pkg.zip"), good_sha, good.size() - 1),
         {},
         {},
         fmt::format("download stream: package larger than the manifest's size of {} bytes",
                     good.size() - 1)},
        {"larger than the ceiling, no length announced",
         good,
         std::nullopt,
         {.announce_length = false},
         [](auto& options) { options.install.package_ceiling = 100; },
         "download stream: package larger than 100 bytes"},
        {"entry above the install folder",
         traversal,
         std::nullopt,
         {},
         {},
         "zip extraction error: unsafe entry name: ../evil.txt"},
        {"symbolic link entry",
         link,
         std::nullopt,
         {},
         {},
         "zip extraction error: symbolic link entry: pkg/bin/libavcodec.so.59"},
        {"stalled server",
         good,
         std::nullopt,
         {.pause_midway = true},
         [](auto& options) { options.install.low_speed_time = std::chrono::seconds(1); },
         "download stream: Operation too slow*"},
        {"manifest missing",
         good,
         std::nullopt,
         {},
         [&](auto& options) { options.install.manifest_url = server_->url("/gone.json"); },
         fmt::format("manifest http: HTTP status 404 for url ({})", server_->url("/gone.json"))},
        {"manifest member twice",
         good,
         R"({"url":"a","url":"b","sha256":"","version":"","size":1})",
         {},
         {},
         "manifest parse error: duplicate field `url` at line 1 column *"},
        {"package over plain http",
         good,
         manifest_for(fmt::format("http://127.0.0.1:1/pkg.zip"), good_sha, good.size()),
         {},
         {},
         "downloading zip: *"},
        // A build without an address of its own asks no host at all and says where FFmpeg
        // comes from instead.
        {"no download address in this build",
         good,
         std::nullopt,
         {},
         [](auto& options) {
             // `.invalid` is a reserved ending that no name server resolves, so any attempt to
             // connect would show up as a network error instead of the text expected here.
             options.install.manifest_url = "https://downloads.kestu.invalid/manifest.json";
         },
         "This build has no FFmpeg download address. Install the system's "
         "FFmpeg libraries (on Debian: apt install libavcodec59 libavformat59 libavutil57), then "
         "use Auto-Detect existing install"},
        {"certificate not trusted",
         good,
         std::nullopt,
         {},
         [](auto& options) { options.install.ca_file = "/etc/ssl/certs/ca-certificates.crt"; },
         "fetching manifest: SSL certificate problem*"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces both addresses on the server, so nothing from the case before is served again.
        publish(c.package, c.manifest, c.zip);
        // Fresh options each time, so what `adjust` changes does not carry over to the next case.
        auto command_options = options();
        if (c.adjust)
            c.adjust(command_options);
        const commands::Answer answer = install(command_options);
        ASSERT_FALSE(answer.ok);
        const std::string message = answer.value["message"];
        // The star stands for an ending the test does not pin down, such as the wording of the
        // network library. The comparison drops it and checks the beginning only.
        if (c.error.ends_with('*'))
            EXPECT_THAT(message, StartsWith(c.error.substr(0, c.error.size() - 1)));
        else
            EXPECT_EQ(message, c.error);
        EXPECT_TRUE(fs::exists(installed));
        // The setting must survive as well as the files: either one without the other would leave
        // the app without its FFmpeg.
        EXPECT_EQ(setting("ffmpeg_path"), saved_path);
        EXPECT_EQ(setting("ffmpeg_auto_installed"), "1");
        // `../evil.txt`, taken from the `ffmpeg` folder, would land here.
        EXPECT_FALSE(fs::exists(data_dir_ / "evil.txt"));
        // Nothing half-unpacked is left beside the install.
        for (const auto& entry : fs::directory_iterator(data_dir_))
            EXPECT_EQ(entry.path().filename(), "ffmpeg");
    }
}

TEST_F(FfmpegInstallTest, SecondInstallWhileOneRunsIsRefused) {
    // The server stops halfway through the package until `resume` is called, which holds the first
    // install open for as long as the test needs.
    publish(fake_package("first"), std::nullopt, {.pause_midway = true});
    commands::Registry registry;
    commands::register_ffmpeg_commands(registry, options());
    std::promise<commands::Answer> first;
    // The callback refers to the local promise, so the test must not return before the answer has
    // come; the `get` below sees to that.
    commands::Invocation call{"ffmpeg_install_auto", commands::Payload(), false,
                              [&](commands::Answer answer) { first.set_value(std::move(answer)); }};
    ASSERT_TRUE(commands::handle_invoke(registry, managed_, runtime_, std::move(call)));
    // Once package bytes have arrived the first install is certain to be running. Without this
    // wait the second call could get in ahead of it.
    download_started_.get_future().wait();

    const commands::Answer second = commands::invoke_and_wait(
        registry, managed_, runtime_, "ffmpeg_install_auto", json::Json::object());
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.value["message"], "FFmpeg installation already in progress");

    server_->resume();
    // The first goes on to its end: the package unpacks, and its dummy libraries fail to load.
    const commands::Answer answer = first.get_future().get();
    ASSERT_FALSE(answer.ok);
    EXPECT_THAT(answer.value["message"].get<std::string>(), StartsWith("Failed to load avutil"));
    // The unpacked files stay in place although loading failed, and the marker shows that they are
    // the first package's.
    EXPECT_EQ(read_file(data_dir_ / "ffmpeg" / "pkg" / "VERSION"), "first");
    // The folder is saved only after the libraries have loaded, so here the key was never written.
    EXPECT_EQ(setting("ffmpeg_path"), std::nullopt);
}

TEST_F(FfmpegInstallTest, StatusPathAndClearCommands) {
    commands::Registry registry;
    commands::register_ffmpeg_commands(registry, options());
    // Every call goes through the one registry, with an empty object where no arguments are given.
    const auto call = [&](std::string name, json::Json args = json::Json::object()) {
        return commands::invoke_and_wait(registry, managed_, runtime_, std::move(name),
                                         std::move(args));
    };
    // Compared as text, so the order of the keys and the explicit nulls are part of what is
    // checked.
    const std::string empty =
        R"({"available":false,"version":null,"path":null,"error":null,"auto_installed":false})";
    EXPECT_EQ(call("ffmpeg_clear_path").text(), empty);
    // Clearing again with nothing set gives the same answer and no error.
    EXPECT_EQ(call("ffmpeg_clear_path").text(), empty);
    // Clearing saves an empty string and "0"; it does not remove the keys. `setting` would give an
    // empty optional for a removed key.
    EXPECT_EQ(setting("ffmpeg_path"), "");
    EXPECT_EQ(setting("ffmpeg_auto_installed"), "0");
    // Only "1" marks an installed folder.
    ASSERT_TRUE(state_->db.lock()->set_setting("ffmpeg_auto_installed", "true").has_value());
    // The status alone says whether this build can install FFmpeg itself.
    EXPECT_EQ(call("ffmpeg_get_status").text(),
              empty.substr(0, empty.size() - 1) + R"(,"can_install":true})");
    {
        // These options need a registry of their own, as the commands already registered keep the
        // earlier ones.
        auto without_address = options();
        without_address.install.manifest_url = "https://downloads.kestu.invalid/manifest.json";
        commands::Registry plain;
        commands::register_ffmpeg_commands(plain, std::move(without_address));
        EXPECT_EQ(commands::invoke_and_wait(plain, managed_, runtime_, "ffmpeg_get_status",
                                            json::Json::object())
                      .value["can_install"],
                  false);
    }

    // A folder that does not exist is an error with a message, unlike a folder that exists but
    // lacks the libraries, which gets a normal status further down.
    EXPECT_EQ(call("ffmpeg_set_path", {{"path", "/no/such/folder"}}).text(),
              R"({"message":"Path does not exist: /no/such/folder"})");
    // An empty path is not taken as a wish to clear the setting; it fails like any other missing
    // folder, with nothing after the colon.
    EXPECT_EQ(call("ffmpeg_set_path", {{"path", ""}}).text(),
              R"({"message":"Path does not exist: "})");
    // A folder without the libraries: a normal answer with the loader's text; nothing saved.
    const commands::Answer without = call("ffmpeg_set_path", {{"path", data_dir_.string()}});
    ASSERT_TRUE(without.ok);
    EXPECT_EQ(without.value["available"], false);
    EXPECT_TRUE(without.value["error"].is_string());
    EXPECT_EQ(setting("ffmpeg_path"), "");
    // Still the "true" this test stored earlier, so the failed attempt rewrote neither setting.
    EXPECT_EQ(setting("ffmpeg_auto_installed"), "true");

    // With the distribution's libraries there, Remove answers them as what now serves, and
    // saves no folder.
    auto with_system = options();
    with_system.search = decoder::ffmpeg::FfmpegSearchPlaces{
        std::nullopt, {"/usr/lib/x86_64-linux-gnu"}};
    commands::Registry system;
    commands::register_ffmpeg_commands(system, std::move(with_system));
    const commands::Answer removed = commands::invoke_and_wait(
        system, managed_, runtime_, "ffmpeg_clear_path", json::Json::object());
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_EQ(removed.value["available"], true) << removed.value.dump();
    // The answer names the folder now in use, while the saved setting stays empty: the system's
    // libraries are found by searching and not by a remembered path.
    EXPECT_EQ(removed.value["path"], "/usr/lib/x86_64-linux-gnu");
    EXPECT_EQ(setting("ffmpeg_path"), "");
    // The libraries stay loaded to the end: unloaded, the allocations they made at load time
    // would no longer be reachable, and the leak checker would report them.
}

// ---- The package steps on their own ----

TEST(FfmpegManifestTest, ReadsObjectsAndArraysStrictly) {
    // The unknown member `extra` is passed over, whatever its type.
    auto object = parse_ffmpeg_manifest(
        R"({"url":"https://h/p.zip","sha256":"ab","version":"5.1","size":10,"extra":[1]})");
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->url, "https://h/p.zip");
    EXPECT_EQ(object->size, 10u);
    // An array is read by position: url, sha256, version, size.
    EXPECT_TRUE(parse_ffmpeg_manifest(R"(["u","s","v",3])").has_value());

    // Each text is paired with a part of its error. The empty part matches any message, so for the
    // stray `x` after the object the test asks only that it is refused.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"url":"u","sha256":"s","version":"v"})", "missing field `size`"},
        {R"({"url":"u","sha256":"s","version":"v","size":-1})", "invalid value: integer `-1`"},
        {R"({"url":"u","sha256":"s","version":"v","size":1.5})", "invalid type: floating point"},
        {R"({"url":"u","sha256":"s","version":"v","size":1} x)", ""},
        {R"(["u","s","v"])", "expected struct FfmpegManifest with 4 elements"},
        {R"({"url":1,"sha256":"s","version":"v","size":1})", "expected a string"},
    };
    for (const auto& [text, part] : refused) {
        auto parsed = parse_ffmpeg_manifest(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_THAT(parsed.error().text(), HasSubstr(part)) << text;
    }
}

TEST(FfmpegPackageTest, DigestTextIsCheckedBeforeComparing) {
    const std::string bytes = "package";
    std::string upper = sha256_hex(bytes);
    // `std::toupper` is undefined for negative values, and `char` may be signed, hence the cast to
    // unsigned first.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest helper writes lowercase, so this shows that the case of the letters does not
    // matter.
    EXPECT_TRUE(verify_sha256(bytes, upper).has_value());
    // One digit short, one too many, and the right length with a letter that is not hexadecimal.
    // All three are reported as bad text and not as a mismatch.
    for (const std::string& bad : {upper.substr(1), upper + "0", "g" + upper.substr(1)})
        EXPECT_EQ(verify_sha256(bytes, bad).error().text(), "invalid sha256 hex");
    // A total of zero gives 0 and no division by zero. 1 of 3 bytes gives 33, and 7 of 3, which
    // would be 233, stops at 100.
    EXPECT_EQ(download_percent(0, 0), 0);
    EXPECT_EQ(download_percent(1, 3), 33);
    EXPECT_EQ(download_percent(7, 3), 100);
}

TEST(FfmpegPackageTest, ExtractionRefusesUnsafeNamesAndFindsTheBinFolder) {
    const TempFolder root_folder("kestu-extract");
    const fs::path root = root_folder.path();
    struct Case {
        std::vector<ZipEntry> entries;
        std::string result;  // the bin folder below the target, or the error text
    };
    // The library's file name is matched in any case, but the folder must be spelled `bin`. Only
    // libavcodec marks the folder, so `b/bin` wins over an earlier `a/bin` that holds libavformat.
    // Dots inside a path are resolved (`a/./b/../bin` becomes `a/bin`), while absolute paths,
    // drive letters and backslash paths that climb out are refused with the name as it was
    // written.
    const Case cases[] = {
        {{{"top/doc/x", "d"}, {"top/bin/LIBAVCODEC.SO.59", "x"}}, "top/bin"},
        {{{"a/bin/libavformat.so.59", "x"}, {"b/bin/libavcodec.so.59", "x"}}, "b/bin"},
        {{{"a/./b/../bin/libavcodec.so.59", "x"}}, "a/bin"},
        {{{"top/Bin/libavcodec.so.59", "x"}}, "bin/ directory not found in archive"},
        {{{"/abs/bin/libavcodec.so.59", "x"}},
         "zip extraction error: unsafe entry name: /abs/bin/libavcodec.so.59"},
        {{{"C:/bin/libavcodec.so.59", "x"}},
         "zip extraction error: unsafe entry name: C:/bin/libavcodec.so.59"},
        {{{"a\\..\\..\\x", "x"}}, "zip extraction error: unsafe entry name: a\\..\\..\\x"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case unpacks into a folder of its own, so a library left by one cannot be found by
        // the next.
        const fs::path target = root / std::to_string(n++);
        const std::string zip = make_zip(c.entries);
        auto bin = extract_ffmpeg_archive(zip, target);
        // `result` serves both outcomes. A case that ends the wrong way still fails, because a
        // folder never equals an error text.
        if (bin)
            EXPECT_EQ(bin->lexically_relative(target).string(), c.result);
        else
            EXPECT_EQ(bin.error().text(), c.result);
    }
    // Bytes that are no archive at all fail under the same prefix as an unsafe entry.
    EXPECT_EQ(extract_ffmpeg_archive(std::string("not a zip"), root / "z").error().text(),
              "zip extraction error: Not a zip archive");
}

}  // namespace
}  // namespace kestu::app
