#pragma once

// Reading M3U and extended M3U playlist files. Writing them belongs to the export command.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/regular_file.hpp"

namespace kestu::library {

struct M3uEntry {
    std::filesystem::path path;  // the entry line, trimmed, not resolved
    // Both come from one "#EXTINF:" line, so they are present or absent together. Negative
    // durations (-1 for "unknown") pass through.
    std::optional<std::int64_t> duration;  // seconds
    std::optional<std::string> title;

    bool operator==(const M3uEntry&) const = default;
};

struct M3uPlaylist {
    std::filesystem::path path;  // the file that was read
    std::vector<M3uEntry> entries;
    bool is_extended = false;  // first line "#EXTM3U", ASCII case ignored
};

struct M3uError {
    enum class Kind { io, invalid_format, no_tracks };

    Kind kind = Kind::io;
    // io: the I/O error's text; invalid_format: what is wrong.
    std::string detail;

    static M3uError io(std::error_code error);
    // A list file that could not be opened, read or written ("not a regular file" for a FIFO).
    static M3uError file(const base::FileError& error);

    // "Failed to read M3U file: {}", "Invalid M3U format: {}" or "No tracks found in M3U file".
    std::string text() const;
};

// Reads the file line by line. A line that is not UTF-8 is read as Windows-1252 (which covers
// Latin-1), unless the file's extension is ".m3u8": then it fails the read. One leading
// byte-order mark is dropped.
// A file without entries is no error. Only Kind::io is produced.
std::expected<M3uPlaylist, M3uError> parse_m3u(const std::filesystem::path& path);

// The path an entry names, for matching against the library. An absolute entry comes back as it
// is. A relative one is joined to `base` (the list file's folder, "." when it has none); when the
// joined path names an existing file it is made absolute and normalised lexically ("." and ".."
// components and repeated separators removed), otherwise it comes back joined as written. The
// file is never opened. Never fails.
std::filesystem::path resolve_m3u_entry_path(std::string_view base,
                                             const std::filesystem::path& entry);

}  // namespace kestu::library
