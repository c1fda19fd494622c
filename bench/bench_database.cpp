// The library database at 100,000 tracks: the scan's writes (batches of 500 tracks, each in one
// transaction, every track linked to its artist and album first, as the folder scan does), and
// the latency of the main browsing queries on the finished library. Each query benchmark times
// every call and reports the median and the 99th percentile beside the mean.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/database/database.hpp"
#include "library/tests/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kestu::library::Database;
using kestu::library::Track;
using kestu::library::testing::must;
using kestu::library::testing::TempFolder;

constexpr int kTracks = 100'000;
constexpr int kArtists = 1'000;
constexpr int kAlbumsPerArtist = 8;
constexpr std::size_t kScanBatch = 500;  // the folder scan's chunk

// 1,000 artists with 8 albums of 12 or 13 tracks each; every fifth album spans two disc folders.
std::vector<Track> generated_tracks() {
    std::vector<Track> tracks;
    tracks.reserve(kTracks);
    const int albums = kArtists * kAlbumsPerArtist;
    for (int album = 0; album < albums; ++album) {
        const int artist = album / kAlbumsPerArtist;
        const int count = kTracks / albums + (album % 2 == 0 ? 0 : 1);
        const std::string artist_name = fmt::format("Artist {:04}", artist);
        const std::string album_title = fmt::format("Album {:04}-{}", artist, album % 8);
        for (int n = 1; n <= count; ++n) {
            const bool second_disc = album % 5 == 0 && n > count / 2;
            Track t;
            t.path = fmt::format("/bench/music/{}/{}/{}{:02} Track {}.flac", artist_name,
                                 album_title, second_disc ? "CD2/" : "", n, n);
            t.title = fmt::format("Track {} of {}", n, album_title);
            t.artist = artist_name;
            t.album = album_title;
            t.album_artist = artist_name;
            t.track_number = static_cast<std::uint32_t>(n);
            t.disc_number = second_disc ? 2 : 1;
            t.year = static_cast<std::uint32_t>(1960 + album % 60);
            t.genre = album % 3 == 0 ? "Rock" : "Jazz";
            t.duration = kestu::core::Duration::from_millis(180'000 + (n * 7919) % 120'000);
            t.sample_rate = album % 4 == 0 ? 96000 : 44100;
            t.bit_depth = album % 4 == 0 ? 24 : 16;
            t.channels = 2;
            t.bitrate = 900;
            t.codec = "FLAC";
            t.file_size = 30'000'000;
            t.library_id = 2;
            t.modified_at = 1'600'000'000;
            tracks.push_back(std::move(t));
        }
    }
    tracks.resize(std::min<std::size_t>(tracks.size(), kTracks));
    return tracks;
}

Database new_library(const fs::path& file) {
    Database db = must(Database::open(file), "open");
    must(db.execute_sql("INSERT INTO libraries (id, name, paths) VALUES (2, 'Bench', "
                        "'[\"/bench/music\"]')"),
         "library");
    return db;
}

// What the folder scan does per chunk: one transaction, and per track the artist and album
// look-ups followed by the upsert.
void scan_write(Database& db, const std::vector<Track>& tracks) {
    for (std::size_t start = 0; start < tracks.size(); start += kScanBatch) {
        const std::size_t end = std::min(tracks.size(), start + kScanBatch);
        must(db.execute_sql("BEGIN TRANSACTION"), "begin");
        for (std::size_t i = start; i < end; ++i) {
            Track track = tracks[i];
            const auto artist = must(db.get_or_create_artist(*track.album_artist), "artist");
            track.album_id = must(db.get_or_create_album(*track.album, artist), "album");
            track.artist_id = must(db.get_or_create_artist(*track.artist), "artist");
            must(db.upsert_track(track), "upsert");
        }
        must(db.execute_sql("COMMIT"), "commit");
    }
}

const std::vector<Track>& tracks() {
    static const std::vector<Track> all = generated_tracks();
    return all;
}

