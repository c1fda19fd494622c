#pragma once

// The virtual tracks of a CUE sheet: one track row per TRACK of its audio file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "library/database/records.hpp"
#include "library/metadata/cue_sheet.hpp"
#include "library/metadata/extract_metadata.hpp"

namespace kestu::library {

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
