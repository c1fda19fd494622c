/*
 * Finds, downloads and installs a newer build of the program. check turns the endpoint's answer
 * into a manifest when its version is above the running one; download repeats that test on the
 * manifest it is given, gathers the package in memory and verifies its signature and signed
 * version; install writes those bytes beside the program and swaps them in by rename. An Updater
 * holds nothing but its options, so the caller carries the manifest and the package from one step
 * to the next. After a restart, forget_backup_once_started removes the backup that install left.
 */
#include "app/shell/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

#ifndef KESTU_UPDATE_ENDPOINT
// Used when the build sets no endpoint; .invalid is a top-level domain reserved so that it never
// resolves.
#define KESTU_UPDATE_ENDPOINT "https://updates.kestu.invalid/update.json"
#endif
#ifndef KESTU_UPDATE_PUBKEY
#define KESTU_UPDATE_PUBKEY ""
#endif

namespace kestu::app::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestu_app_lib::updater";

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// A package can be hundreds of megabytes, and a limit on the whole request would cut off a slow
// but steady download, so only the manifest request gets one. The low-speed time is set for both.
std::expected<base::http::Client, std::string> make_client(const UpdaterOptions& options,
                                                           bool whole_request_limit) {
    base::http::ClientOptions client;
    client.user_agent = "kestu-app/" + std::string(base::version());
    client.ca_file = options.ca_file;
    client.low_speed_time = options.low_speed_time;
    if (whole_request_limit)
        client.total_timeout = options.manifest_timeout;
    return base::http::Client::create(std::move(client));
}

// Makes the renames themselves durable, since syncing a file does not sync its folder entry.
// Errors are ignored: the new program is already in place by then.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The version the signature's trusted comment names: it begins "kestu <version>" (minisign -t
// "kestu 0.13.0"), and whatever follows a blank is free text. The comment is signed with the
// package, so unlike the manifest it cannot be changed to make an older build look newer.
std::expected<SemVer, std::string> signed_version(std::string_view comment) {
    constexpr std::string_view kProduct = "kestu ";
    if (!comment.starts_with(kProduct))
        return std::unexpected(fmt::format(
            "the signature's trusted comment names no version (\"{}\"; it must begin with "
            "\"kestu <version>\")",
            comment));
    // "kestu v0.13.0 beta" gives "0.13.0": the text up to the first blank or tab, less one "v". A
    // second blank after "kestu" leaves an empty version, which parse_semver refuses.
    std::string_view version = comment.substr(kProduct.size());
    version = version.substr(0, version.find_first_of(" \t"));
    if (version.starts_with('v'))
        version.remove_prefix(1);
    auto parsed = parse_semver(version);
    if (!parsed)
        return std::unexpected(
            fmt::format("the signature's trusted comment: {}", parsed.error()));
    return parsed;
}

std::string not_writable(const fs::path& folder, int error) {
    return fmt::format(
        "cannot install the update: the program's folder {} is not writable ({}); a system-wide "
        "installation is updated by its package manager",
        folder.string(), errno_text(error));
}

}  // namespace

const UpdaterSettings& product_updater_settings() {
    static const UpdaterSettings settings{KESTU_UPDATE_ENDPOINT, KESTU_UPDATE_PUBKEY, "basicUi"};
    return settings;
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text) {
    const auto fail = [](const json::Error& error) {
        return std::unexpected(fmt::format("update manifest: {}", error.text()));
    };
    auto document = json::parse(text);
    if (!document)
        return fail(document.error());
    auto reader = json::ObjectReader::open(document->root(), "struct UpdateManifest");
    if (!reader)
        return fail(reader.error());
    UpdateManifest manifest;
    for (auto [key, field] : {std::pair{"version", &manifest.version},
                              std::pair{"url", &manifest.url},
                              std::pair{"signature", &manifest.signature}}) {
        auto value = reader->required<std::string>(key);
        if (!value)
            return fail(value.error());
        *field = std::move(*value);
    }
    for (auto [key, field] :
         {std::pair{"notes", &manifest.notes}, std::pair{"pub_date", &manifest.pub_date}}) {
        auto value = reader->optional<std::string>(key);
        if (!value)
            return fail(value.error());
        *field = value->value_or("");
    }
    auto size = reader->required<std::uint64_t>("size");
    if (!size)
        return fail(size.error());
    manifest.size = *size;
    // The version is not parsed here; check and newer_version do that, and parse_semver would
    // refuse a leading "v".
    if (manifest.version.starts_with('v'))
        manifest.version.erase(0, 1);
    return manifest;
}

