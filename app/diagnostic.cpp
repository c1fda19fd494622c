/*
 * Turns log records into redacted text lines and appends them, each compressed and Base64-coded by
 * itself, to a file. A record enters at DiagnosticLayer::on_record on the logging thread, where
 * the flag is tested and format_capture_line redacts and formats it; a bounded channel then
 * carries the line to the writer thread, which encodes and writes it. start_diagnostic_capture
 * sets this going: it reads the setting, raises the flag, hands the receiver to the writer and
 * queues the header. Redaction comes before queueing, so the writer sees messages and field values
 * only in their redacted form.
 */
#include "app/diagnostic.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace kestu::app {

namespace {
constexpr std::string_view kTarget = "kestu_app_lib";
constexpr std::string_view kRedacted = "[redacted]";

// The ranges are spelled out in ASCII, so the locale has no influence, and a byte of a multi-byte
// UTF-8 character ends the address.
bool is_local_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '%' || c == '+' || c == '-';
}

bool is_domain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

// '_' and '-' belong to a name, so that "access_token" and "api-key" are each read as one.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// E-mail addresses: local@domain.tld.
std::string redact_emails(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Everything before `copied` is already dealt with in `out`. The backward scan stops there, so
    // an address cannot reach into one that was just replaced.
    std::size_t copied = 0;
    for (std::size_t at = text.find('@'); at != std::string_view::npos;
         at = text.find('@', at + 1)) {
        std::size_t begin = at;
        while (begin > copied && is_local_char(text[begin - 1]))
            --begin;
        std::size_t end = at + 1;
        while (end < text.size() && is_domain_char(text[end]))
            ++end;
        while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-'))
            --end;
        const std::string_view domain = text.substr(at + 1, end - at - 1);
        const std::size_t dot = domain.find('.');
        // Not an address, as in "user@localhost". `copied` stays put, so the text goes out
        // unchanged with the next append.
        if (begin == at || domain.empty() || dot == std::string_view::npos || dot == 0)
            continue;
        out.append(text.substr(copied, begin - copied));
        out.append(kRedacted);
        copied = end;
        // The loop searches on from at + 1, which is then `end`, the first character not yet
        // handled.
        at = end - 1;
    }
    out.append(text.substr(copied));
    return out;
}

// "pin=1234", "token: abc": the value up to the next blank, comma or quote.
std::string redact_named_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Characters outside a name are copied one by one. A name is consumed whole below, so the
        // "pin" within "shopping" is never tested by itself.
        if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t name_end = i;
        while (name_end < text.size() && is_name_char(text[name_end]))
            ++name_end;
        const std::string_view name = text.substr(i, name_end - i);
        std::size_t value = name_end;
        while (value < text.size() && text[value] == ' ')
            ++value;
        // Only the name is copied here. Going back to name_end lets the next rounds copy the
        // blanks that were skipped while looking for a separator.
        if (!is_secret_field(name) || value >= text.size() ||
            (text[value] != '=' && text[value] != ':')) {
            out.append(name);
            i = name_end;
            continue;
        }
        ++value;
        while (value < text.size() && text[value] == ' ')
            ++value;
        const bool quoted = value < text.size() && text[value] == '"';
        std::size_t value_end = value + (quoted ? 1 : 0);
        // A quoted value may hold blanks and commas and runs to the next quote. An unquoted one
        // also ends at '}' or ')', which keeps a surrounding bracket: "(pin=1234)" becomes
        // "(pin=[redacted])".
        while (value_end < text.size() &&
               (quoted ? text[value_end] != '"'
                       : text[value_end] != ' ' && text[value_end] != ',' &&
                             text[value_end] != '}' && text[value_end] != ')'))
            ++value_end;
        out.append(text.substr(i, value - i));
        // For an empty value, such as pin="" or "pin=,", there is nothing to replace. `value` lies
        // past the separator, so the loop still advances.
        if (value_end == value + (quoted ? 1 : 0)) {
            i = value;  // nothing after the separator
            continue;
        }
        if (quoted)
            out.push_back('"');
        out.append(kRedacted);
        // The closing quote is written only if the text has one; an unclosed value is redacted to
        // the end of the text.
        if (quoted && value_end < text.size()) {
            out.push_back('"');
            ++value_end;
        }
        i = value_end;
    }
    return out;
}

}  // namespace

// Compares the whole name, ignoring ASCII case: "Token" matches, "token_count" does not. Both
// record fields and names found inside a text are judged by this list, so a new entry affects
// both.
bool is_secret_field(std::string_view name) {
    static constexpr std::string_view kSecretNames[] = {
        "pin",    "remote_pin", "password", "passwd",  "token", "access_token", "session_token",
        "secret", "api_key",    "apikey",   "api-key", "email", "e-mail",       "authorization"};
    for (const std::string_view secret : kSecretNames) {
        if (base::equals_ignoring_ascii_case(name, secret))
            return true;
    }
    return false;
}

std::string redact_secrets(std::string_view text) {
    return redact_named_values(redact_emails(text));
}

