/*
 * Downloads a packaged FFmpeg, checks it and installs it as "ffmpeg" in the data folder.
 * install_ffmpeg runs the steps in order: the manifest, the package held in memory, the SHA-256
 * check, unpacking into a staging folder beside the target, and a swap by rename. Nothing is
 * written to disk before the digest has matched, and an earlier install is moved away only once
 * the new one is unpacked and its library folder found. The caller holds the guard, backed by one
 * process-wide flag, while the progress sink hears of each stage.
 */
#include "app/ffmpeg_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

#include "app/json_record.hpp"
#include "app/zip_archive.hpp"
#include "base/crypto.hpp"
#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "library/database/records.hpp"

#ifndef KESTU_FFMPEG_MANIFEST_URL
// A reserved name that never resolves: a build that was not given the maker's address cannot
// fetch anything by accident.
#define KESTU_FFMPEG_MANIFEST_URL \
    "https://downloads.kestu.invalid/ffmpeg/linux-x86_64/manifest.json"
#endif

namespace kestu::app {

namespace fs = std::filesystem;

// What a build without an FFmpeg download address answers: where its FFmpeg comes from instead.
// Nothing was fetched, so no step of the download leads the text.
std::string no_download_address() {
    // The major versions come from the FFmpeg headers of this build, so the package names fit the
    // libraries it was compiled for: a major of 61 gives libavcodec61.
    return fmt::format(
        "This build has no FFmpeg download address. Install the system's "
        "FFmpeg libraries (on Debian: apt install libavcodec{} libavformat{} libavutil{}), then "
        "use Auto-Detect existing install",
        LIBAVCODEC_VERSION_MAJOR, LIBAVFORMAT_VERSION_MAJOR, LIBAVUTIL_VERSION_MAJOR);
}

namespace {

constexpr std::string_view kTarget = "kestu_app_lib";

// One flag for the whole process, taken by FfmpegInstallGuard::try_acquire and given back by the
// guard's destructor.
std::atomic<bool>& install_running() {
    static std::atomic<bool> running{false};
    return running;
}

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

InstallError io_error(std::string detail) {
    return InstallError{InstallError::Kind::Io, std::move(detail), {}, {}};
}

InstallError zip_error(std::string detail) {
    return InstallError{InstallError::Kind::ZipExtraction, std::move(detail), {}, {}};
}

// Two lower-case digits for each byte, leading zero included, so 64 characters in all.
// verify_sha256 relies on the lower case when it compares.
std::string hex_digest(std::span<const char> bytes) {
    const auto digest = base::crypto::sha256(std::string_view(bytes.data(), bytes.size()));
    std::string hex;
    for (const unsigned char byte : digest)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// The parts of an entry name below the target, or none when the name is absolute, names a drive
// or climbs above the target. "." parts are dropped and ".." cancels the part before it.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
    // A system call would end the path at an embedded NUL and so use another name than the one
    // examined here.
    if (name.find('\0') != std::string_view::npos)
        return std::nullopt;
    // Both slashes count as separators here and in the split below, whichever system packed the
    // archive.
    if (!name.empty() && (name.front() == '/' || name.front() == '\\'))
        return std::nullopt;
    if (name.size() >= 2 && name[1] == ':')
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes size(), so the empty part after a final slash is visited too, and
    // dropped. "a/b/../c" gives a and c; "a/../../x" is refused, because its second ".." finds no
    // part left to cancel.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// The type bits of the Unix mode decide. An entry without a Unix mode counts as no link.
bool is_symlink_entry(const zip::Reader& archive, std::uint64_t index) {
    const auto mode = archive.unix_mode(index);
    return mode && (*mode & S_IFMT) == S_IFLNK;
}

// Copies one entry's content into a new file at `target`; the CRC-32 is checked by the reader.
std::expected<void, InstallError> copy_entry(const zip::Reader& archive, std::uint64_t index,
                                             const fs::path& target) {
    auto entry = archive.open_entry(index);
    if (!entry)
        return std::unexpected(zip_error(std::move(entry.error().text)));
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. O_TRUNC lets
    // a later entry of the same name replace an earlier one. The mode is fixed; the archive's own
    // permissions are not carried over.
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(io_error(fmt::format("{}: {}", target.string(), errno_text(errno))));
    std::vector<char> chunk(64 * 1024);
    // Starts as success. From here on errors leave the loop with break, not return, so that the
    // descriptor is closed on each path.
    std::expected<void, InstallError> result;
    for (;;) {
        const auto read = entry->read(chunk);
        if (!read) {
            // Trouble met while reading the content is reported as Io; only a failure to open the
            // entry is a zip error.
            result = std::unexpected(io_error(std::move(read.error().text)));
            break;
        }
        if (*read == 0)
            break;
        if (auto written = base::write_all(fd, std::string_view(chunk.data(), *read)); !written) {
            result = std::unexpected(io_error(
                fmt::format("{}: {}", target.string(), errno_text(written.error().os_error))));
            break;
        }
    }
    // Closing can bring up a delayed write error, which would mean an incomplete file. An error
    // already recorded is kept, being the earlier cause.
    if (::close(fd) != 0 && result)
        result =
            std::unexpected(io_error(fmt::format("{}: {}", target.string(), errno_text(errno))));
    return result;
}

std::expected<fs::path, std::string> make_sibling_dir(const fs::path& parent,
                                                      std::string_view prefix) {
    // mkdtemp overwrites the six X in place, hence a string of its own, and creates the folder
    // with mode 0700. Having the same parent as the install folder lets the later moves be plain
    // renames.
    std::string pattern = (parent / fmt::format("{}XXXXXX", prefix)).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(fmt::format("{}: {}", parent.string(), errno_text(errno)));
    return fs::path(pattern);
}

}  // namespace

std::string_view default_ffmpeg_manifest_url() {
    return KESTU_FFMPEG_MANIFEST_URL;
}

std::expected<FfmpegManifest, json::Error> parse_ffmpeg_manifest(std::string_view text) {
    auto document = json::parse(text);
    KESTU_TRY(document);
    return read_record<FfmpegManifest>(
        document->root(), "FfmpegManifest", RequiredMember<std::string>{"url"},
        RequiredMember<std::string>{"sha256"}, RequiredMember<std::string>{"version"},
        RequiredMember<std::uint64_t>{"size"});
}

constexpr base::EnumName<InstallStage> kInstallStageNames[] = {
    {InstallStage::FetchingManifest, "fetching-manifest"},
    {InstallStage::Downloading, "downloading"},
    {InstallStage::Verifying, "verifying"},
    {InstallStage::Extracting, "extracting"},
    {InstallStage::Loading, "loading"},
};

std::string_view wire_name(InstallStage stage) {
    return base::enum_name(kInstallStageNames, stage, "loading");
}

std::string progress_json(const InstallProgress& progress) {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["stage"] = wire_name(progress.stage);
    payload["percent"] = progress.percent;
    payload["bytes"] = progress.bytes;
    payload["total"] = progress.total;
    return json::to_text(payload);
}

// Whole percent, rounded down: 199 of 200 bytes give 99, so 100 appears only when the total is
// reached. An unknown total of 0 gives 0 and avoids the division.
std::uint8_t download_percent(std::uint64_t bytes, std::uint64_t total) {
    if (total == 0)
        return 0;
    if (bytes >= total)
        return 100;
    // bytes * 100 fits for every size below the ceiling by far; beyond, one percent of the
    // total is close enough.
    if (bytes <= std::numeric_limits<std::uint64_t>::max() / 100)
        return static_cast<std::uint8_t>(bytes * 100 / total);
    // `total` is greater than `bytes` here and so far above 100; total / 100 cannot be zero.
    return static_cast<std::uint8_t>(bytes / (total / 100));
}

// `expected` and `got` are used by the digest mismatch alone; the other kinds carry `detail` or a
// fixed text.
std::string InstallError::text() const {
    switch (kind) {
        case Kind::ManifestParse:
            return fmt::format("manifest parse error: {}", detail);
        case Kind::Sha256Mismatch:
            return fmt::format("sha256 mismatch: expected {}, got {}", expected, got);
        case Kind::InvalidSha256Hex:
            return "invalid sha256 hex";
        case Kind::ZipExtraction:
            return fmt::format("zip extraction error: {}", detail);
        case Kind::BinDirMissing:
            return "bin/ directory not found in archive";
        case Kind::Io:
            return fmt::format("io error: {}", detail);
    }
    return detail;
}

std::expected<void, InstallError> verify_sha256(std::span<const char> package,
                                                std::string_view expected_hex) {
    // Length and digits are checked first, so that a malformed manifest value is told apart from a
    // package that does not match.
    const bool well_formed =
        expected_hex.size() == 64 &&
        std::all_of(expected_hex.begin(), expected_hex.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    if (!well_formed)
        return std::unexpected(InstallError{InstallError::Kind::InvalidSha256Hex, {}, {}, {}});
    std::string got = hex_digest(package);
    // Lowering the expected text accepts upper-case digests too. The error keeps the manifest's
    // own spelling.
    if (base::to_lower_ascii(expected_hex) != got)
        return std::unexpected(InstallError{
            InstallError::Kind::Sha256Mismatch, {}, std::string(expected_hex), std::move(got)});
    return {};
}

// Walks the tree with an explicit stack and answers the first folder named "bin" that directly
// holds a file whose name starts with libavcodec.so. The order among several matches follows the
// directory listing and is not fixed.
std::expected<fs::path, InstallError> find_bin_dir(const fs::path& root) {
    const InstallError missing{InstallError::Kind::BinDirMissing, {}, {}, {}};
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator listing(folder, ec);
        // One folder that cannot be listed ends the whole search as "missing".
        if (ec)
            return std::unexpected(missing);
        for (const fs::directory_entry& entry : listing) {
            std::error_code type_ec;
            // Links to folders are not followed, so the search stays below `root` and cannot run
            // in circles.
            if (!entry.is_directory(type_ec) || entry.is_symlink(type_ec))
                continue;
            if (entry.path().filename() == "bin") {
                std::error_code bin_ec;
                for (const fs::directory_entry& file :
                     fs::directory_iterator(entry.path(), bin_ec)) {
                    const std::string name = file.path().filename().string();
                    // Only the start of the name is compared, so versioned names such as
                    // libavcodec.so.61 match.
                    if (base::is_valid_utf8(name) &&
                        base::to_lower_ascii(name).starts_with("libavcodec.so"))
                        return entry.path();
                }
            }
            // A "bin" without the library is searched like any other folder, since a matching one
            // may lie deeper.
            stack.push_back(entry.path());
        }
    }
    return std::unexpected(missing);
}

std::expected<fs::path, InstallError> extract_ffmpeg_archive(std::span<const char> package,
                                                             const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec)
        return std::unexpected(io_error(fmt::format("{}: {}", target.string(), ec.message())));

