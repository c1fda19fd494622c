// The full-text index on a generated library of 100,000 tracks: the time of a full rebuild, and
// the latency of typical queries beside the database's own LIKE search of the same words.
//
// The library: 5,000 artists with 2 albums of 10 tracks each; a fifth of the artists are "The
// ...". Typical queries take their words from the title, artist or album of a random track (the
// very common words left out), as someone looking for that track would type them; the common
// words get a benchmark of their own. Searches run as typed: a query's last word also matches
// as the start of a longer word, and two letters alone are such a start (BM_TypedTwoLetters;
// goal: p99 under 20 ms).
//
// Each query benchmark runs a few hundred different queries of its shape once each and reports
// the median and 99th percentile in microseconds as counters: fts_* (the index search, row ids
// only), fts_rows_* (the same plus loading the rows, as the library routes do) and like_* (the
// LIKE search, which answers rows), with like/fts ratios. Goal: fts_p99 under 5 ms.
//
// BM_WatcherOneFile: one file added under the folder watcher at 20,000 and 100,000 tracks, until a
// search finds it and until everything derived from the library is up to date.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <future>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library/database/database.hpp"
#include "library/scanner/post_scan.hpp"
#include "library/search/search_index.hpp"
#include "library/search/search_tokenizer.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "library/watcher/file_watcher.hpp"
#include "library/watcher/watcher_rescan.hpp"

namespace {

using kestu::library::Album;
using kestu::library::Artist;
using kestu::library::Database;
using kestu::library::SearchIndex;
using kestu::library::Track;

constexpr int track_total = 100'000;
constexpr int artist_total = 5'000;
constexpr int albums_per_artist = 2;
constexpr int tracks_per_album = track_total / (artist_total * albums_per_artist);
constexpr int queries_per_shape = 400;
constexpr std::int64_t result_limit = 50;  // the library routes' default

template <class T>
T must(auto result, const char* what) {
    if (!result) {
        throw std::runtime_error(std::string(what) + ": " + result.error().text());
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// The words of titles and names: a quarter are a few very common short words, the rest come from
// 40,000 made-up words with a Zipf-Mandelbrot frequency (rank r drawn with weight 1 / (r + 10)).
class Words {
  public:
    static constexpr const char* function_words[] = {
        "the", "a",    "of",   "in",    "and",  "to",  "my",  "me", "you", "on",
        "for", "with", "love", "night", "live", "mix", "one", "no", "all", "feat"};

    explicit Words(std::mt19937_64& random) : random_(random) {
        static const char* syllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "sa",  "to",  "vi",
                                          "del", "mar", "son", "tin", "bel", "cor", "dan", "fe",
                                          "gor", "han", "jo",  "ley", "mon", "pra", "qui", "ste",
                                          "bu",  "zer", "wal", "ix",  "om",  "pel", "tur", "yan"};
        std::uniform_int_distribution<int> count(2, 4);
        std::uniform_int_distribution<std::size_t> pick(0, std::size(syllables) - 1);
        std::set<std::string> made;
        while (made.size() < 40'000) {
            std::string word;
            for (int k = count(random_); k > 0; --k) {
                word += syllables[pick(random_)];
            }
            made.insert(std::move(word));
        }
        words_.assign(made.begin(), made.end());
        std::shuffle(words_.begin(), words_.end(), random_);
        double total = 0;
        for (std::size_t r = 1; r <= words_.size(); ++r) {
            total += 1.0 / static_cast<double>(r + 10);
            cumulative_.push_back(total);
        }
    }

    std::string word() {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (u(random_) < 0.25) {
            std::uniform_int_distribution<std::size_t> pick(0, std::size(function_words) - 1);
            return function_words[pick(random_)];
        }
        const double target = u(random_) * cumulative_.back();
        const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), target);
        return words_[std::min<std::size_t>(at - cumulative_.begin(), words_.size() - 1)];
    }

