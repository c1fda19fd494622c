// Answer time of the main browsing and search commands through the dispatcher, JSON in and JSON
// out, on a library of 100,000 tracks (2,000 artists, 10,000 albums of 10 tracks) written with
// the scan writes. Each repetition is one call, so the aggregates are the per-call median and
// 99th percentile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "command_library.hpp"

namespace {

using namespace kestu;
using json::Json;

using bench::large::CommandWorld;

double p99(const std::vector<double>& samples) {
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t at = std::min(sorted.size() - 1, (sorted.size() * 99 + 99) / 100 - 1);
    return sorted[at];
}

void run_command(benchmark::State& bench, const char* name, Json args) {
    CommandWorld& world = CommandWorld::get();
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

// One call a repetition, so that the aggregates are per-call figures.
void one_call_per_repetition(benchmark::internal::Benchmark* bench, int repetitions) {
    bench->Unit(benchmark::kMicrosecond)
        ->Iterations(1)
        ->Repetitions(repetitions)
        ->ComputeStatistics("p99", p99)
        ->ReportAggregatesOnly(true);
}

void two_hundred_calls(benchmark::internal::Benchmark* bench) {
    one_call_per_repetition(bench, 200);
}

void register_command(const char* label, const char* name, Json args, int repetitions = 200) {
    one_call_per_repetition(
        benchmark::RegisterBenchmark(
            label, [name, args](benchmark::State& bench) { run_command(bench, name, args); }),
        repetitions);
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
    run_command(bench, "library_get_tracks_by_album", {{"albumId", CommandWorld::get().some_album}});
}
BENCHMARK(BM_tracks_by_album)->Apply(two_hundred_calls);

void BM_album_by_id(benchmark::State& bench) {
    run_command(bench, "library_get_album_by_id", {{"id", CommandWorld::get().some_album}});
}
BENCHMARK(BM_album_by_id)->Apply(two_hundred_calls);

// An M3U list of the library's first `entries` tracks, as another player exports one: one
// absolute path a line. Written once per size.
std::filesystem::path m3u_of(int entries) {
    CommandWorld& world = CommandWorld::get();
    const std::filesystem::path file = world.dir / fmt::format("list-{}.m3u", entries);
    if (std::filesystem::exists(file))
        return file;
    std::vector<std::string> paths;
    {
        auto db = world.state->db.lock();
        paths = db->query_texts(fmt::format("SELECT path FROM tracks ORDER BY id LIMIT {}", entries))
                    .value_or(std::vector<std::string>{});
    }
    std::ofstream out(file, std::ios::binary);
    out << "#EXTM3U\n";
    for (const std::string& path : paths)
        out << "#EXTINF:215,Artist - Title\n" << path << '\n';
    return file;
}

// From a list of 1,000 entries to one of 50,000, by fourfold steps: the time must grow with the
// length, not with its square.
void list_sizes(benchmark::internal::Benchmark* bench) {
    bench->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
    for (const int entries : {1'000, 4'000, 16'000, 50'000})
        bench->Arg(entries);
}

void delete_playlist(std::int64_t id) {
    auto db = CommandWorld::get().state->db.lock();
    (void)db->delete_playlist(id);
}

// The import as the user waits for it: the whole command, file reading to the last entry's
// append. The export of the same playlist is its anchor, in the same run: the one is a read of
// the list, the other of the library's rows, and both are linear in the list's length.
void BM_m3u_import(benchmark::State& bench) {
    CommandWorld& world = CommandWorld::get();
    const std::filesystem::path file = m3u_of(static_cast<int>(bench.range(0)));
    for (auto _ : bench) {
        const app::commands::Answer answer = app::commands::invoke_and_wait(
            world.registry, world.managed, *world.runtime, "playlist_import_m3u",
            Json{{"m3uPath", file.string()}});
        bench.PauseTiming();
        if (!answer.ok) {
            bench.SkipWithError(answer.text().c_str());
            break;
        }
        const Json result = Json::parse(answer.text());
        if (result.at("tracks_added").get<std::int64_t>() != bench.range(0)) {
            bench.SkipWithError("not every entry was matched");
            break;
        }
        delete_playlist(result.at("playlist_id").get<std::int64_t>());
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_m3u_import)->Apply(list_sizes);

void BM_m3u_export_anchor(benchmark::State& bench) {
    CommandWorld& world = CommandWorld::get();
    const std::filesystem::path file = m3u_of(static_cast<int>(bench.range(0)));
    const app::commands::Answer imported = app::commands::invoke_and_wait(
        world.registry, world.managed, *world.runtime, "playlist_import_m3u",
        Json{{"m3uPath", file.string()}});
    if (!imported.ok) {
        bench.SkipWithError(imported.text().c_str());
        return;
    }
    const std::int64_t id = Json::parse(imported.text()).at("playlist_id").get<std::int64_t>();
    const std::string out = (world.dir / "exported.m3u").string();
    for (auto _ : bench) {
        const app::commands::Answer answer = app::commands::invoke_and_wait(
            world.registry, world.managed, *world.runtime, "playlist_export_m3u",
            Json{{"playlistId", id}, {"outputPath", out}, {"relativePaths", false}});
        if (!answer.ok) {
            bench.SkipWithError(answer.text().c_str());
            break;
        }
    }
    delete_playlist(id);
}
BENCHMARK(BM_m3u_export_anchor)->Apply(list_sizes);

}  // namespace
