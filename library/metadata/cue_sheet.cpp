#include "library/metadata/cue_sheet.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "base/decimal.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "decoder/ffmpeg/metadata.hpp"

namespace kestu::library {

namespace {

constexpr std::string_view kTarget = "kestu_library::scanner";
constexpr std::size_t kReadBufferBytes = 8192;
// A longer line is no CUE command; it is passed over without being kept in memory.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::uint64_t kFramesPerSecond = 75;

constexpr std::string_view kFallbackExtensions[] = {"ape", "flac", "wav", "mp3",
                                                    "wv",  "m4a",  "ogg", "opus"};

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
    return {text.substr(0, end), base::trim_blanks(text.substr(end))};
}

// A quoted value up to its closing quote (or the end of the line), else the rest of the line.
std::string_view value_of(std::string_view rest) {
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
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
    const auto last_blank = rest.find_last_of(" \t");
    if (last_blank == std::string_view::npos) {
        return rest;
    }
    return base::trim_blanks(rest.substr(0, last_blank));
}

std::optional<std::uint64_t> digits_of(std::string_view text) {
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
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    const auto bad = [&](std::string_view why) {
        return std::unexpected(fmt::format("bad time \"{}\" ({})", text, why));
    };
    if (second == std::string_view::npos) {
        return bad("not mm:ss:ff");
    }
    const auto minutes = digits_of(text.substr(0, first));
    const auto seconds = digits_of(text.substr(first + 1, second - first - 1));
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
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        if (!base::is_valid_utf8(text)) {
            return;
        }
        const auto [command, rest] = split_word(text);
        if (base::equals_ignoring_ascii_case(command, "FILE")) {
            const std::string_view name = file_name_of(rest);
            if (!name.empty()) {
                sheet_.files.push_back(CueFile{std::string(name), {}});
            }
        } else if (base::equals_ignoring_ascii_case(command, "TRACK")) {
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
                track->unreadable_start = time.error();
            }
        } else if (base::equals_ignoring_ascii_case(command, "TITLE")) {
            set_text(current_track() != nullptr ? current_track()->title : sheet_.title, rest);
        } else if (base::equals_ignoring_ascii_case(command, "PERFORMER")) {
            set_text(current_track() != nullptr ? current_track()->performer : sheet_.performer,
                     rest);
        } else if (base::equals_ignoring_ascii_case(command, "REM") && current_track() == nullptr) {
            const auto [field, value] = split_word(rest);
            if (base::equals_ignoring_ascii_case(field, "GENRE")) {
                set_text(sheet_.genre, value);
            } else if (base::equals_ignoring_ascii_case(field, "DATE")) {
                set_text(sheet_.date, value);
            }
        }
    }

    CueSheet finish() { return std::move(sheet_); }

  private:
    // The most recent TRACK of the current FILE.
    CueTrack* current_track() {
        if (sheet_.files.empty() || sheet_.files.back().tracks.empty()) {
            return nullptr;
        }
        return &sheet_.files.back().tracks.back();
    }

    static void set_text(std::optional<std::string>& field, std::string_view rest) {
        field = std::string(value_of(rest));
    }

    CueSheet sheet_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The stem of a FILE name's last component: a name written on another system may use "\".
std::string fallback_stem(std::string_view file_name) {
    if (const auto separator = file_name.find_last_of("/\\"); separator != std::string_view::npos) {
        file_name.remove_prefix(separator + 1);
    }
    const auto dot = file_name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        file_name = file_name.substr(0, dot);
    }
    return std::string(file_name);
}

bool exists_through_links(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

struct TrackEntry {
    std::optional<std::string> title;
    std::optional<std::string> performer;
    core::Duration start;
    std::optional<core::Duration> end;
    std::uint32_t number = 0;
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

std::string CueTracksError::text() const {
    if (const auto* cue = std::get_if<CueError>(&error_)) {
        return cue->text();
    }
    if (const auto* metadata = std::get_if<MetadataError>(&error_)) {
        return metadata->text();
    }
    return io_text(std::get<std::error_code>(error_));
}

CueSheet parse_cue_text(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    CueParser parser;
    while (!text.empty()) {
        const auto end = text.find('\n');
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
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(CueError::parse("not a regular file"));
    }
    const std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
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
            if (line.size() + piece.size() > kMaxLineBytes) {
                line_too_long = true;
                line.clear();
            } else if (!line_too_long) {
                line.append(piece);
            }
            if (end == std::string_view::npos) {
                break;
            }
            finish_line();
            chunk.remove_prefix(end + 1);
        }
        if (got < buffer.size()) {
            break;
        }
    }
    if (std::ferror(file.get()) != 0) {
        const int error = errno != 0 ? errno : EIO;
        return std::unexpected(CueError::parse(
            fmt::format("Io({})", io_text(std::error_code(error, std::generic_category())))));
    }
    if (!line.empty() || line_too_long) {
        finish_line();
    }
    return parser.finish();
}

