#include "library/playlists/m3u.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

#include "base/expected.hpp"
#include "base/os_error.hpp"
#include "base/path.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"

namespace kestu::library {

namespace {

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kExtInf = "#EXTINF:";

// The characters of Windows-1252's bytes 0x80 to 0x9F; the five it leaves undefined keep their
// code points, as browsers read them. Every other byte is the Latin-1 character of its value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    u'\u20AC', u'\u0081', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u008D', u'\u017D', u'\u008F',
    u'\u0090', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u009D', u'\u017E', u'\u0178'};

constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// A line of a list written by a Windows tool or an older player, as UTF-8.
std::string windows_1252_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        base::append_utf8(
            out, byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : char32_t{byte});
    }
    return out;
}

// UTF-16 text (its mark already taken off) as UTF-8; a lone surrogate becomes U+FFFD and an odd
// last byte is dropped.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
    const auto unit_at = [&](std::size_t i) -> char32_t {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? first | (second << 8) : (first << 8) | second;
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t code = unit_at(i);
        if (code >= 0xD800 && code <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        base::append_utf8(out, code >= 0xD800 && code <= 0xDFFF ? char32_t{0xFFFD} : code);
    }
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal floating-point text: optional sign, then "inf", "infinity", "nan" (any case), or
// digits with an optional fraction and an optional exponent ("5", "5.", ".5", "1e3").
bool is_decimal_float(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    const std::string lower = base::to_lower_ascii(text);
    if (lower == "inf" || lower == "infinity" || lower == "nan") {
        return true;
    }
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        const std::size_t exponent_start = i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
        }
        if (i == exponent_start) {
            return false;
        }
    }
    return i == text.size();
}

// Whether a decimal text that does not fit a double is too large (rather than too small): its
// first significant digit stands at a positive power of ten.
bool is_beyond_double_range(std::string_view text) {
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        const bool negative = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+')) {
            digits.remove_prefix(1);
        }
        // Saturate: only the sign of the sum matters.
        for (const char c : digits) {
            exponent = exponent > 1'000'000'000 ? exponent : exponent * 10 + (c - '0');
        }
        exponent = negative ? -exponent : exponent;
    }
    const std::size_t dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    const std::size_t first = whole.find_first_not_of('0');
    long long position = 0;  // power of ten of the first significant digit, plus one
    if (first != std::string_view::npos) {
        position = static_cast<long long>(whole.size() - first);
    } else if (dot != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(dot + 1);
        const std::size_t nonzero = fraction.find_first_not_of('0');
        position = nonzero == std::string_view::npos ? std::numeric_limits<int>::min()
                                                     : -static_cast<long long>(nonzero);
    }
    return position + exponent > 0;
}

// The seconds of an "#EXTINF:" duration text, truncated toward zero and saturated; NaN gives 0.
std::optional<std::int64_t> parse_extinf_duration(std::string_view text) {
    if (!is_decimal_float(text)) {
        return std::nullopt;
    }
    const bool negative = text.starts_with('-');
    if (text.starts_with('+') || text.starts_with('-')) {
        text.remove_prefix(1);  // from_chars takes no "+", and the sign is applied below
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        value = is_beyond_double_range(text) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (negative) {
        value = -value;
    }
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (value >= kTwoTo63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -kTwoTo63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);  // truncates toward zero
}

struct PendingInfo {
    std::int64_t duration;
    std::string title;
};

// Applies one line (without its line ending) to the playlist being built.
void take_line(std::string_view raw, std::size_t line_number, M3uPlaylist& playlist,
               std::optional<PendingInfo>& pending) {
    const std::string_view line = base::trim_white_space(raw);
    if (line.empty()) {
        return;
    }
    if (line_number == 0 && base::equals_ignoring_ascii_case(line, "#EXTM3U")) {
        playlist.is_extended = true;
        return;
    }
    if (line.starts_with(kExtInf)) {
        const std::string_view rest = line.substr(kExtInf.size());
        const std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos) {
            return;
        }
        const auto duration = parse_extinf_duration(base::trim_white_space(rest.substr(0, comma)));
        if (!duration) {
            return;  // a malformed line leaves an earlier pending pair in place
        }
        pending =
            PendingInfo{*duration, std::string(base::trim_white_space(rest.substr(comma + 1)))};
        return;
    }
    if (line.starts_with('#')) {
        return;
    }
    M3uEntry entry;
    entry.path = std::filesystem::path(std::string(line));
    if (pending) {
        entry.duration = pending->duration;
        entry.title = std::move(pending->title);
        pending.reset();
    }
    playlist.entries.push_back(std::move(entry));
}

}  // namespace

M3uError M3uError::io(std::error_code error) {
    return M3uError{Kind::io, base::os_error_text(error)};
}

M3uError M3uError::file(const base::FileError& error) {
    if (error.not_regular()) {
        return M3uError{Kind::io, error.text()};
    }
    return io(std::error_code(error.os_error, std::generic_category()));
}

