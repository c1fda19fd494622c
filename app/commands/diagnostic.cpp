// The diagnostic-mode commands: the status, switching capture on for the next launch and off at
// once, and exporting the capture as a ZIP report with metadata.json.
#include "app/diagnostic.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <system_error>

#include "app/commands/dispatcher.hpp"
#include "app/state.hpp"
#include "app/zip_archive.hpp"
#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/regular_file.hpp"
#include "base/version.hpp"

namespace kestu::app::commands {

namespace fs = std::filesystem;

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that show the
// time exactly.
std::string format_export_time(std::chrono::system_clock::time_point time);

namespace {

// Takes the number as an argument because close() on the export file returns its error instead of
// leaving it to be read from errno.
std::string errno_text(int error) {
    return std::generic_category().message(error);
}

// The error_code overload keeps a failed lookup from throwing. Such a failure reads as "no file",
// so the status then reports no data and an export leaves diag.tmp out.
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
    // A file that is already gone is not an error for remove, and other failures land in `ec`
    // instead of being thrown, so this can be called when nothing was captured.
    std::error_code ec;
    fs::remove(state.diag_path, ec);
}

// Gives the text only when the input holds a complete zlib stream. Damaged or cut-off data gives
// nullopt, never the part decoded so far, and redact_capture then keeps the line as it was.
std::optional<std::string> inflate_text(std::span<const unsigned char> compressed) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    // zlib declares next_in without const but only reads through it, so casting the const away
    // does not let the input be changed.
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char chunk[4096];
    int status = Z_OK;
    while (status == Z_OK) {
        // The same 4096-byte chunk is offered afresh each round. What inflate left unused is
        // subtracted: with avail_out at 1000 afterwards, 3096 bytes are appended. This also holds
        // for the last, partly filled round.
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    // Runs before the status is judged, so zlib's internal state is freed on the failing path as
    // well.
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
        // `line` views the caller's buffer, not `capture` itself, so it stays valid when the
        // prefix is removed below. Without a newline `end` is npos and the line is all that
        // remains. For "a\nb" the rounds give "a" with a newline and "b" without, and the output
        // ends without one too.
        const std::string_view line = capture.substr(0, end);
        const bool has_newline = end != std::string_view::npos;
        capture.remove_prefix(has_newline ? end + 1 : capture.size());
        std::optional<std::string> replaced;
        if (auto compressed = base::crypto::base64_decode(line)) {
            if (auto text = inflate_text(*compressed)) {
                // A line is encoded again only if redaction changed its text. Compressing an
                // unchanged line again could give different bytes for the same content.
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
    metadata["version"] = base::version();
    metadata["os"] = "linux";
    metadata["arch"] = "x86_64";
    metadata["hostname"] = short_host_name();
    metadata["exported_at"] = format_export_time(now);
    return metadata.dump(2);
}

// Adds one report entry: deflated, dated 1980-01-01 00:00:00 and without permission attributes.
// `data` must live until the archive finishes.
zip::Result<void> add_report_entry(zip::Writer& report, const std::string& name,
                                   std::string_view data) {
    // The writer hands back the entry's index, and the calls below use it to set that entry's
    // attributes. The first failure ends the function with its error.
    auto index = report.add(name, data);
    KESTU_TRY(index);
    KESTU_TRY(report.set_compression(*index, zip::Compression::deflate));
    // In the DOS date the day fills the low five bits and the month the next four, so 0x0021 is 1
    // * 32 + 1: month 1, day 1, with year 0 counted from 1980. A date of plain 0 would name month
    // 0 and day 0.
    KESTU_TRY(report.set_dos_time(*index, 0x0000, 0x0021));
    return report.set_dos_attributes(*index, 0);
}

Result fail(std::string text) {
    return std::unexpected(to_command_error(std::move(text)));
}

// The two members are independent: "active" is the flag of this launch, while "has_data" only
// tells whether the capture file exists.
Result diagnostic_get_status(AppState& state, const Args&) {
    json::OrderedJson status = json::OrderedJson::object();
    status["active"] = diagnostic_mode_flag.load();
    status["has_data"] = file_exists(state.diag_path);
    return status;
}

// Only the stored setting changes. The in-memory flag is left alone, so diagnostic_get_status does
// not turn active because of this call.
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

// Builds the whole archive in memory and then writes it in one go. The destination is opened
// first, so an unusable path fails before the capture is read. Each failure returns before
// stop_capture, which leaves the capture file and the mode as they were for another try.
Result diagnostic_export(AppState& state, const Args& args) {
    auto export_path = args.required_path("exportPath");
    if (!export_path)
        return std::unexpected(export_path.error());

    // The report holds the capture: only its owner may read it.
    auto file = base::open_regular_file(*export_path, base::OpenFor::replacing, 0600);
    if (!file)
        return fail(fmt::format("Failed to create export file: {}", file.error().text()));
    (void)::fchmod(file->get(), 0600);

    auto report = zip::Writer::create();
    if (!report)
        return fail(fmt::format("Failed to start metadata.json in zip: {}", report.error().text));
    const std::string metadata = metadata_json(std::chrono::system_clock::now());
    if (auto added = add_report_entry(*report, "metadata.json", metadata); !added)
        return fail(fmt::format("Failed to start metadata.json in zip: {}", added.error().text));

    // Declared outside the block because the writer refers to the text until finish(). A string
    // local to the block would be destroyed before the archive is built. `metadata` has to stay
    // alive for the same reason.
    std::string capture;
    if (file_exists(state.diag_path)) {
        auto contents = base::read_regular_file(state.diag_path);
        if (!contents)
            return fail(fmt::format("Failed to read diag.tmp: {}", contents.error().text()));
        capture = redact_capture(*contents);
        if (auto added = add_report_entry(*report, "diag.tmp", capture); !added)
            return fail(fmt::format("Failed to start diag.tmp in zip: {}", added.error().text));
    }

    auto bytes = report->finish();
    if (!bytes)
        return fail(fmt::format("Failed to finalize zip: {}", bytes.error().text));
    if (auto written = base::write_all(file->get(), *bytes); !written)
        return fail(fmt::format("Failed to finalize zip: {}", written.error().text()));
    // Closed by hand because a delayed write error may show up only at close, and a destructor
    // could not report it. Success must be known before the capture is deleted below.
    if (const int closed = file->close(); closed != 0)
        return fail(fmt::format("Failed to finalize zip: {}", errno_text(closed)));

    // The only step that destroys data, so it comes after the report has been written and closed.
    // A successful export also ends diagnostic mode.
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
    // The cast to seconds rounds toward zero, so a time before 1970 leaves a negative remainder.
    // Half a second before the epoch gives 0 s and -500,000,000 ns, which becomes -1 s and
    // 500,000,000 ns and prints as 1969-12-31T23:59:59.500+00:00.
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
    // The coarsest unit that divides evenly wins, so the tests must run from milliseconds down.
    // 120,000,000 ns prints ".120", and 120,500,000 ns fails the first test and prints ".120500".
    // The zero padding keeps leading zeros: 5,000,000 ns is ".005".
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