json::OrderedJson update_description(const UpdateManifest& manifest) {
    return json::OrderedJson{
        {"version", manifest.version}, {"body", manifest.notes}, {"date", manifest.pub_date}};
}

std::string progress_payload(const UpdateProgress& progress) {
    json::OrderedJson payload;
    switch (progress.kind) {
        case UpdateProgress::Kind::Started:
            payload["event"] = "Started";
            // Started carries a "data" object even when the total is unknown; it is then empty.
            payload["data"] = json::OrderedJson::object();
            if (progress.length)
                payload["data"]["contentLength"] = *progress.length;
            break;
        case UpdateProgress::Kind::Progress:
            payload["event"] = "Progress";
            payload["data"] = {{"chunkLength", progress.length.value_or(0)}};
            break;
        case UpdateProgress::Kind::Finished:
            payload["event"] = "Finished";
            break;
    }
    return json::to_text(payload);
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

// Answers the reason why updates are off, or nothing when they are on. check treats a reason as a
// normal state and reports no update; download treats it as an error.
std::optional<std::string> Updater::not_configured() const {
    if (base::http::names_no_reachable_host(options_.settings.endpoint))
        return fmt::format("no update endpoint in this build ({})", options_.settings.endpoint);
    if (options_.settings.pubkey.empty())
        return std::string("no update key in this build");
    return std::nullopt;
}

std::expected<minisign::PublicKey, std::string> Updater::key() const {
    return minisign::parse_public_key(options_.settings.pubkey);
}

// Unlike check, this makes an error of an offer that is not newer and of a running version that
// does not parse. The parsed offer is returned so that download can compare it with the signed
// version.
std::expected<SemVer, std::string> Updater::newer_version(const UpdateManifest& manifest) const {
    auto current = parse_semver(options_.current_version);
    if (!current)
        return std::unexpected(current.error());
    auto offered = parse_semver(manifest.version);
    if (!offered)
        return std::unexpected(fmt::format("update manifest: {}", offered.error()));
    if (*offered <= *current)
        return std::unexpected(fmt::format("version {} is not newer than the running {}",
                                           manifest.version, options_.current_version));
    return *offered;
}

std::expected<std::optional<UpdateManifest>, std::string> Updater::check() const {
    if (auto reason = not_configured()) {
        KLOG_INFO(kTarget, "Updates are not checked: {}", *reason);
        return std::optional<UpdateManifest>{};
    }
    // Fetching the manifest does not need the key; it is parsed here so that an unusable one is
    // reported before any request.
    if (auto usable = key(); !usable)
        return std::unexpected(usable.error());
    auto client = make_client(options_, true);
    if (!client)
        return std::unexpected(client.error());
    auto response = client->fetch(options_.settings.endpoint, kUpdateManifestCeiling);
    if (!response)
        return std::unexpected(fmt::format("fetching the update manifest: {}",
                                           response.error().text));
    // No update published yet is not a failure.
    if (response->status == 204 || response->status == 404)
        return std::optional<UpdateManifest>{};
    if (response->status != 200)
        return std::unexpected(
            fmt::format("fetching the update manifest: HTTP status {}", response->status));
    if (!base::is_valid_utf8(response->body))
        return std::unexpected(std::string("update manifest: not valid UTF-8"));
    auto manifest = parse_update_manifest(response->body);
    if (!manifest)
        return std::unexpected(manifest.error());
    auto current = parse_semver(options_.current_version);
    auto offered = parse_semver(manifest->version);
    if (!offered)
        return std::unexpected(fmt::format("update manifest: {}", offered.error()));
    // A running version that does not parse counts as nothing to offer, not as an error. Equal
    // precedence is not newer: 0.13.0+2 is not offered to a running 0.13.0.
    if (!current || *offered <= *current)
        return std::optional<UpdateManifest>{};
    return std::optional<UpdateManifest>(std::move(*manifest));
}

std::expected<VerifiedPackage, std::string> Updater::download(const UpdateManifest& manifest,
                                                              const ProgressSink& progress) const {
    if (auto reason = not_configured())
        return std::unexpected(fmt::format("cannot download the update: {}", *reason));
    auto public_key = key();
    if (!public_key)
        return std::unexpected(public_key.error());
    auto newer = newer_version(manifest);
    if (!newer)
        return std::unexpected(newer.error());
    // Refused before any request. The ceiling also bounds the memory reserved below, as the
    // package is held whole in memory.
    if (manifest.size == 0 || manifest.size > kUpdatePackageCeiling)
        return std::unexpected(fmt::format("update manifest: a package size of {} bytes is refused",
                                           manifest.size));
    auto client = make_client(options_, false);
    if (!client)
        return std::unexpected(client.error());

    const std::uint64_t size = manifest.size;
    const auto too_large = [&] {
        return fmt::format("the package is larger than the manifest's size of {} bytes", size);
    };
    VerifiedPackage package{manifest, {}};
    const base::http::HeadHandler on_head =
        [&](const base::http::ResponseHead& head) -> std::expected<void, std::string> {
        if (head.status != 200)
            return std::unexpected(fmt::format("HTTP status {}", head.status));
        // A larger announced length is refused before memory is reserved. Without an announced
        // length the download goes on, and on_chunk keeps the limit.
        if (head.content_length && *head.content_length > size)
            return std::unexpected(too_large());
        package.bytes.reserve(static_cast<std::size_t>(size));
        if (progress)
            progress({UpdateProgress::Kind::Started, head.content_length});
        return {};
    };
    const base::http::ChunkHandler on_chunk =
        [&](std::span<const char> chunk) -> std::expected<void, std::string> {
        // Checked before the append, so the buffer never holds more than `size` bytes: with 900 of
        // 1000 held, a chunk of 101 is refused.
        if (package.bytes.size() + chunk.size() > size)
            return std::unexpected(too_large());
        package.bytes.insert(package.bytes.end(), chunk.begin(), chunk.end());
        if (progress)
            progress({UpdateProgress::Kind::Progress, chunk.size()});
        return {};
    };
    if (auto got = client->get(manifest.url, on_head, on_chunk); !got)
        return std::unexpected(fmt::format("downloading the update: {}", got.error().text));
    // on_chunk has ruled out too many bytes, so a difference means too few; a download cut short
    // gets its own message instead of a signature error.
    if (package.bytes.size() != size)
        return std::unexpected(fmt::format(
            "downloading the update: the package ended after {} of {} bytes",
            package.bytes.size(), size));
    auto verified = minisign::verify(*public_key, package.bytes, manifest.signature);
    if (!verified)
        return std::unexpected(fmt::format("the update is refused: {}", verified.error()));
    // A replayed older build, signed and genuine but announced as newer, fails here.
    auto version = signed_version(*verified);
    if (!version)
        return std::unexpected(fmt::format("the update is refused: {}", version.error()));
    // newer_version found the offer to be above the running version, so equality here means that
    // the signed version is above it too.
    if (*version != *newer)
        return std::unexpected(fmt::format(
            "the update is refused: its signature is for version {}, the manifest offers {}",
            version->text(), manifest.version));
    KLOG_INFO(kTarget, "Update {} downloaded and verified ({} bytes; {})", manifest.version, size,
              base::quote_for_log(*verified));
    return package;
}

// Verifies nothing itself, so it must be given a package that download returned. Until the last
// rename the program's path keeps leading to the old file.
std::expected<void, std::string> Updater::install(const VerifiedPackage& package) const {
    const fs::path& program = options_.executable;
    const fs::path folder = program.parent_path();
    struct stat current {};
    if (program.empty() || ::stat(program.c_str(), &current) != 0 || !S_ISREG(current.st_mode))
        return std::unexpected(
            fmt::format("cannot install the update: the program {} is not a file", program.string()));
    if (::access(folder.c_str(), W_OK) != 0)
        return std::unexpected(not_writable(folder, errno));

    // The new program, complete and on disk, under a name of its own beside the old one.
    std::string staged = (folder / ("." + program.filename().string() + ".update-XXXXXX")).string();
    // Staying in the program's folder keeps the later rename within one file system, where it
    // replaces the program in one step. mkostemp writes the name it chose into `staged`, which the
    // later calls use.
    const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM || error == EROFS)
            return std::unexpected(not_writable(folder, error));
        return std::unexpected(fmt::format("cannot install the update: {}: {}", folder.string(),
                                           errno_text(error)));
    }
    // Each failure from here on returns through this, so the staged file is removed again.
    const auto discard = [&](std::string text) {
        ::unlink(staged.c_str());
        return std::unexpected(std::move(text));
    };
    const std::string_view bytes(reinterpret_cast<const char*>(package.bytes.data()),
                                 package.bytes.size());
    // mkostemp creates the file with mode 0600, so the old program's mode is copied, with read and
    // execute added for the owner: 0755 stays, 0644 becomes 0744. The sync comes last so that
    // content and mode reach the disk before the rename.
    const bool written = base::write_all(fd, bytes).has_value() &&
                         ::fchmod(fd, (current.st_mode & 07777) | S_IRUSR | S_IXUSR) == 0 &&
                         ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    const int write_error = errno;
    ::close(fd);
    if (!written)
        return discard(fmt::format("cannot install the update: writing {}: {}", staged,
                                   errno_text(write_error)));

    // The old program is kept under the backup's name: linked first, then renamed over any
    // earlier backup, so a failure here leaves the earlier one.
    const fs::path backup = backup_path(program);
    // link fails when its target exists, so a ".next" left by an interrupted run is removed first.
    // Linking instead of moving the program means that its path is never missing.
    const fs::path backup_next = backup.string() + ".next";
    ::unlink(backup_next.c_str());
    if (::link(program.c_str(), backup_next.c_str()) != 0 ||
        ::rename(backup_next.c_str(), backup.c_str()) != 0) {
        const int error = errno;
        ::unlink(backup_next.c_str());
        return discard(fmt::format("cannot install the update: keeping the previous program as {}: {}",
                                   backup.string(), errno_text(error)));
    }
    // A process still running the old program keeps that file, which lives on under the backup's
    // name. If this rename fails, the program is unchanged and the backup is a second name for it.
    if (::rename(staged.c_str(), program.c_str()) != 0) {
        const int error = errno;
        return discard(fmt::format("cannot install the update: replacing {}: {}", program.string(),
                                   errno_text(error)));
    }
    sync_folder(folder);
    KLOG_INFO(kTarget, "Update {} installed; the previous program is kept as {}",
              package.manifest.version, base::quote_for_log(backup.string()));
    return {};
}

