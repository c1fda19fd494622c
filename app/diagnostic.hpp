#pragma once

// Diagnostic capture: while diagnostic mode is on, every log record that passes the filter is also
// written as one line into `diag.tmp` in the application data folder, each line stored as the
// Base64 text of a zlib stream. Logging threads never wait: lines travel over a bounded channel
// to the thread "diag-writer", and a line that does not fit is dropped.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup.hpp"
#include "base/log.hpp"
#include "library/database/database.hpp"

namespace kestu::app {

// On only from start_diagnostic_capture until diagnostic mode is switched off; read for every
// record.
inline constinit std::atomic<bool> diagnostic_mode_flag{false};

// "2025-01-02T12:00:00.500Z": UTC, milliseconds cut (not rounded) from the fraction.
std::string format_capture_time(std::chrono::system_clock::time_point time);

// "{time} {LEVEL} {file}:{line} [{target}] {body}", the file "?" and the line 0 when unknown; the
// body is the message, then " {fields}" when there are fields (text values in double quotes).
// Secrets are redacted first (redact_secrets).
std::string format_capture_line(const log::Record& record);

// Replaces secrets with "[redacted]": e-mail addresses anywhere, and the values of PINs,
// passwords, tokens, secrets and API keys, whether given as fields or written "name=value" /
// "name: value" inside a text.
std::string redact_secrets(std::string_view text);
bool is_secret_field(std::string_view name);

// The log layer: formats and queues a line without waiting, only while the flag is on.
class DiagnosticLayer final : public log::Layer {
  public:
    explicit DiagnosticLayer(CaptureSender sender,
                             const std::atomic<bool>& flag = diagnostic_mode_flag)
        : sender_(std::move(sender)), flag_(flag) {}

    void on_record(const log::Record& record) override;

  private:
    CaptureSender sender_;
    const std::atomic<bool>& flag_;
};

// One stored line: the Base64 (RFC 4648, padded, unwrapped) of a zlib stream (level 1) of `line`;
// nullopt when compression fails.
std::optional<std::string> encode_capture_line(std::string_view line);

// "=== Kestu Diagnostic Report === version={} os=linux arch=x86_64 hostname={}", with the
// release's version (base::version()).
std::string diagnostic_header_line(std::string_view hostname);
// The host name up to its first ".", "unknown" when it cannot be read.
std::string short_host_name();

// The body of "diag-writer": appends each received line to `path` (created 0600, never
// truncated), flushing after every line, until every sender is gone. When the file cannot be
// opened it writes "Failed to open diag.tmp: {}" to standard error and ends.
void diag_writer_thread(CaptureReceiver receiver, std::filesystem::path path);

// The set-up step. Reads `diagnostic_mode`; exactly "true" turns capture on: the flag is set, the
// writer thread started with `receiver` (taken), the header queued through `sender`. Off with
// `diag_path` present: logs that data of an earlier session was found. Answers whether capture
// started; a writer thread that cannot be created is an error ("Failed to spawn diag-writer
// thread: {}").
std::expected<bool, std::string> start_diagnostic_capture(
    library::Database& db, const std::filesystem::path& diag_path, CaptureSender& sender,
    std::optional<CaptureReceiver>& receiver, std::atomic<bool>& flag = diagnostic_mode_flag);

}  // namespace kestu::app
