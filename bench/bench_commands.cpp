// Answer time of the main browsing and search commands through the dispatcher, JSON in and JSON
// out, on a library of 100,000 tracks (2,000 artists, 10,000 albums of 10 tracks) written with
// the scan writes. Each repetition is one call, so the aggregates are the per-call median and
// 99th percentile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/library.hpp"
#include "app/state.hpp"
#include "library/search/search_index.hpp"

namespace {

using namespace kestu;
using json::Json;

constexpr int kArtists = 2'000;
constexpr int kAlbumsPerArtist = 5;
constexpr int kTracksPerAlbum = 10;

template <class T, class E>
T must(std::expected<T, E> result, const char* what) {
    if (!result)
        throw std::runtime_error(std::string(what) + ": " + result.error().text());
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

library::Track bench_track(int artist, int album, int number, std::int64_t artist_id,
                           std::int64_t album_id) {
    library::Track track;
    const std::string artist_name = fmt::format("Artist {:04}", artist);
    const std::string album_title = fmt::format("Album {:04}-{}", artist, album);
    track.path = fmt::format("/bench/{}/{}/{:02} Track {}.flac", artist_name, album_title, number,
                             artist * 50 + album * 10 + number);
    track.title = fmt::format("Track {} {}", artist * 50 + album * 10 + number,
                              number % 3 == 0 ? "night" : "day");
    track.artist = artist_name;
    track.album = album_title;
    track.album_artist = artist_name;
    track.artist_id = artist_id;
    track.album_id = album_id;
    track.track_number = static_cast<std::uint32_t>(number);
    track.disc_number = 1;
    track.year = static_cast<std::uint32_t>(1970 + (artist + album) % 50);
    track.genre = std::array{"Rock", "Jazz", "Pop", "Folk"}[static_cast<std::size_t>(artist % 4)];
    track.duration = core::Duration::from_millis(180'000 + number * 1'000);
    track.sample_rate = number % 5 == 0 ? 96'000 : 44'100;
    track.bit_depth = number % 5 == 0 ? 24 : 16;
    track.channels = 2;
    track.codec = "FLAC";
    track.file_size = 30'000'000;
    track.library_id = 1;
    track.modified_at = 1'600'000'000;
    return track;
}

struct World {
    std::filesystem::path dir;
    std::shared_ptr<app::AppState> state;
    app::ManagedState managed;
    app::commands::Registry registry;
    std::unique_ptr<base::Runtime> runtime = std::make_unique<base::Runtime>(1, 1);
    std::int64_t some_album = 0;

    World() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestu-bench-commands-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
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
        auto [sender, receiver] = base::make_unbounded_channel<engine::EngineCommand>();
        engine::EngineHandle handle(std::move(sender), std::make_shared<engine::StatusSlot>());
        state = std::make_shared<app::AppState>(std::move(handle), std::move(db), std::move(index),
                                                app::AudioConfig::defaults(), dir / "diag.tmp");
        managed.manage(state);
        app::commands::register_library_commands(registry);
    }

    ~World() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    static World& get() {
        static World world;
        return world;
    }
};

double p99(const std::vector<double>& samples) {
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t at = std::min(sorted.size() - 1, (sorted.size() * 99 + 99) / 100 - 1);
    return sorted[at];
}

void run_command(benchmark::State& bench, const char* name, Json args) {
    World& world = World::get();
    std::size_t bytes = 0;
    for (auto _ : bench) {
        const app::commands::Answer answer = app::commands::invoke_and_wait(
            world.registry, world.managed, *world.runtime, name, args);
        // The text is what the front end receives; writing it is part of the answer.
        const std::string text = answer.text();
        if (!answer.ok) {
            bench.SkipWithError(text.c_str());
            break;
        }
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    bench.counters["answer_bytes"] = static_cast<double>(bytes);
}

void register_command(const char* label, const char* name, Json args, int repetitions = 200) {
    benchmark::RegisterBenchmark(
        label, [name, args](benchmark::State& bench) { run_command(bench, name, args); })
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ComputeStatistics("p99", p99)
        ->ReportAggregatesOnly(true);
}

const bool registered = [] {
    register_command("tracks_paginated/100@50000", "library_get_tracks_paginated",
                     {{"limit", 100}, {"offset", 50'000}});
    register_command("albums_paginated/100@5000", "library_get_albums_paginated",
                     {{"limit", 100}, {"offset", 5'000}});
    register_command("artists_paginated/100@1000", "library_get_artists_paginated",
                     {{"limit", 100}, {"offset", 1'000}});
    register_command("track_count", "library_get_track_count", Json::object());
    register_command("stats", "library_get_stats", Json::object());
    register_command(
        "tracks_filtered/Jazz,1990-1999", "library_get_tracks_filtered",
        {{"genre", "Jazz"}, {"yearStart", 1990}, {"yearEnd", 1999}, {"hiresOnly", false}});
    register_command("genres", "library_get_genres", Json::object());
    register_command("years", "library_get_years", Json::object());
    register_command("folders/cached", "library_get_folders", Json::object());
    register_command("search_like/'night'", "library_search", {{"query", "night"}});
    register_command("search_all/'track 4242'", "library_search_all", {{"query", "track 4242"}});
    register_command("search_all/'artist 1234'", "library_search_all", {{"query", "artist 1234"}});
    register_command("tracks/first 1000 (reads all)", "library_get_tracks", Json::object(), 30);
    register_command("albums/all 10000", "library_get_albums", Json::object(), 50);
    register_command("artists/all 2000", "library_get_artists", Json::object());
    return true;
}();

// The album id is only known once the library is built.
void BM_tracks_by_album(benchmark::State& bench) {
    run_command(bench, "library_get_tracks_by_album", {{"albumId", World::get().some_album}});
}
BENCHMARK(BM_tracks_by_album)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->Repetitions(200)
    ->ComputeStatistics("p99", p99)
    ->ReportAggregatesOnly(true);

void BM_album_by_id(benchmark::State& bench) {
    run_command(bench, "library_get_album_by_id", {{"id", World::get().some_album}});
}
BENCHMARK(BM_album_by_id)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1)
    ->Repetitions(200)
    ->ComputeStatistics("p99", p99)
    ->ReportAggregatesOnly(true);

}  // namespace