fs::path backup_path(const fs::path& executable) {
    return executable.parent_path() / (executable.filename().string() + ".previous");
}

const fs::path& running_executable() {
    // The first call must come before an install: once the running file has been replaced, Linux
    // reports its path with " (deleted)" added. The path object is never freed, so the reference
    // stays usable while the program exits. A link that cannot be read gives an empty path, which
    // install refuses.
    static const fs::path* path = [] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return new fs::path(ec ? fs::path() : exe);
    }();
    return *path;
}

void forget_backup_once_started(const fs::path& executable) {
    const fs::path backup = backup_path(executable);
    struct stat installed {};
    struct stat running {};
    struct stat kept {};
    // Having no backup is normal and ends here; a file that cannot be examined also leaves the
    // backup in place.
    if (::stat(backup.c_str(), &kept) != 0 || ::stat(executable.c_str(), &installed) != 0 ||
        ::stat("/proc/self/exe", &running) != 0)
        return;
    // Device and inode are compared, not paths. Right after install the old process still runs the
    // old file while the path names the new one, so the backup stays; after a restart both are the
    // same file and the backup goes.
    if (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino)
        return;
    if (::unlink(backup.c_str()) != 0)
        KLOG_WARN(kTarget, "Cannot remove the previous program {}: {}",
                  base::quote_for_log(backup.string()), errno_text(errno));
    else
        KLOG_INFO(kTarget, "The update has started; removed the previous program {}",
                  base::quote_for_log(backup.string()));
}

}  // namespace kestu::app::shell