    std::string phrase(int min_words, int max_words) {
        std::uniform_int_distribution<int> count(min_words, max_words);
        std::string text;
        for (int k = count(random_); k > 0; --k) {
            std::string next = word();
            next[0] = static_cast<char>(next[0] - 'a' + 'A');
            if (!text.empty()) {
                text.push_back(' ');
            }
            text.append(next);
        }
        return text;
    }

  private:
    std::mt19937_64& random_;
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
};

struct Library {
    std::filesystem::path folder;
    std::filesystem::path root;  // the watched library's folder, when it has one
    std::int64_t library_id = 1;
    std::optional<Database> db;
    std::shared_ptr<SearchIndex> index;
    std::vector<Track> tracks;
    std::vector<Album> albums;
    std::vector<Artist> artists;
    std::mt19937_64 random{20240611};
    std::unique_ptr<Words> words;

    ~Library() {
        index.reset();
        db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // The words of one field of a random track, as someone looking for it would type them.
    std::vector<std::string> words_of_a_track(bool artist_only = false) {
        std::uniform_int_distribution<std::size_t> pick(0, tracks.size() - 1);
        std::uniform_int_distribution<int> field(0, 2);
        for (;;) {
            const Track& track = tracks[pick(random)];
            const int which = artist_only ? 1 : field(random);
            const std::string& text = which == 0   ? track.title
                                      : which == 1 ? *track.artist
                                                   : *track.album;
            std::vector<std::string> found;
            for (std::string& w : kestu::library::analyse_words(text)) {
                if (std::find(std::begin(Words::function_words), std::end(Words::function_words),
                              w) == std::end(Words::function_words)) {
                    found.push_back(std::move(w));
                }
            }
            if (!found.empty()) {
                return found;
            }
        }
    }
};

// A generated library of `artists` artists (2 albums of 10 tracks each) and its search index
// (empty until rebuilt). Its paths lie below "/music", in library 1; or, `watched`, below a real
// folder of its own ("music" in the temporary folder, where only the files a benchmark writes
// exist) which its own library lists, as the folders under the folder watcher do.
std::unique_ptr<Library> make_library(int artists, bool watched) {
    auto lib = std::make_unique<Library>();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestu-bench-search-XXXXXX").string();
    lib->folder = ::mkdtemp(pattern.data());
    lib->db.emplace(must<Database>(Database::open(lib->folder / "library.db"), "open"));
    std::string root = "/music";
    std::int64_t library_id = 1;
    if (watched) {
        lib->root = lib->folder / "music";
        std::filesystem::create_directories(lib->root);
        root = lib->root.string();
        library_id = must<std::int64_t>(
            lib->db->get_or_create_library_for_folder(root, lib->root), "library");
    }
    lib->library_id = library_id;
    lib->words = std::make_unique<Words>(lib->random);
    Database& db = *lib->db;
    static const char* genres[] = {"Rock", "Pop",   "Jazz",  "Classical", "Electronic",
                                   "Folk", "Blues", "Metal", "Soul",      "Ambient"};
    std::uniform_real_distribution<double> u(0.0, 1.0);
    must<std::int64_t>(db.execute_sql("BEGIN"), "begin");
    int track_number = 0;
    for (int a = 0; a < artists; ++a) {
        std::string artist = lib->words->phrase(1, 3);
        if (u(lib->random) < 0.2) {
            artist = "The " + artist;
        }
        const auto artist_id = must<std::int64_t>(db.get_or_create_artist(artist), "artist");
        for (int b = 0; b < albums_per_artist; ++b) {
            const std::string album = lib->words->phrase(1, 3);
            const auto album_id =
                must<std::int64_t>(db.get_or_create_album(album, artist_id), "album");
            const int year = 1960 + (a * 7 + b) % 60;
            for (int t = 1; t <= tracks_per_album; ++t, ++track_number) {
                Track track;
                track.title = lib->words->phrase(1, 5);
                track.artist = artist;
                track.album = album;
                track.album_artist = artist;
                track.artist_id = artist_id;
                track.album_id = album_id;
                track.track_number = static_cast<std::uint32_t>(t);
                track.year = static_cast<std::uint32_t>(year);
                track.genre = genres[track_number % std::size(genres)];
                track.path = fmt::format("{}/{}/{} - {}/{:02} {}.flac", root, artist, year, album,
                                         t, track.title);
                track.duration = kestu::core::Duration::from_secs(240);
                track.sample_rate = 44100;
                track.bit_depth = 16;
                track.channels = 2;
                track.codec = "FLAC";
                track.file_size = 30'000'000;
                track.library_id = library_id;
                must<std::int64_t>(db.upsert_track(track), "track");
            }
        }
    }
    must<std::int64_t>(db.execute_sql("COMMIT"), "commit");
    lib->tracks = must<std::vector<Track>>(db.get_tracks(std::nullopt), "tracks");
    lib->albums = must<std::vector<Album>>(db.get_albums(), "albums");
    lib->artists = must<std::vector<Artist>>(db.get_artists(), "artists");
    lib->index = must<std::shared_ptr<SearchIndex>>(
        SearchIndex::open_or_create(lib->folder / "search_index"), "index");
    return lib;
}

Library& library() {
    // Destroyed at exit, which removes the temporary folder.
    static const std::unique_ptr<Library> made = make_library(artist_total, false);
    return *made;
}

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// The nearest-rank `q` quantile of samples sorted in ascending order (at least one).
double quantile(const std::vector<double>& sorted, double q) {
    const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(k, 1, sorted.size()) - 1];
}

