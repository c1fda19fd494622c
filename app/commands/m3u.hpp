#pragma once

// The M3U commands' pieces that are useful on their own: the exported file's text, and the file
// names an export of every playlist into one folder uses.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "library/database/records.hpp"

namespace kestu::app::commands {

// The extended M3U text of the tracks, in order: "#EXTM3U", then per track "#EXTINF:{secs},{title}"
// and its path, every line ending in "\n". The title is "{artist} - {title}" when the track has
// an artist; line breaks in it become spaces so that each entry stays on its two lines. With
// `relative_to`, a path inside that folder is written as the part below it.
std::string m3u_text(std::span<const library::Track> tracks,
                     const std::optional<std::filesystem::path>& relative_to);

// The file names ("{name}.m3u") for exporting playlists with these names into one folder, in the
// same order: characters that cannot stand in a file name on any system the files may travel to
// (path separators, `:*?"<>|` and control characters) become "_", and a name already taken in
// this run gets " (2)", " (3)", ... so that no export overwrites another's file.
std::vector<std::string> export_file_names(std::span<const std::string> playlist_names);

}  // namespace kestu::app::commands
