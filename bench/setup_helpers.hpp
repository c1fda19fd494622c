#pragma once

// Shared by the benchmarks' library fixtures.

#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "library/database/records.hpp"

namespace kestu::bench {

// The set-up stops at the first failure: a value, or an exception naming the step.
template <class T, class E>
inline T must(std::expected<T, E> result, const char* what) {
    if (!result)
        throw std::runtime_error(std::string(what) + ": " + result.error().text());
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// A new empty folder in the system's temporary one: `stem`, a dash and a unique suffix.
inline std::filesystem::path new_temp_folder(std::string_view stem) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A folder removed when the program ends, for a fixture that lives as long as the process.
struct RemovedAtExit {
    std::filesystem::path path;
    ~RemovedAtExit() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The tags and ids every generated track carries: artist N's album M, track `number`.
inline void set_bench_tags(library::Track& track, int artist, int album, int number,
                           std::int64_t artist_id, std::int64_t album_id) {
    track.artist = fmt::format("Artist {:04}", artist);
    track.album = fmt::format("Album {:04}-{}", artist, album);
    track.album_artist = track.artist;
    track.artist_id = artist_id;
    track.album_id = album_id;
    track.track_number = static_cast<std::uint32_t>(number);
    track.disc_number = 1;
    track.year = static_cast<std::uint32_t>(1970 + (artist + album) % 50);
    track.genre = std::array{"Rock", "Jazz", "Pop", "Folk"}[static_cast<std::size_t>(artist % 4)];
    track.duration = core::Duration::from_millis(180'000 + number * 1'000);
    track.channels = 2;
    track.codec = "FLAC";
    track.library_id = 1;
}

}  // namespace kestu::bench
