// The diagnostic-mode commands: the status, switching capture on for the next launch and off at
// once, and exporting the capture as a ZIP report with metadata.json.
#include "app/diagnostic.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "app/commands/dispatcher.hpp"
#include "app/state.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"

namespace kestu::app::commands {

namespace fs = std::filesystem;

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that show the
// time exactly.
std::string format_export_time(std::chrono::system_clock::time_point time);

namespace {

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Capture is off from here on, for this launch and the next; the file goes.
void stop_capture(AppState& state) {
    diagnostic_mode_flag.store(false);
    {
        auto db = state.db.lock();
        (void)db->set_setting("diagnostic_mode", "false");
    }
    std::error_code ec;
    fs::remove(state.diag_path, ec);
}

std::optional<std::string> inflate_text(std::span<const unsigned char> compressed) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char chunk[4096];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// The capture with every line that holds a secret stored again without it. Lines without one,
// and lines that cannot be decoded, are kept byte for byte.
std::string redact_capture(std::string_view capture) {
    std::string out;
    out.reserve(capture.size());
    while (!capture.empty()) {
        const std::size_t end = capture.find('\n');
        const std::string_view line = capture.substr(0, end);
        const bool has_newline = end != std::string_view::npos;
        capture.remove_prefix(has_newline ? end + 1 : capture.size());
        std::optional<std::string> replaced;
        if (auto compressed = base::crypto::base64_decode(line)) {
            if (auto text = inflate_text(*compressed)) {
                if (std::string clean = redact_secrets(*text); clean != *text)
                    replaced = encode_capture_line(clean);
            }
        }
        out.append(replaced ? std::string_view(*replaced) : line);
        if (has_newline)
            out.push_back('\n');
    }
    return out;
}

std::string metadata_json(std::chrono::system_clock::time_point now) {
    // A plain (sorted) object: the members come out in key order.
    json::Json metadata = json::Json::object();
    metadata["app"] = "kestu";
    metadata["version"] = "0.1.0";
    metadata["os"] = "linux";
    metadata["arch"] = "x86_64";
    metadata["hostname"] = short_host_name();
    metadata["exported_at"] = format_export_time(now);
    return metadata.dump(2);
}

// The report archive, built in memory.
class ReportZip {
  public:
    ReportZip() {
        zip_error_t error;
        zip_error_init(&error);
        buffer_ = zip_source_buffer_create(nullptr, 0, 0, &error);
        if (buffer_ != nullptr) {
            zip_source_keep(buffer_);
            archive_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &error);
        }
        if (archive_ == nullptr)
            open_error_ = zip_error_strerror(&error);
        zip_error_fini(&error);
    }
    ~ReportZip() {
        if (archive_ != nullptr)
            zip_discard(archive_);
        if (buffer_ != nullptr)
            zip_source_free(buffer_);
    }
    ReportZip(const ReportZip&) = delete;
    ReportZip& operator=(const ReportZip&) = delete;

    const std::optional<std::string>& open_error() const { return open_error_; }

    // `data` must live until finish().
    std::expected<void, std::string> add(const char* name, std::string_view data) {
        zip_source_t* source = zip_source_buffer(archive_, data.data(), data.size(), 0);
        if (source == nullptr)
            return std::unexpected(std::string(zip_strerror(archive_)));
        const zip_int64_t index = zip_file_add(archive_, name, source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return std::unexpected(std::string(zip_strerror(archive_)));
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        // Deflate, 1980-01-01 00:00:00 and no permission attributes.
        if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_dostime(archive_, entry, 0x0000, 0x0021, 0) != 0 ||
            zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_DOS, 0) != 0)
            return std::unexpected(std::string(zip_strerror(archive_)));
        return {};
    }

