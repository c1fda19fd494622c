#pragma once

// Covers from the user's own files: an image lying beside the music, or the picture embedded in
// an audio file's tag.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kestu::library {

// The image file names looked for, in order; each is tried as written and then in upper case.
inline constexpr std::string_view kFolderCoverNames[] = {
    "cover.jpg",  "cover.jpeg", "cover.png",   "folder.jpg",   "folder.jpeg",
    "folder.png", "album.jpg",  "album.jpeg",  "album.png",    "front.jpg",
    "front.jpeg", "front.png",  "artwork.jpg", "artwork.jpeg", "artwork.png"};

// The first of `folder`/name, `folder`/NAME for the names above (30 tries) that is a regular
// file, links followed; a folder or other entry of such a name is passed over. No file's
// contents are read.
std::optional<std::filesystem::path> find_folder_cover(const std::filesystem::path& folder);

// A copy of the data of the first picture of the file's main tag (ID3v2 for MP3, AAC, WAV and
// AIFF; Vorbis comments for FLAC, Ogg Vorbis, Opus and Speex; the APE tag for APE, Musepack and
// WavPack; the item list for MP4), or of its first tag when it has none of that kind, whatever
// the picture's type. None when the file cannot be read, has no tag, or that tag holds no
// picture; pictures in the file's other tags are not looked at.
std::optional<std::vector<std::uint8_t>> extract_embedded_cover(const std::filesystem::path& path);

// "png" when the data begins with 89 50 4E 47, else "jpg" (JPEG, any other format, short data).
std::string_view cover_extension(const std::vector<std::uint8_t>& data);

}  // namespace kestu::library
