#pragma once

// CUE sheets: the parser. The sheet's audio file is found by cue_audio_file.hpp, the virtual
// tracks it cuts that file into are made by cue_tracks.hpp.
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
#include <vector>

#include "core/duration.hpp"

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
    // Read with the rest of the sheet, but no track takes them: a sheet's tracks have no genre
    // and no year of their own (their columns' entries say which fields they take).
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

// Parses sheet text (one leading byte-order mark dropped; LF or CRLF line ends). Never fails.
CueSheet parse_cue_text(std::string_view text);

// Reads and parses the sheet at `path`: Io when it cannot be opened, Parse when reading it fails
// part way.
std::expected<CueSheet, CueError> read_cue_sheet(const std::filesystem::path& path);

}  // namespace kestu::library
