/*
 * Builds one application state over a freshly written database and shares it among the callers of
 * get(). The constructor writes artists, albums and tracks in a single transaction, reads the rows
 * back to fill the search index, then moves database and index into the AppState, which `managed`
 * receives while `registry` gets the library commands. The order matters: once moved, the local
 * `db` and `index` can no longer be used.
 */
#pragma once

// A library of 100,000 tracks (2,000 artists, 10,000 albums of 10 tracks) written with the scan
// writes, with its search index, behind the desktop command registry: the commands' benchmark
// and the remote library routes' benchmark time the same answers on it.

#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/commands/dispatcher.hpp"
#include "app/commands/library.hpp"
#include "app/state.hpp"
#include "library/search/search_index.hpp"
#include "setup_helpers.hpp"

namespace kestu::bench::large {

// The inner namespace keeps these apart from the constants of the same names in kestu::bench.
constexpr int kArtists = 2'000;
constexpr int kAlbumsPerArtist = 5;
constexpr int kTracksPerAlbum = 10;

inline library::Track bench_track(int artist, int album, int number, std::int64_t artist_id,
                                  std::int64_t album_id) {
    library::Track track;
    set_bench_tags(track, artist, album, number, artist_id, album_id);
    // Needs set_bench_tags first, because it dereferences the artist and album set there. The 50
    // and 10 are tracks per artist and per album: artist 3, album 2, number 7 gives 150 + 20 + 7 =
    // 177. Raising kAlbumsPerArtist or kTracksPerAlbum without changing them would repeat serials.
    track.path = fmt::format("/bench/{}/{}/{:02} Track {}.flac", *track.artist, *track.album, number,
                             artist * 50 + album * 10 + number);
    track.title = fmt::format("Track {} {}", artist * 50 + album * 10 + number,
                              number % 3 == 0 ? "night" : "day");
    track.sample_rate = number % 5 == 0 ? 96'000 : 44'100;
    track.bit_depth = number % 5 == 0 ? 24 : 16;
    track.file_size = 30'000'000;
    track.modified_at = 1'600'000'000;
    return track;
}

struct CommandWorld {
    std::filesystem::path dir;
    std::shared_ptr<app::AppState> state;
    app::ManagedState managed;
    app::commands::Registry registry;
    // Members are destroyed in reverse order, so the runtime goes before the registry and the
    // state.
    std::unique_ptr<base::Runtime> runtime = std::make_unique<base::Runtime>(1, 1);
    std::int64_t some_album = 0;

    CommandWorld() {
        dir = new_temp_folder("kestu-bench-commands");
        auto db = must(library::Database::open(dir / "library.db"), "open");
        must(db.transaction(
                 [&]() -> library::DbResult<void> {
                     for (int artist = 0; artist < kArtists; ++artist) {
                         const auto artist_id =
                             must(db.get_or_create_artist(fmt::format("Artist {:04}", artist)),
                                  "artist");
                         for (int album = 0; album < kAlbumsPerArtist; ++album) {
                             const auto album_id =
                                 must(db.get_or_create_album(
                                          fmt::format("Album {:04}-{}", artist, album), artist_id),
                                      "album");
                             // Keeps one id from the middle of the artists, that of "Album
                             // 1000-0".
                             if (artist == kArtists / 2 && album == 0)
                                 some_album = album_id;
                             for (int number = 1; number <= kTracksPerAlbum; ++number)
                                 must(db.upsert_track(
                                          bench_track(artist, album, number, artist_id, album_id)),
                                      "track");
                         }
                     }
                     return {};
                 }),
             "write tracks");
        auto index = must(library::SearchIndex::open_or_create(dir / "search_index"), "index");
        must(index->rebuild(must(db.get_tracks(std::nullopt), "tracks"),
                            must(db.get_albums(), "albums"), must(db.get_artists(), "artists")),
             "rebuild");
        // The receiver is a local that ends with the constructor, so nothing here carries out
        // engine commands sent through the handle.
        auto [sender, receiver] = base::make_unbounded_channel<engine::EngineCommand>();
        engine::EngineHandle handle(std::move(sender), std::make_shared<engine::StatusSlot>());
        state = std::make_shared<app::AppState>(std::move(handle), std::move(db), std::move(index),
                                                app::AudioConfig::defaults(), dir / "diag.tmp");
        managed.manage(state);
        app::commands::register_library_commands(registry);
    }

    // The body runs before the members are destroyed, so the folder is removed while `state` still
    // exists. The error_code overload reports a failed removal without throwing out of the
    // destructor.
    ~CommandWorld() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // The first call pays for the whole build, so make it before timing starts. Later calls return
    // the same object, which is destroyed at normal program exit.
    static CommandWorld& get() {
        static CommandWorld world;
        return world;
    }
};

}  // namespace kestu::bench::large