struct Percentiles {
    double p50;
    double p99;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {quantile(samples, 0.50), quantile(samples, 0.99)};
}

// The iteration's manual time: what `work()` takes.
template <class Work>
void time_iteration(benchmark::State& state, Work&& work) {
    const auto start = Clock::now();
    work();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
}

// The samples' median and 99th percentile as the counters {name}_p50_us and {name}_p99_us.
Percentiles report_percentiles(benchmark::State& state, const std::string& name,
                               std::vector<double> samples) {
    const Percentiles p = percentiles(std::move(samples));
    state.counters[name + "_p50_us"] = p.p50;
    state.counters[name + "_p99_us"] = p.p99;
    return p;
}

// A full rebuild into an empty index (what a first scan pays), then a rebuild of the same
// library into the filled index (an unchanged rescan: nothing to write).
void BM_Rebuild(benchmark::State& state) {
    Library& lib = library();
    int round = 0;
    for (auto _ : state) {
        const auto folder = lib.folder / ("fresh_index_" + std::to_string(round++));
        auto fresh = must<std::shared_ptr<SearchIndex>>(SearchIndex::open_or_create(folder),
                                                         "open");
        time_iteration(state, [&] {
            must<void>(fresh->rebuild(lib.tracks, lib.albums, lib.artists), "rebuild");
        });
        fresh.reset();
        std::filesystem::remove_all(folder);
    }
    state.counters["tracks"] = static_cast<double>(lib.tracks.size());
    state.counters["albums"] = static_cast<double>(lib.albums.size());
    state.counters["artists"] = static_cast<double>(lib.artists.size());
}
BENCHMARK(BM_Rebuild)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The build a first scan of 5,000 small FLAC ends with, into a data folder made anew: the index
// opened (its file created) and filled with 5,000 tracks in 250 album folders of one artist
// each, tagged as the scan benchmark's small workload is. Run first (or alone, with
// --benchmark_filter) for a first_build_ms taken in a fresh process.
void BM_BuildFirstScan(benchmark::State& state) {
    using kestu::library::AlbumSearchText;
    using kestu::library::ArtistSearchText;
    using kestu::library::TrackSearchText;
    constexpr int albums = 250;
    constexpr int per_album = 20;
    std::vector<TrackSearchText> tracks;
    std::vector<AlbumSearchText> album_texts;
    std::vector<ArtistSearchText> artist_texts;
    for (int a = 0; a < albums; ++a) {
        const std::string album = fmt::format("Album {:03}", a);
        const std::string artist = fmt::format("Artist {:03}", a);
        album_texts.push_back({a + 1, album, artist});
        artist_texts.push_back({a + 1, artist, std::nullopt});
        for (int t = 1; t <= per_album; ++t) {
            const std::string file = fmt::format("Track {:02}.flac", t);
            tracks.push_back({static_cast<std::int64_t>(tracks.size()) + 1,
                              fmt::format("/tmp/tree/{}/{}", album, file), "Title " + file,
                              artist, album, std::nullopt});
        }
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestu-bench-first-scan-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::vector<double> open_ms;
    std::vector<double> build_ms;
    int round = 0;
    for (auto _ : state) {
        const auto folder = dir / std::to_string(round++);
        const auto start = Clock::now();
        auto fresh = must<std::shared_ptr<SearchIndex>>(SearchIndex::open_or_create(folder),
                                                         "open");
        const auto opened = Clock::now();
        must<void>(fresh->rebuild_from_texts(tracks, album_texts, artist_texts), "rebuild");
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        open_ms.push_back(micros(opened - start) / 1000);
        build_ms.push_back(micros(end - opened) / 1000);
        fresh.reset();
        std::filesystem::remove_all(folder);
    }
    std::filesystem::remove_all(dir);
    const Percentiles open = percentiles(open_ms);
    const Percentiles build = percentiles(build_ms);
    state.counters["open_p50_ms"] = open.p50;
    state.counters["build_p50_ms"] = build.p50;
    state.counters["build_min_ms"] = *std::min_element(build_ms.begin(), build_ms.end());
    // The first build of the process, as a first scan pays it: nothing of SQLite's or the
    // heap's is warm yet.
    state.counters["first_build_ms"] = build_ms.front();
}
BENCHMARK(BM_BuildFirstScan)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RebuildUnchanged(benchmark::State& state) {
    Library& lib = library();
    must<void>(lib.index->rebuild(lib.tracks, lib.albums, lib.artists), "rebuild");
    for (auto _ : state) {
        time_iteration(state, [&] {
            must<void>(lib.index->rebuild(lib.tracks, lib.albums, lib.artists), "rebuild");
        });
    }
    const auto bytes = std::filesystem::file_size(lib.folder / "search_index" / "index.sqlite");
    state.counters["index_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_RebuildUnchanged)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

struct QueryPair {
    std::string index_text;  // what the index is asked
    std::string like_text;   // the same words for the LIKE search
};

using Shape = std::function<QueryPair(Library&)>;

void run_queries(benchmark::State& state, const Shape& shape) {
    Library& lib = library();
    static const bool built = [] {
        Library& l = library();
        must<void>(l.index->rebuild(l.tracks, l.albums, l.artists), "rebuild");
        return true;
    }();
    benchmark::DoNotOptimize(built);
    std::vector<QueryPair> queries;
    for (int k = 0; k < queries_per_shape; ++k) {
        queries.push_back(shape(lib));
    }
    std::vector<double> fts;
    std::vector<double> fts_rows;
    std::vector<double> like;
    double hits = 0;
    for (auto _ : state) {
        for (const QueryPair& q : queries) {
            auto start = Clock::now();
            auto ids = must<std::vector<std::int64_t>>(
                lib.index->search_tracks(q.index_text, result_limit), "search");
            fts.push_back(micros(Clock::now() - start));
            auto rows = must<std::vector<Track>>(lib.db->get_tracks_by_ids(ids), "rows");
            fts_rows.push_back(micros(Clock::now() - start));
            hits += static_cast<double>(ids.size());
            benchmark::DoNotOptimize(rows.data());

            start = Clock::now();
            auto found = must<std::vector<Track>>(
                lib.db->search_tracks_like(q.like_text, result_limit), "like");
            like.push_back(micros(Clock::now() - start));
            benchmark::DoNotOptimize(found.data());
        }
    }
    const double queries_run = static_cast<double>(fts.size());
    const Percentiles f = report_percentiles(state, "fts", std::move(fts));
    report_percentiles(state, "fts_rows", std::move(fts_rows));
    const Percentiles l = report_percentiles(state, "like", std::move(like));
    state.counters["like/fts_p50"] = l.p50 / f.p50;
    state.counters["like/fts_p99"] = l.p99 / f.p99;
    state.counters["hits_per_query"] = hits / queries_run;
}

void BM_OneWord(benchmark::State& state) {
    run_queries(state, [](Library& lib) {
        auto words = lib.words_of_a_track();
        std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
        const std::string word = words[pick(lib.random)];
        return QueryPair{word, word};
    });
}

void BM_TwoWords(benchmark::State& state) {
    run_queries(state, [](Library& lib) {
        std::vector<std::string> words;
        while (words.size() < 2) {
            words = lib.words_of_a_track();
        }
        const std::string text = words[0] + " " + words[1];
        return QueryPair{text, text};
    });
}

// The first `letters` letters of the first word of a track, searched with `suffix` after them.
QueryPair stem_query(Library& lib, std::size_t letters, std::string_view suffix) {
    const std::string word = lib.words_of_a_track().front();
    const std::string stem = word.substr(0, std::min(word.size(), letters));
    return QueryPair{stem + std::string(suffix), stem};
}

void BM_Prefix(benchmark::State& state) {
    run_queries(state, [](Library& lib) { return stem_query(lib, 4, "*"); });
}

// Search as you type: the first two letters of a word, as the search box sends them after a
// pause (no "*"; the last word matches as the start of a longer one).
void BM_TypedTwoLetters(benchmark::State& state) {
    run_queries(state, [](Library& lib) { return stem_query(lib, 2, ""); });
}

// The same stems with the engine's own prefix syntax ("ka*"), which matches only the start.
void BM_TwoLetterStar(benchmark::State& state) {
    run_queries(state, [](Library& lib) { return stem_query(lib, 2, "*"); });
}

void BM_TypedField(benchmark::State& state) {
    run_queries(state, [](Library& lib) {
        const std::string word = lib.words_of_a_track(true).front();
        return QueryPair{"track_artist:" + word, word};
    });
}

// A short silent WAV file (mono, 16 bits, 44,100 Hz, 0.1 s) tagged in a RIFF INFO list with its
// title, artist and album, which the scan reads as a track.
void write_wav(const std::filesystem::path& path, const std::string& title,
               const std::string& artist, const std::string& album) {
    constexpr std::uint32_t frames = 4410;
    constexpr std::uint32_t data_bytes = frames * 2;
    std::string bytes;
    const auto put32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) {
            bytes.push_back(static_cast<char>(v >> (8 * k) & 0xFF));
        }
    };
    const auto put16 = [&](std::uint16_t v) {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>(v >> 8));
    };
    std::string info = "INFO";
    for (const auto& [id, text] : {std::pair{"INAM", &title}, std::pair{"IART", &artist},
                                   std::pair{"IPRD", &album}}) {
        std::string value = *text + '\0';
        if (value.size() % 2 != 0) {
            value.push_back('\0');
        }
        info += id;
        for (int k = 0; k < 4; ++k) {
            info.push_back(static_cast<char>(value.size() >> (8 * k) & 0xFF));
        }
        info += value;
    }
    bytes += "fmt ";
    put32(16);
    put16(1);
    put16(1);
    put32(44100);
    put32(44100 * 2);
    put16(2);
    put16(16);
    bytes += "LIST";
    put32(static_cast<std::uint32_t>(info.size()));
    bytes += info;
    bytes += "data";
    put32(data_bytes);
    bytes.append(data_bytes, '\0');
    std::string riff = "RIFF";
    for (int k = 0; k < 4; ++k) {
        riff.push_back(static_cast<char>((bytes.size() + 4) >> (8 * k) & 0xFF));
    }
    std::ofstream(path, std::ios::binary) << riff << "WAVE" << bytes;
}