std::string format_capture_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch());
    // Floor, so times before the epoch still cut towards the earlier millisecond.
    auto seconds = floor<std::chrono::seconds>(ms);
    // With the floor, the remainder stays within 0 to 999: -1 ms gives second -1 and 999 ms,
    // printed as 1969-12-31T23:59:59.999Z.
    const auto millis = (ms - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm tm{};
    // gmtime_r fills the local `tm`; gmtime's shared buffer could be overwritten by another
    // logging thread.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string format_capture_line(const log::Record& record) {
    std::string fields;
    for (const log::Field& field : record.fields) {
        if (!fields.empty())
            fields.append(", ");
        // A secret name hides the whole value; under other names the value is still searched for
        // secrets.
        const std::string value =
            is_secret_field(field.name) ? std::string(kRedacted) : redact_secrets(field.value);
        if (field.quoted)
            fmt::format_to(std::back_inserter(fields), "{}=\"{}\"", field.name, value);
        else
            fmt::format_to(std::back_inserter(fields), "{}={}", field.name, value);
    }
    const std::string message = redact_secrets(record.message);
    const std::string body = fields.empty() ? message : fmt::format("{} {{{}}}", message, fields);
    return fmt::format("{} {} {}:{} [{}] {}", format_capture_time(record.time),
                       log::level_name(record.level), record.file.empty() ? "?" : record.file,
                       record.line, record.target, body);
}

void DiagnosticLayer::on_record(const log::Record& record) {
    // Tested first, so that a record costs no formatting while capture is off. The flag publishes
    // no other data, so relaxed order is enough.
    if (!flag_.load(std::memory_order_relaxed))
        return;
    // Full or closed: the line is dropped; a logging thread never waits.
    (void)sender_.try_send(format_capture_line(record));
}

std::optional<std::string> encode_capture_line(std::string_view line) {
    // compressBound gives the largest size needed; compress2 then sets `size` to the length really
    // used, to which the string is cut below. Each line is a complete stream and can be decoded
    // without its neighbours.
    uLongf size = compressBound(static_cast<uLong>(line.size()));
    std::string compressed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                  reinterpret_cast<const Bytef*>(line.data()), static_cast<uLong>(line.size()),
                  1) != Z_OK) {
        return std::nullopt;
    }
    compressed.resize(size);
    return base::crypto::base64_encode(compressed);
}

std::string diagnostic_header_line(std::string_view hostname) {
    return fmt::format(
        "=== Kestu Diagnostic Report === version={} os=linux arch=x86_64 hostname={}",
        base::version(), hostname);
}

std::string short_host_name() {
    // gethostname may leave a truncated name unterminated. It is offered one byte less than the
    // array, so the zeroed last byte still ends the text.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "unknown";
    std::string text(name);
    if (const auto dot = text.find('.'); dot != std::string::npos)
        text.resize(dot);
    return text;
}

void diag_writer_thread(CaptureReceiver receiver, std::filesystem::path path) {
    // O_APPEND keeps what an earlier session wrote. The mode counts only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const std::string error = std::system_category().message(errno);
        std::fprintf(stderr, "Failed to open diag.tmp: %s\n", error.c_str());
        return;  // the receiver goes with this frame: later lines are dropped
    }
    std::string buffer;
    buffer.reserve(8 * 1024);
    while (auto line = receiver.recv()) {
        auto encoded = encode_capture_line(*line);
        if (!encoded)
            continue;
        buffer.assign(*encoded);
        // The Base64 text is unwrapped, so this newline separates stored lines even when a message
        // has line breaks of its own.
        buffer.push_back('\n');
        // One write per line: the flush after every line. A failed write loses only this line.
        (void)base::write_all(fd, buffer);
    }
    ::close(fd);
}

std::expected<bool, std::string> start_diagnostic_capture(library::Database& db,
                                                          const std::filesystem::path& diag_path,
                                                          CaptureSender& sender,
                                                          std::optional<CaptureReceiver>& receiver,
                                                          std::atomic<bool>& flag) {
    auto stored = db.get_setting("diagnostic_mode");
    // A failed read, a missing setting and any text other than "true" all leave capture off.
    const bool on = stored && *stored && **stored == "true";
    std::error_code ignored;
    const bool exists = std::filesystem::exists(diag_path, ignored);
    if (!on) {
        if (exists) {
            KLOG_INFO(kTarget, "Diagnostic data found from previous session (crash recovery)");
        }
        return false;
    }
    // Tested before the flag is raised, so this error leaves the state unchanged.
    if (!receiver)
        return std::unexpected(std::string("Failed to spawn diag-writer thread: no receiver"));

    flag.store(true, std::memory_order_relaxed);
    try {
        // Never joined: it ends with the process.
        std::thread writer([receiver = std::move(*receiver), path = diag_path]() mutable {
            pthread_setname_np(pthread_self(), "diag-writer");
            diag_writer_thread(std::move(receiver), std::move(path));
        });
        writer.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(fmt::format("Failed to spawn diag-writer thread: {}", error.what()));
    }
    // Moving from the receiver left the optional engaged. Emptying it makes a second call with
    // capture on answer "no receiver" instead of starting a writer on a moved-from one.
    receiver.reset();
    (void)sender.try_send(diagnostic_header_line(short_host_name()));
    KLOG_INFO(kTarget, "Diagnostic mode active — capturing logs");
    return true;
}

}  // namespace kestu::app
