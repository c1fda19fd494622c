#pragma once

// Reading one audio file into a Track record: tags and stream properties through the tag reader,
// with the FFmpeg probe as the fallback. Nothing here touches the database; every record is new
// and unsaved, and the caller decides what to store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "library/database/records.hpp"

namespace kestu::library {

// Why one file's tags and stream properties could not be read.
class MetadataError {
  public:
    enum class Kind : std::uint8_t { IoError, ParseError, UnsupportedFormat };

    static MetadataError io_error(std::error_code error);
    static MetadataError parse_error(std::string message);
    static MetadataError unsupported_format();

    Kind kind() const noexcept { return kind_; }
    // The system error of IoError (its cause); none for the other kinds.
    std::optional<std::error_code> cause() const;
    // The message of ParseError; empty for the other kinds.
    const std::string& message() const noexcept { return message_; }

    // "Failed to read file: {}" (the I/O error's text, "... (os error N)"),
    // "Failed to parse audio file: {}" or "Unsupported format".
    std::string text() const;
    // The kind with its payload: "IoError(...)", "ParseError(\"...\")", "UnsupportedFormat".
    std::string debug() const;

    friend bool operator==(const MetadataError&, const MetadataError&) = default;

  private:
    MetadataError(Kind kind, std::error_code io, std::string message)
        : kind_(kind), io_(io), message_(std::move(message)) {}

    Kind kind_;
    std::error_code io_;
    std::string message_;
};

template <class T>
using MetadataResult = std::expected<T, MetadataError>;

// The text a file whose path is not valid UTF-8 fails with (inside ParseError): such a path could
// not be stored so that it names the file again.
inline constexpr std::string_view kPathNotUtf8 = "path is not valid UTF-8";

// The FFmpeg probe's signature, so tests can stand in for it.
using MetadataProbe = std::function<MetadataResult<Track>(const std::filesystem::path& path,
                                                          std::int64_t library_id)>;

// One file's Track: tags, stream properties (duration, sample rate, bit depth, channels, bitrate,
// codec from the container type) and file facts (size, modification time in whole Unix seconds,
// 0 before 1970). id, added_at and play_count are 0; album_id, artist_id, last_played, rating and
// the CUE fields are none.
//
// When the tag reader cannot read the file or reports no sample rate, the whole record is the
// probe's (or its error); when it reports a zero duration, only the probe's duration is taken.
// At most one probe runs per call. A path that is not valid UTF-8 fails at once with
// ParseError(kPathNotUtf8), without a probe. Blocks; safe to call from many threads at once.
MetadataResult<Track> extract_metadata(const std::filesystem::path& path, std::int64_t library_id);
// The same with another probe in place of extract_metadata_ffmpeg.
MetadataResult<Track> extract_metadata(const std::filesystem::path& path, std::int64_t library_id,
                                       const MetadataProbe& probe);

// The whole record read through the loaded FFmpeg set. Fails at once with UnsupportedFormat while
// FFmpeg is not loaded; with IoError when the file's size and time cannot be read; otherwise with
// ParseError("Decode error: ...") when FFmpeg cannot open or understand the file.
MetadataResult<Track> extract_metadata_ffmpeg(const std::filesystem::path& path,
                                              std::int64_t library_id);

// ---- Helpers shared with the CUE-sheet reader ----

// The file name's stem: the last component up to its last dot, except that a name whose only dot
// is its first character stays whole (song.flac gives song, a.b.flac a.b, name. name, .hidden
// .hidden); bytes that are not UTF-8 become U+FFFD. "Unknown" when there is no last component.
std::string title_from_file_name(const std::filesystem::path& path);

// A file time as whole seconds since the Unix epoch, rounded down; 0 for a time before 1970.
std::int64_t unix_seconds_or_zero(std::filesystem::file_time_type time);

}  // namespace kestu::library