void BM_ScanWrites(benchmark::State& state) {
    const bool rescan = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        TempFolder dir("kestu-bench-db");
        Database db = new_library(dir.path() / "library.db");
        if (rescan) {
            scan_write(db, tracks());
        }
        state.ResumeTiming();
        scan_write(db, tracks());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tracks().size()));
    state.SetLabel(rescan ? "rescan of changed files (updates)" : "first scan (inserts)");
}
BENCHMARK(BM_ScanWrites)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The finished library, shared by the query benchmarks.
TempFolder& library_folder() {
    // Removed by no one: the process ends right after.
    static TempFolder* dir = new TempFolder("kestu-bench-db");
    return *dir;
}

Database& library() {
    static TempFolder* dir = &library_folder();
    static Database* db = [] {
        auto* opened = new Database(new_library(dir->path() / "library.db"));
        scan_write(*opened, tracks());
        return opened;
    }();
    return *db;
}

// Times each call; reports the median and the 99th percentile in milliseconds.
void time_calls(benchmark::State& state, const std::function<void(std::int64_t)>& call) {
    call(0);  // warm the page cache
    std::vector<double> samples;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call(n++);
        const auto stop = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
}

// Times one whole-list read per call.
template <class Read>
void time_reads(benchmark::State& state, Read read, const char* what) {
    Database& db = library();
    time_calls(state,
               [&](std::int64_t) { benchmark::DoNotOptimize(must(std::invoke(read, db), what)); });
}

// Times pages of `size` spread over all `total` records, as scrolling through them reads them.
template <class Page>
void time_pages(benchmark::State& state, Page page, std::int64_t size, std::int64_t total,
                const char* what) {
    Database& db = library();
    time_calls(state, [&](std::int64_t n) {
        const std::int64_t offset = (n * 7'919 * size) % total;
        benchmark::DoNotOptimize(must(std::invoke(page, db, size, offset), what));
    });
}

void BM_TrackPage(benchmark::State& state) {
    time_pages(state, &Database::get_tracks_paginated, 100, kTracks, "page");
}
BENCHMARK(BM_TrackPage)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_AlbumList(benchmark::State& state) {
    time_reads(state, &Database::get_albums, "albums");
}
BENCHMARK(BM_AlbumList)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_AlbumPage(benchmark::State& state) {
    time_pages(state, &Database::get_albums_paginated, 50, kArtists * kAlbumsPerArtist,
               "album page");
}
BENCHMARK(BM_AlbumPage)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_ArtistList(benchmark::State& state) {
    time_reads(state, &Database::get_artists, "artists");
}
BENCHMARK(BM_ArtistList)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ArtistPage(benchmark::State& state) {
    time_pages(state, &Database::get_artists_paginated, 50, kArtists, "artist page");
}
BENCHMARK(BM_ArtistPage)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_FolderTree(benchmark::State& state) {
    time_reads(state, &Database::get_folder_tree, "folder tree");
}
BENCHMARK(BM_FolderTree)->Iterations(30)->Unit(benchmark::kMillisecond);

// What the start-up's open of the library costs, and the same open followed by SQLite's quick
// check of every page (whether a damaged file could be found before the window shows). The
// files are in the system's cache, as at most starts.
void BM_OpenLibrary(benchmark::State& state) {
    const bool checked = state.range(0) != 0;
    const fs::path file = library_folder().path() / "library.db";
    library();
    for (auto _ : state) {
        Database db = must(Database::open(file), "open");
        if (checked) {
            benchmark::DoNotOptimize(must(db.query_texts("PRAGMA quick_check", {}), "check"));
        }
    }
    state.SetLabel(checked ? "open + PRAGMA quick_check" : "open (anchor)");
}
BENCHMARK(BM_OpenLibrary)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Stats(benchmark::State& state) {
    time_reads(state, &Database::get_stats, "stats");
}
BENCHMARK(BM_Stats)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