// What the desktop application gives the folder watcher's rescans: the commands' connection
// behind a lock, the search index, and the in-memory caches it replaces. It notes when a
// rescan's closing record comes, which is sent once everything derived from the library is
// up to date.
class BenchWatcherHost final : public kestu::library::WatcherHost {
  public:
    BenchWatcherHost(Database& db, std::shared_ptr<SearchIndex> index)
        : db_(db), index_(std::move(index)) {}

    void with_database(const std::function<void(Database&)>& work) override {
        std::lock_guard lock(db_mutex_);
        work(db_);
    }
    std::shared_ptr<SearchIndex> search_index() override { return index_; }
    void emit(std::string_view event, std::string payload) override {
        if (event == "scan-progress" && payload.find("\"is_complete\":true") != std::string::npos) {
            std::lock_guard lock(done_mutex_);
            ++completed_;
            done_.notify_all();
        }
    }
    void store_folder_tree(std::vector<kestu::library::FolderNode> tree) override {
        tree_ = std::move(tree);
    }
    void store_album_cache(std::vector<Album> albums) override { albums_ = std::move(albums); }
    void store_artist_cache(std::vector<Artist> artists) override {
        artists_ = std::move(artists);
    }

    int completed() {
        std::lock_guard lock(done_mutex_);
        return completed_;
    }
    // Waits (at most a minute) until `count` rescans have sent their closing record.
    bool wait_completed(int count) {
        std::unique_lock lock(done_mutex_);
        return done_.wait_for(lock, std::chrono::minutes(1), [&] { return completed_ >= count; });
    }

