#pragma once

// A library of 10,000 tracks (or `artist_count` × 40) as a scan leaves it, for the start-up and
// window benchmarks: the music files, the rows written with the scan writes, the stored caches
// and the search index.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "library/database/database.hpp"
#include "library/search/search_index.hpp"
#include "setup_helpers.hpp"

namespace kestu::bench {

namespace fs = std::filesystem;

constexpr int kArtists = 250;
constexpr int kAlbumsPerArtist = 4;
constexpr int kTracksPerAlbum = 10;  // 250 * 4 * 10 = 10,000 tracks
constexpr int kArtistsPerTransaction = 25;

inline library::Track bench_track(const fs::path& file, int artist, int album, int number,
                                  std::int64_t artist_id, std::int64_t album_id) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + file.string());
    library::Track track;
    const int serial = (artist * kAlbumsPerArtist + album) * kTracksPerAlbum + number;
    set_bench_tags(track, artist, album, number, artist_id, album_id);
    track.path = file.string();
    track.title = fmt::format("Track {} {}", serial, number % 3 == 0 ? "night" : "day");
    track.sample_rate = 44'100;
    track.bit_depth = 16;
    track.file_size = static_cast<std::uint64_t>(info.st_size);
    // What the scan stored: the file's own time, so the start-up scan finds it unchanged.
    track.modified_at = info.st_mtim.tv_sec;
    return track;
}

template <class T>
std::string cache_text(const std::vector<T>& list) {
    json::OrderedJson array = json::OrderedJson::array();
    for (const T& element : list)
        array.push_back(library::to_json(element));
    return json::to_text(array);
}

// Writes the music files (stubs, unless `write_files` is false and they exist already), the rows
// (in batches, as the scan does), the stored caches and the search index into `data`.
inline void build_scanned_library(const fs::path& data, const fs::path& music,
                                  int artist_count = kArtists, bool write_files = true) {
    for (int artist = 0; artist < artist_count && write_files; ++artist) {
        for (int album = 0; album < kAlbumsPerArtist; ++album) {
            const fs::path folder = music / fmt::format("Artist {:04}", artist) /
                                    fmt::format("Album {:04}-{}", artist, album);
            fs::create_directories(folder);
            for (int number = 1; number <= kTracksPerAlbum; ++number) {
                // Never read: the scan skips files whose stored time is not older.
                std::ofstream(folder / fmt::format("{:02} Track.flac", number)) << "fLaC";
            }
        }
    }

    auto db = must(library::Database::open(data / "library.db"), "open database");
    const std::string paths = json::to_text(json::OrderedJson::array({music.string()}));
    must(db.execute("UPDATE libraries SET paths = ? WHERE id = 1", paths), "library folder");
    for (int first = 0; first < artist_count; first += kArtistsPerTransaction) {
        auto batch = [&]() -> library::DbResult<void> {
            for (int artist = first;
                 artist < std::min(artist_count, first + kArtistsPerTransaction); ++artist) {
                const std::string artist_name = fmt::format("Artist {:04}", artist);
                const auto artist_id = must(db.get_or_create_artist(artist_name), "artist");
                for (int album = 0; album < kAlbumsPerArtist; ++album) {
                    const std::string title = fmt::format("Album {:04}-{}", artist, album);
                    const auto album_id = must(db.get_or_create_album(title, artist_id), "album");
                    const fs::path folder = music / artist_name / title;
                    for (int number = 1; number <= kTracksPerAlbum; ++number) {
                        const fs::path file = folder / fmt::format("{:02} Track.flac", number);
                        must(db.upsert_track(
                                 bench_track(file, artist, album, number, artist_id, album_id)),
                             "track");
                    }
                }
            }
            return {};
        };
        must(db.transaction(batch), "write tracks");
    }

    // As every scan leaves a library: albums carry their tracks' year and genre, and the start
    // that follows a user's first one has no whole-library pass left to make.
    must(db.derive_album_details(), "album details");
    must(db.set_setting("album_details_derived", "1"), "album details noted");

    auto tracks = must(db.get_tracks(std::nullopt), "tracks");
    auto albums = must(db.get_albums(), "albums");
    auto artists = must(db.get_artists(), "artists");
    auto tree = must(db.get_folder_tree(), "folder tree");
    if (tracks.size() !=
        static_cast<std::size_t>(artist_count * kAlbumsPerArtist * kTracksPerAlbum))
        throw std::runtime_error(fmt::format("wrote {} tracks", tracks.size()));
    // Stored as start-up reads them, so it loads them instead of rebuilding.
    must(db.set_setting("folder_tree_cache", cache_text(tree)), "folder tree cache");
    must(db.set_setting("album_cache", cache_text(albums)), "album cache");
    must(db.set_setting("artist_cache", cache_text(artists)), "artist cache");
    if (!app::parse_folder_tree_cache(cache_text(tree)) ||
        !app::parse_album_cache(cache_text(albums)) ||
        !app::parse_artist_cache(cache_text(artists)))
        throw std::runtime_error("stored caches would not load");

    auto index = must(library::SearchIndex::open_or_create(data / "search_index"), "index");
    must(index->rebuild(tracks, albums, artists), "index rebuild");
}

}  // namespace kestu::bench