std::string M3uError::text() const {
    switch (kind) {
        case Kind::io:
            return fmt::format("Failed to read M3U file: {}", detail);
        case Kind::invalid_format:
            return fmt::format("Invalid M3U format: {}", detail);
        case Kind::no_tracks:
            break;
    }
    return "No tracks found in M3U file";
}

std::expected<M3uPlaylist, M3uError> parse_m3u(const std::filesystem::path& path) {
    auto file = base::open_regular_file(path, base::OpenFor::reading);
    if (!file) {
        return std::unexpected(M3uError::file(file.error()));
    }
    std::string bytes;
    std::array<char, kReadBufferSize> buffer;
    for (;;) {
        const ssize_t got = ::read(file->get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(M3uError::io(std::error_code(errno, std::generic_category())));
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }

    // Windows tools write "Unicode" lists as UTF-16 behind a byte-order mark.
    std::string text;
    bool from_utf16 = false;
    if (bytes.starts_with(kUtf16LeMark) || bytes.starts_with(kUtf16BeMark)) {
        text = utf16_to_utf8(std::string_view(bytes).substr(2), bytes.starts_with(kUtf16LeMark));
        from_utf16 = true;
    } else {
        text = std::move(bytes);
        if (text.starts_with(kByteOrderMark)) {
            text.erase(0, kByteOrderMark.size());
        }
    }

    M3uPlaylist playlist;
    playlist.path = path;
    std::optional<PendingInfo> pending;
    // ".m3u8" names UTF-8; a plain ".m3u" is as often in the Windows code page.
    const bool utf8_only = base::to_lower_ascii(path.extension().native()) == ".m3u8";
    std::string decoded;
    std::size_t line_number = 0;
    // Lines end in "\n", "\r\n" or, as older Mac programs wrote them, "\r" alone.
    for (std::string_view rest = text; !rest.empty(); ++line_number) {
        const std::size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
        std::string_view line = rest.substr(0, end);
        std::size_t next = end;
        if (next < rest.size()) {
            next += rest.compare(next, 2, "\r\n") == 0 ? 2 : 1;
        }
        rest.remove_prefix(next);
        if (!from_utf16 && !base::is_valid_utf8(line)) {
            if (utf8_only) {
                return std::unexpected(
                    M3uError{M3uError::Kind::io, "stream did not contain valid UTF-8"});
            }
            decoded = windows_1252_to_utf8(line);
            line = decoded;
        }
        take_line(line, line_number, playlist, pending);
    }
    return playlist;
}

namespace {

// The path of a "file://" URI (no host, or "localhost"), its %XX escapes decoded; none for any
// other text, or when an escape is malformed or decodes to NUL.
std::optional<std::string> file_uri_path(std::string_view text) {
    constexpr std::string_view kScheme = "file://";
    if (text.size() < kScheme.size() ||
        !base::equals_ignoring_ascii_case(text.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    text.remove_prefix(kScheme.size());
    if (base::equals_ignoring_ascii_case(text.substr(0, 10), "localhost/")) {
        text.remove_prefix(9);
    }
    if (!text.starts_with('/')) {
        return std::nullopt;  // another host's file
    }
    auto path = base::percent_decode(text);
    if (!path || path->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return path;
}

// The path as written, made absolute and lexically normal when it names an existing file.
std::optional<std::filesystem::path> existing_normal(const std::filesystem::path& path) {
    // A NUL byte would cut the name short for the file system and test some other file.
    if (path.native().find('\0') != std::string::npos) {
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        return std::nullopt;
    }
    std::filesystem::path normal = absolute.lexically_normal();
    // A folder keeps no trailing separator ("/music/" becomes "/music"); the root stays "/".
    if (normal.has_relative_path() && !normal.has_filename()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace

std::filesystem::path resolve_m3u_entry_path(std::string_view base,
                                             const std::filesystem::path& entry) {
    if (auto uri = file_uri_path(entry.native())) {
        return std::filesystem::path(*uri);
    }
    const std::string& entry_text = entry.native();
    const bool absolute = entry.is_absolute();
    std::filesystem::path joined =
        absolute ? entry : std::filesystem::path(base::join(base, entry_text));
    std::optional<std::filesystem::path> found = absolute ? std::nullopt : existing_normal(joined);
    if (found) {
        return *found;
    }
    // Lists written on Windows separate folders with "\": taken as "/" when the file is there
    // so and not as written. A leading "\" is the top of the drive.
    if (entry_text.find('\\') != std::string::npos && !(absolute && existing_normal(entry))) {
        std::string slashed = entry_text;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        const std::filesystem::path other = slashed.starts_with('/')
                                                ? std::filesystem::path(slashed)
                                                : std::filesystem::path(base::join(base, slashed));
        if (auto slashed_found = existing_normal(other)) {
            return *slashed_found;
        }
    }
    return joined;
}

}  // namespace kestu::library
