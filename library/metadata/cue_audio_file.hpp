#pragma once

// The audio file a CUE sheet cuts into tracks, found from the name its FILE line gives.

#include <expected>
#include <filesystem>
#include <string_view>

#include "library/metadata/cue_sheet.hpp"

namespace kestu::library {

// The audio file the first FILE entry names: the sheet's folder joined with the name (an absolute
// name stands for itself) when anything exists there, else the name's stem with "ape", "flac",
// "wav", "mp3", "wv", "m4a", "ogg", "opus" in turn, in the sheet's own folder. Existence is tested
// through links. AudioFileNotFound carries the path the FILE line names.
std::expected<std::filesystem::path, CueError> resolve_cue_audio_file(
    const std::filesystem::path& sheet_folder, std::string_view file_name);

}  // namespace kestu::library
