/*
 * Turns the name in a CUE sheet's FILE line into a path that exists. The exact name is tried
 * first, then its stem with a fixed list of extensions, so a sheet that names album.wav still
 * finds album.flac beside it.
 */
#include "library/metadata/cue_audio_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>

namespace kestu::library {

namespace {

// The order is the preference: with both album.ape and album.flac present, the ape file is taken.
constexpr std::string_view kFallbackExtensions[] = {"ape", "flac", "wav", "mp3",
                                                    "wv",  "m4a",  "ogg", "opus"};

// The stem of a FILE name's last component: a name written on another system may use "\".
std::string fallback_stem(std::string_view file_name) {
    if (const auto separator = file_name.find_last_of("/\\"); separator != std::string_view::npos) {
        file_name.remove_prefix(separator + 1);
    }
    const auto dot = file_name.rfind('.');
    // A leading dot starts no extension, so ".flac" stays whole, while "a.b.wav" becomes "a.b".
    if (dot != std::string_view::npos && dot != 0) {
        file_name = file_name.substr(0, dot);
    }
    return std::string(file_name);
}

bool exists_through_links(const std::filesystem::path& path) {
    struct stat info {};
    // A dangling link counts as missing; a folder of that name counts as existing, since the type
    // is not looked at.
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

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

}  // namespace kestu::library
