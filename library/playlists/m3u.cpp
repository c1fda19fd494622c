#include "library/playlists/m3u.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A line of a list written by a Windows tool or an older player, as UTF-8.
std::string windows_1252_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const char32_t code = byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : byte;
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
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

    M3uPlaylist playlist;
    playlist.path = path;
    std::optional<PendingInfo> pending;
    std::size_t line_number = 0;
    std::string line;
    std::array<char, kReadBufferSize> buffer;

    // ".m3u8" names UTF-8; a plain ".m3u" is as often in the Windows code page.
    const bool utf8_only = base::to_lower_ascii(path.extension().native()) == ".m3u8";
    std::string decoded;
    auto finish_line = [&]() -> std::expected<void, M3uError> {
        std::string_view text = line;
        if (line_number == 0 && text.starts_with(kByteOrderMark)) {
            text.remove_prefix(kByteOrderMark.size());
        }
        if (!base::is_valid_utf8(text)) {
            if (utf8_only) {
                return std::unexpected(
                    M3uError{M3uError::Kind::io, "stream did not contain valid UTF-8"});
            }
            decoded = windows_1252_to_utf8(text);
            text = decoded;
        }
        if (text.ends_with('\n')) {
            text.remove_suffix(1);
            if (text.ends_with('\r')) {
                text.remove_suffix(1);
            }
        }
        take_line(text, line_number, playlist, pending);
        ++line_number;
        line.clear();
        return {};
    };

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
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            const std::size_t newline = chunk.find('\n');
            if (newline == std::string_view::npos) {
                line.append(chunk);
                break;
            }
            line.append(chunk.substr(0, newline + 1));
            chunk.remove_prefix(newline + 1);
            KESTU_TRY(finish_line());
        }
    }
    if (!line.empty()) {
        KESTU_TRY(finish_line());
    }
    return playlist;
}

std::filesystem::path resolve_m3u_entry_path(std::string_view base,
                                             const std::filesystem::path& entry) {
    const std::string& entry_text = entry.native();
    if (entry.is_absolute()) {
        return entry;
    }
    std::filesystem::path joined(base::join(base, entry_text));
    // A NUL byte would cut the name short for the file system and test some other file.
    if (joined.native().find('\0') != std::string::npos) {
        return joined;
    }
    struct stat info {};
    if (::stat(joined.c_str(), &info) != 0) {
        return joined;
    }
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(joined, error);
    if (error) {
        return joined;
    }
    std::filesystem::path normal = absolute.lexically_normal();
    // A folder keeps no trailing separator ("/music/" becomes "/music"); the root stays "/".
    if (normal.has_relative_path() && !normal.has_filename()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace kestu::library