    auto archive = zip::Reader::open(package);
    if (!archive)
        return std::unexpected(zip_error(std::move(archive.error().text)));

    const std::uint64_t count = archive->entry_count();
    for (std::uint64_t index = 0; index < count; ++index) {
        const auto entry_name = archive->entry_name(index);
        // Each entry is examined just before it is written, so a refusal can leave earlier entries
        // in `target`. unpack_and_install clears these by removing its staging folder.
        if (!entry_name)
            return std::unexpected(zip_error(entry_name.error().text));
        const std::string_view name = *entry_name;
        const auto parts = safe_parts(name);
        if (!parts)
            return std::unexpected(zip_error(fmt::format("unsafe entry name: {}", name)));
        // A link written here could lead a later entry's path out of the target, so one such entry
        // fails the whole archive.
        if (is_symlink_entry(*archive, index))
            return std::unexpected(zip_error(fmt::format("symbolic link entry: {}", name)));
        // A name such as "./" or "a/.." comes down to the target itself, which already exists.
        if (parts->empty())
            continue;
        fs::path path = target;
        for (const std::string& part : *parts)
            path /= part;
        // A trailing separator marks a folder. It has to be read from the raw name, because
        // safe_parts drops it.
        const bool folder = name.ends_with('/') || name.ends_with('\\');
        // An archive need not list its folders, so a file's parents are created on demand;
        // existing ones are no error.
        fs::create_directories(folder ? path : path.parent_path(), ec);
        if (ec)
            return std::unexpected(io_error(fmt::format("{}: {}", path.string(), ec.message())));
        if (folder)
            continue;
        KESTU_TRY(copy_entry(*archive, index, path));
    }
    return find_bin_dir(target);
}

std::optional<FfmpegInstallGuard> FfmpegInstallGuard::try_acquire() {
    bool expected = false;
    // Test and set are one atomic step, so of two simultaneous callers just one gets the guard.
    // The other is answered at once, without waiting.
    if (!install_running().compare_exchange_strong(expected, true))
        return std::nullopt;
    return FfmpegInstallGuard();
}

FfmpegInstallGuard::~FfmpegInstallGuard() {
    // Only a guard that still holds the flag clears it; otherwise the flag could be released while
    // another guard's install runs.
    if (held_)
        install_running().store(false);
}

namespace {

// A failed transfer's text: each phase has its own prefix.
std::string transfer_failure(const base::http::Error& error, std::string_view request,
                             std::string_view status, std::string_view body) {
    switch (error.phase) {
        case base::http::Phase::request:
            return fmt::format("{}: {}", request, error.text);
        case base::http::Phase::status:
            return fmt::format("{}: {}", status, error.text);
        case base::http::Phase::body:
            break;
    }
    return fmt::format("{}: {}", body, error.text);
}

std::expected<FfmpegManifest, std::string> fetch_manifest(base::http::Client& client,
                                                          const std::string& url) {
    std::string manifest_text;
    const base::http::HeadHandler accept_head =
        [](const base::http::ResponseHead& head) -> std::expected<void, std::string> {
        // An announced length over the ceiling is refused before any of the body is collected.
        if (head.content_length && *head.content_length > kFfmpegManifestCeiling)
            return std::unexpected(
                fmt::format("manifest larger than {} bytes", kFfmpegManifestCeiling));
        return {};
    };
    const base::http::ChunkHandler collect_manifest =
        [&](std::span<const char> chunk) -> std::expected<void, std::string> {
        // The length may be absent or too small, so the bytes are counted as well, before they are
        // appended.
        if (manifest_text.size() + chunk.size() > kFfmpegManifestCeiling)
            return std::unexpected(
                fmt::format("manifest larger than {} bytes", kFfmpegManifestCeiling));
        manifest_text.append(chunk.data(), chunk.size());
        return {};
    };
    if (auto got = client.get(url, accept_head, collect_manifest); !got)
        return std::unexpected(transfer_failure(got.error(), "fetching manifest", "manifest http",
                                                "reading manifest"));
    if (!base::is_valid_utf8(manifest_text))
        return std::unexpected(std::string("reading manifest: body is not valid UTF-8"));
    auto manifest = parse_ffmpeg_manifest(manifest_text);
    if (!manifest)
        return std::unexpected(InstallError{
            InstallError::Kind::ManifestParse,
            manifest.error().text(),
            {},
            {}}.text());
    return std::move(*manifest);
}

struct Download {
    std::vector<char> bytes;
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // announced, else the manifest's size
};

// The package, bounded by the manifest's size and the ceiling, with its progress reported.
std::expected<Download, std::string> download_package(base::http::Client& client,
                                                      const FfmpegManifest& manifest,
                                                      const FfmpegInstallOptions& options,
                                                      const ProgressSink& progress) {
    // The manifest's size bounds what is accepted; the ceiling bounds any manifest.
    const std::uint64_t limit = std::min(manifest.size, options.package_ceiling);
    // Names the bound that applied. With a manifest size of 80 and a ceiling of 100 the limit is
    // 80 and the manifest is named; with a size of 200 the limit is 100 and the ceiling is named.
    const auto too_large = [&]() {
        return manifest.size <= options.package_ceiling
                   ? fmt::format("package larger than the manifest's size of {} bytes",
                                 manifest.size)
                   : fmt::format("package larger than {} bytes", options.package_ceiling);
    };
    Download download;
    std::uint8_t last_percent = 0;
    const base::http::HeadHandler start_download =
        [&](const base::http::ResponseHead& head) -> std::expected<void, std::string> {
        // `total` serves the progress figures and the reservation; what is accepted depends on
        // `limit` alone.
        download.total = head.content_length.value_or(manifest.size);
        if (head.content_length && *head.content_length > limit)
            return std::unexpected(too_large());
        // The size comes from the network, so a failed allocation becomes an ordinary error text
        // and does not leave the handler as an exception.
        try {
            download.bytes.reserve(static_cast<std::size_t>(std::min(download.total, limit)));
        } catch (const std::bad_alloc&) {
            return std::unexpected(
                fmt::format("cannot reserve {} bytes", std::min(download.total, limit)));
        }
        progress({InstallStage::Downloading, 0, 0, download.total});
        return {};
    };
    const base::http::ChunkHandler append_chunk =
        [&](std::span<const char> chunk) -> std::expected<void, std::string> {
        // Checked before the chunk is stored, so the buffer never holds more than `limit` bytes.
        if (download.received + chunk.size() > limit)
            return std::unexpected(too_large());
        try {
            download.bytes.insert(download.bytes.end(), chunk.begin(), chunk.end());
        } catch (const std::bad_alloc&) {
            return std::unexpected(
                fmt::format("cannot hold {} bytes", download.received + chunk.size()));
        }
        download.received += chunk.size();
        // The sink is called only when the whole percentage changes, not for every chunk.
        if (const std::uint8_t percent = download_percent(download.received, download.total);
            percent != last_percent) {
            last_percent = percent;
            progress({InstallStage::Downloading, percent, download.received, download.total});
        }
        return {};
    };
    if (auto got = client.get(manifest.url, start_download, append_chunk); !got)
        return std::unexpected(
            transfer_failure(got.error(), "downloading zip", "zip http", "download stream"));
    // A body shorter than the manifest's size is not refused here; the digest check in
    // install_ffmpeg decides.
    return download;
}

// Moves the unpacked `staging` folder to `install_dir`; an earlier install is set aside first
// and put back should the move fail. `staging` is removed on failure.
std::expected<void, std::string> swap_in_install(const fs::path& data_dir, const fs::path& staging,
                                                 const fs::path& install_dir) {
    std::error_code ec;
    const auto discard_staging = [&] { fs::remove_all(staging, ec); };
    std::optional<fs::path> retired;
    // symlink_status looks at the name itself, so even a dangling link counts as an earlier
    // install and is moved aside as a link.
    if (fs::symlink_status(install_dir, ec).type() != fs::file_type::not_found) {
        // The old install goes inside a fresh folder under a fixed name, so it cannot collide with
        // anything there.
        auto holder = make_sibling_dir(data_dir, ".ffmpeg-old-");
        if (!holder) {
            discard_staging();
            return std::unexpected(fmt::format("wiping old install: {}", holder.error()));
        }
        fs::rename(install_dir, *holder / "ffmpeg", ec);
        if (ec) {
            fs::remove(*holder, ec);
            discard_staging();
            return std::unexpected(fmt::format("wiping old install: {}", ec.message()));
        }
        retired = *holder;
    }
    fs::rename(staging, install_dir, ec);
    if (ec) {
        // Saved now, because the calls below reuse `ec`.
        const std::string reason = ec.message();
        if (retired)
            fs::rename(*retired / "ffmpeg", install_dir, ec);
        discard_staging();
        return std::unexpected(
            io_error(fmt::format("{}: {}", install_dir.string(), reason)).text());
    }
    // The new install is in place by now, so leftovers of the old one are worth a warning but not
    // a failure.
    if (retired) {
        fs::remove_all(*retired, ec);
        if (ec)
            KLOG_WARN(kTarget, "Failed to remove the previous FFmpeg install {}: {}",
                      retired->string(), ec.message());
    }
    return {};
}

// Unpacks the verified package beside the install folder and swaps it in whole, so that a
// failure on the way leaves the earlier install in place. The answer is the folder that holds
// the programs.
std::expected<fs::path, std::string> unpack_and_install(const fs::path& data_dir,
                                                        std::vector<char> package) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec)
        return std::unexpected(
            io_error(fmt::format("{}: {}", data_dir.string(), ec.message())).text());
    auto staging = make_sibling_dir(data_dir, ".ffmpeg-new-");
    if (!staging)
        return std::unexpected(io_error(staging.error()).text());
    auto bin = extract_ffmpeg_archive(package, *staging);
    // Swapping with an empty vector gives the package's memory back, which clear() need not do.
    // The archive reader that looked into it is gone, and `bin` is a path of its own.
    std::vector<char>().swap(package);
    if (!bin) {
        fs::remove_all(*staging, ec);
        return std::unexpected(bin.error().text());
    }
    // `bin` points into the staging folder, whose name is gone after the swap, so only the part
    // below it is kept: "<staging>/pkg/bin" gives "pkg/bin" and the answer
    // "<data>/ffmpeg/pkg/bin".
    const fs::path bin_below = bin->lexically_relative(*staging);
    const fs::path install_dir = data_dir / "ffmpeg";
    KESTU_TRY(swap_in_install(data_dir, *staging, install_dir));
    return install_dir / bin_below;
}

}  // namespace