    // The central directory is written and the archive's bytes answered.
    std::expected<std::string, std::string> finish() {
        if (zip_close(archive_) != 0)
            return std::unexpected(std::string(zip_strerror(archive_)));
        archive_ = nullptr;
        if (zip_source_open(buffer_) != 0)
            return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer_))));
        std::string bytes;
        char chunk[64 * 1024];
        for (;;) {
            const zip_int64_t read = zip_source_read(buffer_, chunk, sizeof chunk);
            if (read < 0) {
                zip_source_close(buffer_);
                return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer_))));
            }
            if (read == 0)
                break;
            bytes.append(chunk, static_cast<std::size_t>(read));
        }
        zip_source_close(buffer_);
        return bytes;
    }

  private:
    zip_source_t* buffer_ = nullptr;
    zip_t* archive_ = nullptr;
    std::optional<std::string> open_error_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result fail(std::string text) {
    return std::unexpected(to_command_error(std::move(text)));
}

Result diagnostic_get_status(AppState& state, const Args&) {
    json::OrderedJson status = json::OrderedJson::object();
    status["active"] = diagnostic_mode_flag.load();
    status["has_data"] = file_exists(state.diag_path);
    return status;
}

Result diagnostic_activate(AppState& state, const Args&) {
    auto db = state.db.lock();
    if (auto saved = db->set_setting("diagnostic_mode", "true"); !saved)
        return fail(fmt::format("Failed to set diagnostic flag: {}", saved.error().text()));
    KLOG_INFO(kLogTarget, "Diagnostic mode activated — restart required");
    return nullptr;
}

Result diagnostic_deactivate(AppState& state, const Args&) {
    stop_capture(state);
    KLOG_INFO(kLogTarget, "Diagnostic mode deactivated");
    return nullptr;
}

Result diagnostic_export(AppState& state, const Args& args) {
    auto export_path = args.required_path("exportPath");
    if (!export_path)
        return std::unexpected(export_path.error());

    // The report holds the capture: only its owner may read it.
    const int fd = ::open(export_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(fmt::format("Failed to create export file: {}", errno_text(errno)));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{fd};
    (void)::fchmod(fd, 0600);

    ReportZip zip;
    if (zip.open_error())
        return fail(fmt::format("Failed to start metadata.json in zip: {}", *zip.open_error()));
    const std::string metadata = metadata_json(std::chrono::system_clock::now());
    if (auto added = zip.add("metadata.json", metadata); !added)
        return fail(fmt::format("Failed to start metadata.json in zip: {}", added.error()));

    std::string capture;
    if (file_exists(state.diag_path)) {
        std::ifstream file(state.diag_path, std::ios::binary);
        if (!file)
            return fail(fmt::format("Failed to read diag.tmp: {}", errno_text(errno)));
        std::ostringstream contents;
        contents << file.rdbuf();
        if (file.bad())
            return fail(fmt::format("Failed to read diag.tmp: {}", errno_text(errno)));
        capture = redact_capture(contents.str());
        if (auto added = zip.add("diag.tmp", capture); !added)
            return fail(fmt::format("Failed to start diag.tmp in zip: {}", added.error()));
    }

    auto bytes = zip.finish();
    if (!bytes)
        return fail(fmt::format("Failed to finalize zip: {}", bytes.error()));
    if (!write_all(fd, *bytes))
        return fail(fmt::format("Failed to finalize zip: {}", errno_text(errno)));
    closer.fd = -1;
    if (::close(fd) != 0)
        return fail(fmt::format("Failed to finalize zip: {}", errno_text(errno)));

    stop_capture(state);
    KLOG_INFO(kLogTarget, "Diagnostic report exported to {}", *export_path);
    return nullptr;
}

}  // namespace

std::string format_export_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
    auto seconds_part = duration_cast<seconds>(since_epoch);
    auto nanos = (since_epoch - seconds_part).count();
    if (nanos < 0) {
        nanos += 1'000'000'000;
        seconds_part -= seconds(1);
    }
    const std::time_t whole = static_cast<std::time_t>(seconds_part.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);
    std::string text =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            text += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            text += fmt::format(".{:06}", nanos / 1'000);
        else
            text += fmt::format(".{:09}", nanos);
    }
    return text + "+00:00";
}

void register_diagnostic_commands(Registry& registry) {
    registry.at_once("diagnostic_get_status", diagnostic_get_status);
    registry.at_once("diagnostic_activate", diagnostic_activate);
    registry.at_once("diagnostic_deactivate", diagnostic_deactivate);
    registry.at_once("diagnostic_export", diagnostic_export);
}

}  // namespace kestu::app::commands
