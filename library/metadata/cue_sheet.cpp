/*
 * Builds a sheet from CUE text held in memory or read from a file in blocks. Both ways cut the
 * input at line feeds, drop a leading byte order mark and hand the lines in order to the same
 * parser. The parser's state is the sheet so far: the last FILE and its last TRACK decide where
 * the next command's value lands. Lines it cannot use do not fail the sheet, so the result may
 * have no files or tracks; the errors returned here come from opening or reading the file.
 */
#include "library/metadata/cue_sheet.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include "base/os_error.hpp"
#include "base/text.hpp"

namespace kestu::library {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// A longer line is no CUE command; it is passed over without being kept in memory.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::uint64_t kFramesPerSecond = 75;

std::string io_text(std::error_code error) {
    return base::os_error_text(error);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The first word of `text` (after blanks), and what follows it (blanks dropped).
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
    text = base::trim_blanks(text);
    std::size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) {
        ++end;
    }
    // "INDEX 01 00:02:00" gives "INDEX" and "01 00:02:00"; a blank line gives two empty views.
    return {text.substr(0, end), base::trim_blanks(text.substr(end))};
}

// A quoted value up to its closing quote (or the end of the line), else the rest of the line.
std::string_view value_of(std::string_view rest) {
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        // There is no escape for a quote inside the value: the next one ends it, and what follows
        // is ignored.
        const auto close = rest.find('"');
        return close == std::string_view::npos ? rest : rest.substr(0, close);
    }
    return rest;
}

// FILE "name" TYPE, or FILE name TYPE with the type word after the last blank.
std::string_view file_name_of(std::string_view rest) {
    if (!rest.empty() && rest.front() == '"') {
        return value_of(rest);
    }
    // The name may hold blanks itself: my album.wav WAVE gives "my album.wav". A single word is
    // taken as the name, without a type.
    const auto last_blank = rest.find_last_of(" \t");
    if (last_blank == std::string_view::npos) {
        return rest;
    }
    return base::trim_blanks(rest.substr(0, last_blank));
}