// The guard is unused but required: a caller has to own it to get here, which keeps two installs
// from working on the same folders at once.
std::expected<fs::path, std::string> install_ffmpeg(const FfmpegInstallGuard& /*guard*/,
                                                    const fs::path& data_dir,
                                                    const FfmpegInstallOptions& options,
                                                    const ProgressSink& progress) {
    // Without an address of its own the build would only ask a host that cannot exist; the
    // system's FFmpeg libraries are what such a build uses, and auto-detection finds them.
    if (!has_download_address(options))
        return std::unexpected(no_download_address());
    base::http::ClientOptions client_options;
    client_options.user_agent = "kestu-app/" + std::string(base::version());
    client_options.ca_file = options.ca_file;
    client_options.connect_timeout = options.connect_timeout;
    client_options.low_speed_time = options.low_speed_time;
    client_options.low_speed_bytes = options.low_speed_bytes;
    auto client = base::http::Client::create(std::move(client_options));
    if (!client)
        return std::unexpected(fmt::format("http client: {}", client.error()));

    progress({InstallStage::FetchingManifest, 0, 0, 0});
    auto manifest = fetch_manifest(*client, options.manifest_url);
    KESTU_TRY(manifest);
    auto download = download_package(*client, *manifest, options, progress);
    KESTU_TRY(download);

    progress({InstallStage::Verifying, 0, download->received, download->total});
    // Must stay before the unpacking: the archive's contents are read only after the digest has
    // matched.
    if (auto verified = verify_sha256(download->bytes, manifest->sha256); !verified)
        return std::unexpected(verified.error().text());

    progress({InstallStage::Extracting, 0, 0, 0});
    // The package is moved, not copied, so that unpack_and_install can free the memory before the
    // swap.
    auto bin = unpack_and_install(data_dir, std::move(download->bytes));
    KESTU_TRY(bin);
    // Announces the next stage only. The libraries are not loaded here; the caller gets the folder
    // that holds them.
    progress({InstallStage::Loading, 0, 0, 0});
    return bin;
}

// Judges the manifest's address alone; the package address named inside the manifest is not
// examined.
bool has_download_address(const FfmpegInstallOptions& options) {
    return !base::http::names_no_reachable_host(options.manifest_url);
}

json::OrderedJson ffmpeg_status_response(const decoder::ffmpeg::FfmpegStatus& status,
                                         bool auto_installed) {
    json::OrderedJson answer = json::OrderedJson::object();
    answer["available"] = status.available;
    answer["version"] = json::optional_json(status.version);
    // Without a path the key is still present, with a JSON null.
    answer["path"] = status.path ? json::OrderedJson(library::path_text(*status.path)) : nullptr;
    answer["error"] = json::optional_json(status.error);
    answer["auto_installed"] = auto_installed;
    return answer;
}

}  // namespace kestu::app
