#pragma once

// The self-updater: an update manifest fetched over HTTPS from the configured endpoint, a package
// downloaded within the manifest's size and accepted only when its minisign signature verifies
// against the configured key, then installed beside the running program and renamed over it in
// one step, the previous program kept as a backup until the new one has started once.
//
// The manifest is a JSON object:
//   {"version": "0.13.0", "notes": "...", "pub_date": "2026-05-01T09:30:00Z",
//    "url": "https://.../kestu", "signature": "<the .minisig file's text>", "size": 12345678}
// The package is the new executable itself. Its signature's trusted comment begins
// "kestu <version>" and must name the manifest's version: the manifest is not signed, the
// comment is.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/updater/minisign.hpp"
#include "app/shell/updater/semver.hpp"
#include "base/json.hpp"

namespace kestu::app::shell {

inline constexpr std::string_view kUpdaterProgressEvent = "kestu://updater-progress";
inline constexpr std::size_t kUpdateManifestCeiling = 64 * 1024;
// Nothing larger is downloaded, whatever a manifest says.
inline constexpr std::uint64_t kUpdatePackageCeiling = 512ull << 20;

// The updater's part of the application configuration.
struct UpdaterSettings {
    std::string endpoint;      // HTTPS, path "/update.json"
    std::string pubkey;        // base64 of a minisign public-key file
    std::string install_mode;  // "basicUi": read only by the Windows installer
};

// The product's settings, fixed at build time (KESTU_UPDATE_ENDPOINT, KESTU_UPDATE_PUBKEY).
const UpdaterSettings& product_updater_settings();

struct UpdateManifest {
    std::string version;  // without a leading "v"
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
    std::uint64_t size = 0;
};

// The object above; unknown members are skipped, a repeated member fails.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text);

// What the page's check answers: {"version", "body", "date"}.
json::OrderedJson update_description(const UpdateManifest& manifest);

struct UpdateProgress {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    // Started: the announced total, if any; Progress: the chunk's length.
    std::optional<std::uint64_t> length;

    bool operator==(const UpdateProgress&) const = default;
};
using ProgressSink = std::function<void(const UpdateProgress&)>;

// {"event":"Started","data":{"contentLength":N}} / {"event":"Progress","data":{"chunkLength":N}}
// / {"event":"Finished"}
std::string progress_payload(const UpdateProgress& progress);

struct UpdaterOptions {
    UpdaterSettings settings;
    std::string current_version;
    // The installed program that an update replaces.
    std::filesystem::path executable;
    // The CA bundle to trust instead of the system's (tests).
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds manifest_timeout{30'000};
    std::chrono::seconds low_speed_time{60};
};

// A downloaded package whose signature has verified.
struct VerifiedPackage {
    UpdateManifest manifest;
    std::vector<unsigned char> bytes;
};

class Updater {
  public:
    explicit Updater(UpdaterOptions options);

    // Whether this build checks for updates at all: an update address and key were set.
    bool checks() const { return !not_configured(); }

    // The manifest of a newer version, or nothing: no newer version, or updates are not
    // configured in this build (one log line says so).
    std::expected<std::optional<UpdateManifest>, std::string> check() const;

    // Downloads and verifies the manifest's package; `progress` sees Started, then each chunk.
    std::expected<VerifiedPackage, std::string> download(const UpdateManifest& manifest,
                                                         const ProgressSink& progress) const;

    // Writes the package beside the program, syncs it and renames it over the program, keeping
    // the previous program as the backup. Fails with nothing changed where the program's folder
    // cannot be written.
    std::expected<void, std::string> install(const VerifiedPackage& package) const;

    const UpdaterOptions& options() const { return options_; }

  private:
    std::optional<std::string> not_configured() const;
    std::expected<minisign::PublicKey, std::string> key() const;
    std::expected<SemVer, std::string> newer_version(const UpdateManifest& manifest) const;

    UpdaterOptions options_;
};

// Where the previous program is kept: beside it, "<name>.previous".
std::filesystem::path backup_path(const std::filesystem::path& executable);

// The program file this process was started from, read once.
const std::filesystem::path& running_executable();

// Once the installed program has started (this process runs `executable`'s current file), the
// backup of the previous one is no longer needed. Anything else leaves it.
void forget_backup_once_started(const std::filesystem::path& executable);

}  // namespace kestu::app::shell