std::expected<std::filesystem::path, CueError> resolve_cue_audio_file(
    const std::filesystem::path& sheet_folder, std::string_view file_name) {
    const std::filesystem::path named = sheet_folder / std::filesystem::path(file_name);
    if (exists_through_links(named)) {
        return named;
    }
    const std::string stem = fallback_stem(file_name);
    for (const std::string_view extension : kFallbackExtensions) {
        std::filesystem::path candidate = sheet_folder / fmt::format("{}.{}", stem, extension);
        if (exists_through_links(candidate)) {
            return candidate;
        }
    }
    return std::unexpected(CueError::audio_file_not_found(named));
}

std::expected<std::vector<Track>, CueTracksError> cue_to_virtual_tracks(
    const std::filesystem::path& sheet_path, std::int64_t library_id) {
    return cue_to_virtual_tracks(sheet_path, library_id,
                                 [](const std::filesystem::path& path, std::int64_t id) {
                                     return extract_metadata(path, id);
                                 });
}

std::expected<std::vector<Track>, CueTracksError> cue_to_virtual_tracks(
    const std::filesystem::path& sheet_path, std::int64_t library_id,
    const MetadataProbe& read_audio) {
    const std::filesystem::path folder =
        sheet_path.has_parent_path() ? sheet_path.parent_path() : std::filesystem::path(".");

    auto sheet = read_cue_sheet(sheet_path);
    KESTU_TRY(sheet);
    if (sheet->files.empty()) {
        return std::unexpected(CueError::no_audio_file());
    }
    const CueFile& file = sheet->files.front();
    auto audio_path = resolve_cue_audio_file(folder, file.name);
    KESTU_TRY(audio_path);

    std::vector<TrackEntry> entries;
    entries.reserve(file.tracks.size());
    std::set<std::uint32_t> numbers;
    for (std::size_t position = 0; position < file.tracks.size(); ++position) {
        const CueTrack& track = file.tracks[position];
        TrackEntry entry;
        entry.number = base::parse_decimal<std::uint32_t>(track.number)
                           .value_or(static_cast<std::uint32_t>(position + 1));
        const auto start = std::find_if(track.indexes.begin(), track.indexes.end(),
                                        [](const CueIndex& index) { return index.number == "01"; });
        if (start == track.indexes.end()) {
            return std::unexpected(CueError::parse(
                track.unreadable_start
                    ? fmt::format("Track {} has no readable INDEX 01: {}", track.number,
                                  *track.unreadable_start)
                    : fmt::format("Track {} has no INDEX 01", track.number)));
        }
        entry.start = start->time;
        entry.title = track.title;
        entry.performer = track.performer;
        if (!numbers.insert(entry.number).second) {
            // Stored under the same number, the later track replaces the earlier one.
            KLOG_WARN(kTarget, "CUE sheet {} lists track number {} more than once",
                      base::utf8_lossy(sheet_path.native()), entry.number);
        }
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) {
        return std::unexpected(CueError::no_tracks());
    }
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        entries[i].end = entries[i + 1].start;
    }

    auto audio = read_audio(*audio_path, library_id);
    KESTU_TRY(audio);
    struct stat sheet_info {};
    if (::stat(sheet_path.c_str(), &sheet_info) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    const std::int64_t sheet_modified_at =
        sheet_info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(sheet_info.st_mtim.tv_sec);

    std::vector<Track> tracks;
    tracks.reserve(entries.size());
    for (TrackEntry& entry : entries) {
        Track track;
        track.path = *audio_path;
        track.title = entry.title ? std::move(*entry.title) : fmt::format("Track {}", entry.number);
        track.artist = entry.performer ? entry.performer : sheet->performer;
        track.album = sheet->title;
        track.album_artist = sheet->performer;
        track.track_number = entry.number;
        track.disc_number = 1;
        // Saturating: a track whose successor starts earlier, or that starts past the end of the
        // audio, lasts zero.
        track.duration = entry.end ? *entry.end - entry.start : audio->duration - entry.start;
        track.sample_rate = audio->sample_rate;
        track.bit_depth = audio->bit_depth;
        track.channels = audio->channels;
        track.bitrate = audio->bitrate;
        track.codec = audio->codec;
        track.file_size = audio->file_size;
        track.library_id = library_id;
        track.modified_at = sheet_modified_at;
        track.cue_sheet_path = sheet_path;
        track.cue_track_number = entry.number;
        track.cue_start_ms = entry.start.as_millis();
        if (entry.end) {
            track.cue_end_ms = entry.end->as_millis();
        }
        tracks.push_back(std::move(track));
    }
    return tracks;
}

}  // namespace kestu::library