  private:
    Database& db_;
    std::shared_ptr<SearchIndex> index_;
    std::mutex db_mutex_;
    std::vector<kestu::library::FolderNode> tree_;
    std::vector<Album> albums_;
    std::vector<Artist> artists_;
    std::mutex done_mutex_;
    std::condition_variable done_;
    int completed_ = 0;
};

struct Spread {
    double p50;
    double p90;
    double min;
    double max;
};

Spread spread(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {quantile(samples, 0.50), quantile(samples, 0.90), samples.front(), samples.back()};
}

// One track added to an album folder of a library of (the argument) tracks while the folder
// watcher runs, as a user copying a file in: from the file's close until a search finds it
// (searchable_*), and until the rescan's closing record, once the folder tree and the album and
// artist lists are up to date as well (complete_*). The watcher's own debounce window (500 ms)
// is in both; *_after_debounce_* leave it out. Goal: searchable within 1 s of the debounce.
// Beside it, in the same run, the anchor: the whole-library clean-up (orphans, album merge,
// album years and genres) that a rescan used to run, which a one-file change must not cost.
void BM_WatcherOneFile(benchmark::State& state) {
    using namespace kestu::library;
    const int artists = static_cast<int>(state.range(0)) / (albums_per_artist * tracks_per_album);
    const std::unique_ptr<Library> made = make_library(artists, true);
    Library& lib = *made;
    must<void>(lib.index->rebuild(lib.tracks, lib.albums, lib.artists), "rebuild");
    must<std::uint64_t>(lib.db->derive_album_details(), "details");
    // The caches the application keeps stored, as after a scan.
    {
        const WithDatabase with_db = [&](const std::function<void(Database&)>& work) {
            work(*lib.db);
        };
        (void)refresh_after_scan(with_db, lib.index.get(), true, std::nullopt);
    }

    // An album folder whose tracks exist, scanned in: the folder the new files go to.
    const std::string artist = "Zqx Watched Artist";
    const std::string album = "Zqx Watched Album";
    const std::filesystem::path folder = lib.root / artist / album;
    std::filesystem::create_directories(folder);
    for (int t = 1; t <= tracks_per_album; ++t) {
        write_wav(folder / fmt::format("{:02} Track.wav", t), fmt::format("Track {}", t), artist,
                  album);
    }
    auto host = std::make_shared<BenchWatcherHost>(*lib.db, lib.index);
    kestu::base::Runtime runtime(2, 2);
    auto rescanner = std::make_shared<AutoRescanner>(runtime, host);
    {
        std::promise<std::expected<void, std::string>> scanned;
        runtime.spawn([&]() -> kestu::base::asio::awaitable<void> {
            scanned.set_value(co_await rescanner->auto_scan_folder(folder, {}));
        });
        if (auto done = scanned.get_future().get(); !done) {
            throw std::runtime_error("the first scan of the album failed: " + done.error());
        }
    }

    auto [sink, messages] = kestu::base::make_unbounded_channel<WatcherMessage>();
    std::optional<FolderWatcher> watcher = must<FolderWatcher>(
        FolderWatcher::create(std::move(sink)), "watcher");
    must<void>(watcher->watch_folder(lib.root), "watch");
    std::thread loop([messages = std::move(messages), paths = watcher->watched_paths(),
                      rescanner]() mutable {
        watcher_event_loop(std::move(messages), std::move(paths), std::move(rescanner));
    });

    std::vector<double> searchable;
    std::vector<double> complete;
    std::vector<double> whole_clean_up;
    constexpr int changes = 20;
    const double debounce_ms = std::chrono::duration<double, std::milli>(kDefaultDebounce).count();
    int round = host->completed();
    for (auto _ : state) {
        for (int k = 0; k < changes; ++k) {
            const std::string title = fmt::format("Zqxwatch{}", k);
            write_wav(folder / fmt::format("{:02} {}.wav", 20 + k, title), title, artist, album);
            const auto start = Clock::now();
            for (;;) {
                auto found = must<std::vector<std::int64_t>>(lib.index->search_tracks(title, 10),
                                                            "search");
                if (found.size() == 1) {
                    break;
                }
                if (Clock::now() - start > std::chrono::minutes(1)) {
                    throw std::runtime_error("the new file is not found");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            searchable.push_back(micros(Clock::now() - start) / 1000);
            if (!host->wait_completed(++round)) {
                throw std::runtime_error("the rescan did not end");
            }
            complete.push_back(micros(Clock::now() - start) / 1000);

            const auto cleaning = Clock::now();
            host->with_database([](Database& db) {
                must<void>(db.delete_orphans(), "orphans");
                must<std::uint64_t>(db.consolidate_albums(), "merge");
                must<std::uint64_t>(db.derive_album_details(), "details");
            });
            whole_clean_up.push_back(micros(Clock::now() - cleaning) / 1000);
        }
    }
    watcher.reset();  // closes the channel: the event loop ends
    loop.join();
    while (!rescanner->idle()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const auto report = [&](const char* name, const std::vector<double>& samples, double less) {
        const Spread s = spread(samples);
        state.counters[fmt::format("{}_p50_ms", name)] = s.p50 - less;
        state.counters[fmt::format("{}_p90_ms", name)] = s.p90 - less;
        state.counters[fmt::format("{}_min_ms", name)] = s.min - less;
        state.counters[fmt::format("{}_max_ms", name)] = s.max - less;
    };
    report("searchable", searchable, 0);
    report("searchable_after_debounce", searchable, debounce_ms);
    report("complete_after_debounce", complete, debounce_ms);
    report("whole_clean_up", whole_clean_up, 0);
    state.counters["tracks"] = static_cast<double>(lib.tracks.size());
}

// Not a typical query: the most common words, found in a large part of the library.
void BM_CommonWord(benchmark::State& state) {
    run_queries(state, [](Library& lib) {
        std::uniform_int_distribution<std::size_t> pick(0, std::size(Words::function_words) - 1);
        const std::string word = Words::function_words[pick(lib.random)];
        return QueryPair{word, word};
    });
}

BENCHMARK(BM_OneWord)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoWords)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefix)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedTwoLetters)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoLetterStar)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedField)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommonWord)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatcherOneFile)->Arg(20'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
