#pragma once

// CUE sheets: the parser, and the virtual tracks a sheet cuts its audio file into.
//
// The parser is lenient on purpose: a sheet ripped by some old tool should still give what it
// can. Lines that are not UTF-8, commands it does not know and commands not used here are passed
// over; only a sheet that cannot be read at all fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/duration.hpp"
#include "library/metadata/extract_metadata.hpp"
#include "library/database/records.hpp"

namespace kestu::library {

struct CueIndex {
    std::string number;   // exactly as written: "01" and "1" differ
    core::Duration time;  // mm:ss:ff at 75 frames per second, the frame part truncated to ns

    bool operator==(const CueIndex&) const = default;
};

struct CueTrack {
    std::string number;  // exactly as written ("01", "AA", or "" when the line had none)
    // A TITLE or PERFORMER line belongs to the most recent TRACK of the current FILE; an empty
    // value counts as present.
    std::optional<std::string> title;
    std::optional<std::string> performer;
    std::vector<CueIndex> indexes;  // in sheet order
    // Why an INDEX 01 line of this track was passed over (its time could not be read), so that
    // the missing start can be told as it is.
    std::optional<std::string> unreadable_start;

    bool operator==(const CueTrack&) const = default;
};

struct CueFile {
    std::string name;  // as written, not resolved
    std::vector<CueTrack> tracks;

    bool operator==(const CueFile&) const = default;
};

struct CueSheet {
    // TITLE, PERFORMER, REM GENRE and REM DATE lines that stand before the first TRACK of the
    // current FILE (or before any FILE); a later one replaces an earlier one.
    std::optional<std::string> title;
    std::optional<std::string> performer;
    std::optional<std::string> genre;
    std::optional<std::string> date;
    std::vector<CueFile> files;  // in sheet order

    bool operator==(const CueSheet&) const = default;
};

// The error of a sheet itself.
class CueError {
  public:
    enum class Kind : std::uint8_t { Io, Parse, NoAudioFile, AudioFileNotFound, NoTracks };

    static CueError io(std::error_code error);
    static CueError parse(std::string message);
    static CueError no_audio_file();
    static CueError audio_file_not_found(std::filesystem::path path);
    static CueError no_tracks();

    Kind kind() const noexcept { return kind_; }
    // "Failed to read CUE file: {}", "Failed to parse CUE file: {}", "No audio file specified in
    // CUE sheet", "Audio file not found: {}" (the path's text) or "No tracks found in CUE sheet".
    std::string text() const;

    friend bool operator==(const CueError&, const CueError&) = default;

  private:
    CueError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

// Everything cue_to_virtual_tracks can fail with: the sheet's own error, the audio file's
// metadata error, or the system error of reading the sheet's file times.
class CueTracksError {
  public:
    CueTracksError(CueError error) : error_(std::move(error)) {}       // NOLINT
    CueTracksError(MetadataError error) : error_(std::move(error)) {}  // NOLINT
    CueTracksError(std::error_code error) : error_(error) {}           // NOLINT

    const std::variant<CueError, MetadataError, std::error_code>& error() const { return error_; }
    // The display text of the error held; a system error as "{message} (os error {N})".
    std::string text() const;

  private:
    std::variant<CueError, MetadataError, std::error_code> error_;
};

// Parses sheet text (one leading byte-order mark dropped; LF or CRLF line ends). Never fails.
CueSheet parse_cue_text(std::string_view text);

// Reads and parses the sheet at `path`: Io when it cannot be opened, Parse when reading it fails
// part way.
std::expected<CueSheet, CueError> read_cue_sheet(const std::filesystem::path& path);

// The audio file the first FILE entry names: the sheet's folder joined with the name (an absolute
// name stands for itself) when anything exists there, else the name's stem with "ape", "flac",
// "wav", "mp3", "wv", "m4a", "ogg", "opus" in turn, in the sheet's own folder. Existence is tested
// through links. AudioFileNotFound carries the path the FILE line names.
std::expected<std::filesystem::path, CueError> resolve_cue_audio_file(
    const std::filesystem::path& sheet_folder, std::string_view file_name);

// One Track per TRACK of the sheet's first FILE, in sheet order, all with the resolved audio
// file's path and stream properties, the sheet's path, the track's number and its range in
// milliseconds (cue_end_ms none for the last one). The audio file's metadata is read once, with
// extract_metadata; `read_audio` stands in for it in tests. No partial result: the first error
// ends the call.
std::expected<std::vector<Track>, CueTracksError> cue_to_virtual_tracks(
    const std::filesystem::path& sheet_path, std::int64_t library_id);
std::expected<std::vector<Track>, CueTracksError> cue_to_virtual_tracks(
    const std::filesystem::path& sheet_path, std::int64_t library_id,
    const MetadataProbe& read_audio);

}  // namespace kestu::library