std::optional<std::uint64_t> digits_of(std::string_view text) {
    // Eighteen digits fit in 64 bits, so the sum below cannot overflow. Signs and blanks are
    // refused in the loop.
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// mm:ss:ff, ff frames at 75 per second: seconds 0 to 59, frames 0 to 74, minutes unbounded (a
// single file may run past 99). The error says what is wrong with the text.
std::expected<core::Duration, std::string> index_time(std::string_view text) {
    const auto first = text.find(':');
    // With no first colon this is npos too, so the one test below covers both.
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    const auto bad = [&](std::string_view why) {
        return std::unexpected(fmt::format("bad time \"{}\" ({})", text, why));
    };
    if (second == std::string_view::npos) {
        return bad("not mm:ss:ff");
    }
    const auto minutes = digits_of(text.substr(0, first));
    const auto seconds = digits_of(text.substr(first + 1, second - first - 1));
    // Takes everything after the second colon, so a third colon makes it fail as a number.
    const auto frames = digits_of(text.substr(second + 1));
    if (!minutes || !seconds || !frames) {
        return bad("not mm:ss:ff");
    }
    if (*seconds >= 60) {
        return bad("seconds must be 0 to 59");
    }
    if (*frames >= kFramesPerSecond) {
        return bad("frames must be 0 to 74");
    }
    // With minutes bounded like this the frame count below cannot overflow.
    constexpr std::uint64_t kMaxMinutes = std::numeric_limits<std::uint64_t>::max() / 60 / 75 / 2;
    if (*minutes > kMaxMinutes) {
        return bad("too many minutes");
    }
    // "03:25:40" is 205 seconds, so 205 * 75 + 40 = 15415 frames; that splits into 205 whole
    // seconds and 40 frames, or 533333333 nanoseconds, rounded down.
    const std::uint64_t total_frames = (*minutes * 60 + *seconds) * kFramesPerSecond + *frames;
    const auto whole = total_frames / kFramesPerSecond;
    const auto nanos = static_cast<std::uint32_t>(
        (total_frames % kFramesPerSecond) * core::Duration::kNanosPerSecond / kFramesPerSecond);
    return core::Duration(whole, nanos);
}

// Builds the sheet one line at a time.
class CueParser {
  public:
    void line(std::string_view text) {
        // Lines are cut at the line feed alone, so a CRLF file leaves its carriage return here.
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        // Only this line is dropped; the parser goes on with the next one.
        if (!base::is_valid_utf8(text)) {
            return;
        }
        const auto [command, rest] = split_word(text);
        if (base::equals_ignoring_ascii_case(command, "FILE")) {
            const std::string_view name = file_name_of(rest);
            if (!name.empty()) {
                // The new entry has no tracks, so until its first TRACK line there is no current
                // track, and a TITLE or PERFORMER goes to the sheet.
                sheet_.files.push_back(CueFile{std::string(name), {}});
            }
        } else if (base::equals_ignoring_ascii_case(command, "TRACK")) {
            // A TRACK before any FILE has no entry to join and is dropped. Just the number is kept
            // from the line, not the type word after it.
            if (!sheet_.files.empty()) {
                sheet_.files.back().tracks.push_back(
                    CueTrack{std::string(split_word(rest).first), {}, {}, {}});
            }
        } else if (base::equals_ignoring_ascii_case(command, "INDEX")) {
            CueTrack* track = current_track();
            const auto [number, time_text] = split_word(rest);
            const auto time = index_time(split_word(time_text).first);
            if (track != nullptr && !number.empty() && time) {
                track->indexes.push_back(CueIndex{std::string(number), *time});
            } else if (track != nullptr && number == "01" && !track->unreadable_start) {
                // Number "01" is not empty and the track exists, so the branch above can only have
                // failed on the time, and error() is valid here. The first such error is kept.
                track->unreadable_start = time.error();
            }
        } else if (base::equals_ignoring_ascii_case(command, "TITLE")) {
            set_text(current_track() != nullptr ? current_track()->title : sheet_.title, rest);
        } else if (base::equals_ignoring_ascii_case(command, "PERFORMER")) {
            set_text(current_track() != nullptr ? current_track()->performer : sheet_.performer,
                     rest);
        } else if (base::equals_ignoring_ascii_case(command, "REM") && current_track() == nullptr) {
            // GENRE and DATE are taken only while there is no current track; a REM line below a
            // TRACK is ignored.
            const auto [field, value] = split_word(rest);
            if (base::equals_ignoring_ascii_case(field, "GENRE")) {
                set_text(sheet_.genre, value);
            } else if (base::equals_ignoring_ascii_case(field, "DATE")) {
                set_text(sheet_.date, value);
            }
        }
    }

    // Moves the sheet out, so this must be the last call on a parser.
    CueSheet finish() { return std::move(sheet_); }

  private:
    // The most recent TRACK of the current FILE.
    CueTrack* current_track() {
        if (sheet_.files.empty() || sheet_.files.back().tracks.empty()) {
            return nullptr;
        }
        // Points into a vector that the next TRACK or FILE line may reallocate, so it is fetched
        // anew for each line and never kept.
        return &sheet_.files.back().tracks.back();
    }

    static void set_text(std::optional<std::string>& field, std::string_view rest) {
        // A repeated command replaces the earlier value, and TITLE "" stores an empty text, which
        // is not the same as no title.
        field = std::string(value_of(rest));
    }

    CueSheet sheet_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

CueError CueError::io(std::error_code error) {
    return CueError(Kind::Io, io_text(error));
}
CueError CueError::parse(std::string message) {
    return CueError(Kind::Parse, std::move(message));
}
CueError CueError::no_audio_file() {
    return CueError(Kind::NoAudioFile, {});
}
CueError CueError::audio_file_not_found(std::filesystem::path path) {
    // A path's bytes need not be UTF-8, but the message is text, so it is converted here.
    return CueError(Kind::AudioFileNotFound, base::utf8_lossy(path.native()));
}
CueError CueError::no_tracks() {
    return CueError(Kind::NoTracks, {});
}

std::string CueError::text() const {
    switch (kind_) {
        case Kind::Io:
            return "Failed to read CUE file: " + detail_;
        case Kind::Parse:
            return "Failed to parse CUE file: " + detail_;
        case Kind::NoAudioFile:
            return "No audio file specified in CUE sheet";
        case Kind::AudioFileNotFound:
            return "Audio file not found: " + detail_;
        case Kind::NoTracks:
            return "No tracks found in CUE sheet";
    }
    return {};
}

CueSheet parse_cue_text(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    CueParser parser;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a line feed, end is npos and substr takes all that is left, so a last line that
        // is not terminated is still parsed.
        parser.line(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return parser.finish();
}

std::expected<CueSheet, CueError> read_cue_sheet(const std::filesystem::path& path) {
    // Not blocking, so that a pipe under a sheet's name cannot hold the scan up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(CueError::io(std::error_code(errno, std::generic_category())));
    }
    struct stat info {};
    // The open descriptor is examined, not the path, so the file tested is the one that is read.
    // Folders, pipes and devices are refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(CueError::parse("not a regular file"));
    }
    // From here the stream owns the descriptor and closes it; if fdopen fails it is still ours to
    // close.
    const std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(CueError::io(std::error_code(error, std::generic_category())));
    }
    CueParser parser;
    std::array<char, kReadBufferBytes> buffer{};
    std::string line;
    bool line_too_long = false;
    bool first_line = true;
    const auto finish_line = [&] {
        std::string_view text = line;
        if (first_line && text.starts_with(kByteOrderMark)) {
            text.remove_prefix(kByteOrderMark.size());
        }
        // An overlong line is skipped, but the flags and the buffer below are reset for it as
        // well, or the next line would be lost too.
        if (!line_too_long) {
            parser.line(text);
        }
        first_line = false;
        line_too_long = false;
        line.clear();
    };
    while (true) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        std::string_view chunk(buffer.data(), got);
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            // Eight full blocks make exactly 65536 bytes and are kept; one byte more drops the
            // line. The flag then stays set until the line feed, so later pieces of the same line
            // are not collected as a new one.
            if (line.size() + piece.size() > kMaxLineBytes) {
                line_too_long = true;
                line.clear();
            } else if (!line_too_long) {
                line.append(piece);
            }
            // The line goes on in the next block; what was collected stays in the buffer until
            // then.
            if (end == std::string_view::npos) {
                break;
            }
            finish_line();
            chunk.remove_prefix(end + 1);
        }
        // A short read means the end of the file or an error; ferror below tells which.
        if (got < buffer.size()) {
            break;
        }
    }
    if (std::ferror(file.get()) != 0) {
        // EIO stands in when errno was left at 0, so the message does not report success as the
        // cause.
        const int error = errno != 0 ? errno : EIO;
        return std::unexpected(CueError::parse(
            fmt::format("Io({})", io_text(std::error_code(error, std::generic_category())))));
    }
    // Handles a last line with no line feed after it. The flag is tested too because an overlong
    // line leaves the buffer empty.
    if (!line.empty() || line_too_long) {
        finish_line();
    }
    return parser.finish();
}

}  // namespace kestu::library
