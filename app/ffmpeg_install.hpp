#pragma once

// Downloading and installing the FFmpeg libraries: a manifest names the package and its SHA-256,
// the package (a ZIP holding a `bin` folder with libavcodec.so.N and its companions) is
// downloaded over HTTPS into memory, verified, unpacked beside the install folder and then put in
// its place, so a failed install leaves the earlier one as it was.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/commands/dispatcher.hpp"
#include "base/json.hpp"
#include "decoder/ffmpeg/loader.hpp"

namespace kestu::app {

inline constexpr std::string_view kFfmpegInstallEvent = "ffmpeg-install-progress";
// Nothing larger is downloaded, whatever the manifest or the server says.
inline constexpr std::uint64_t kFfmpegPackageCeiling = 1ull << 30;
// Manifests are a few hundred bytes.
inline constexpr std::uint64_t kFfmpegManifestCeiling = 1ull << 20;

// The maker's manifest address, fixed at build time (KESTU_FFMPEG_MANIFEST_URL).
std::string_view default_ffmpeg_manifest_url();

struct FfmpegManifest {
    std::string url;
    std::string sha256;
    std::string version;
    std::uint64_t size = 0;
};

// An object with the four members (others skipped; a repeated member fails) or an array of the
// four values in order; the reader's messages call it "struct FfmpegManifest".
std::expected<FfmpegManifest, json::Error> parse_ffmpeg_manifest(std::string_view text);

enum class InstallStage { FetchingManifest, Downloading, Verifying, Extracting, Loading };
std::string_view wire_name(InstallStage stage);

struct InstallProgress {
    InstallStage stage = InstallStage::FetchingManifest;
    std::uint8_t percent = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;

    bool operator==(const InstallProgress&) const = default;
};

// {"stage":..,"percent":..,"bytes":..,"total":..}
std::string progress_json(const InstallProgress& progress);

// min(bytes * 100 / total, 100); 0 when total is 0.
std::uint8_t download_percent(std::uint64_t bytes, std::uint64_t total);

// The package steps' errors, each with its display text.
struct InstallError {
    enum class Kind {
        ManifestParse,
        Sha256Mismatch,
        InvalidSha256Hex,
        ZipExtraction,
        BinDirMissing,
        Io
    };
    Kind kind = Kind::Io;
    std::string detail;    // reader, ZIP or file-system message
    std::string expected;  // Sha256Mismatch: the manifest's text
    std::string got;       // Sha256Mismatch: the computed digest

    std::string text() const;
};

// Checks the manifest's digest text, then compares it (ignoring ASCII case) with the buffer's.
std::expected<void, InstallError> verify_sha256(std::span<const char> package,
                                                std::string_view expected_hex);

// Unpacks the ZIP into `target` (created with its parents) and answers the `bin` folder found in
// it. An entry whose name is absolute, names a drive, climbs above `target` or is a symbolic link
// fails the whole extraction: such a package is not what the maker builds.
std::expected<std::filesystem::path, InstallError> extract_ffmpeg_archive(
    std::span<const char> package, const std::filesystem::path& target);

// Depth-first: the first folder named exactly "bin" holding a file whose name, lower-cased in
// ASCII, starts with "libavcodec.so".
std::expected<std::filesystem::path, InstallError> find_bin_dir(const std::filesystem::path& root);

struct FfmpegInstallOptions {
    std::string manifest_url = std::string(default_ffmpeg_manifest_url());
    std::optional<std::filesystem::path> ca_file;  // tests: their own certificate
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::seconds low_speed_time{60};
    long low_speed_bytes = 1024;
    std::uint64_t package_ceiling = kFfmpegPackageCeiling;
};

using ProgressSink = std::function<void(const InstallProgress&)>;

// Proof that this is the only install running; installs are refused while one is held.
class FfmpegInstallGuard {
  public:
    // None while another install holds the guard.
    static std::optional<FfmpegInstallGuard> try_acquire();
    FfmpegInstallGuard(FfmpegInstallGuard&& other) noexcept : held_(other.held_) {
        other.held_ = false;
    }
    FfmpegInstallGuard& operator=(FfmpegInstallGuard&&) = delete;
    ~FfmpegInstallGuard();

  private:
    FfmpegInstallGuard() = default;
    bool held_ = true;
};

inline constexpr std::string_view kInstallRunningText = "FFmpeg installation already in progress";

// Every network and disk step, up to the "loading" event: answers the `bin` folder now inside
// `data_dir`/ffmpeg, or the error text. Blocks; run it off the runtime's workers.
std::expected<std::filesystem::path, std::string> install_ffmpeg(
    const FfmpegInstallGuard& guard, const std::filesystem::path& data_dir,
    const FfmpegInstallOptions& options, const ProgressSink& progress);

// Whether the installer has an address to fetch from (a build without the maker's has none).
bool has_download_address(const FfmpegInstallOptions& options);

// The FFmpeg commands' answer: the status and whether the folder came from an install.
json::OrderedJson ffmpeg_status_response(const decoder::ffmpeg::FfmpegStatus& status,
                                         bool auto_installed);

}  // namespace kestu::app

namespace kestu::app::commands {

// What the FFmpeg commands use of the outside world; the defaults are the program's.
struct FfmpegCommandOptions {
    FfmpegInstallOptions install;
    // The data folder for installs; none resolves it afresh (without a fallback).
    std::optional<std::filesystem::path> data_dir;
    // The folder search of ffmpeg_auto_detect; none: the default places.
    std::optional<decoder::ffmpeg::FfmpegSearchPlaces> search;
    // Where the progress events go; none: the front end (emit_event).
    ProgressSink progress;
};

// ffmpeg_get_status, ffmpeg_set_path, ffmpeg_auto_detect, ffmpeg_clear_path, ffmpeg_install_auto.
void register_ffmpeg_commands(Registry& registry, FfmpegCommandOptions options);

}  // namespace kestu::app::commands
