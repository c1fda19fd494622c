// Start-up time of the real executable: from spawning `kestu` to its log line "Kestu desktop app
// initialized", read from its standard output. Two cases: an empty library (a new data folder,
// so the database and search index are created) and a library of 10,000 tracks already scanned
// (rows written with the scan writes, the stored caches and the search index in place, the files
// present on disk and unchanged, so the watcher and the start-up scan run over them). Every
// repetition is a fresh process on a fresh copy of the data folder; the aggregates to read are
// `median` and `max`, in ms.
//
// kestu is looked for in $KESTU_BINARY_DIR/app/kestu, else next to this program's build folder
// (<build>/bench/bench_startup -> <build>/app/kestu): build the `kestu` target too.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "library/database.hpp"
#include "library/search.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestu;

constexpr std::string_view kReady = "Kestu desktop app initialized";
constexpr int kArtists = 250;
constexpr int kAlbumsPerArtist = 4;
constexpr int kTracksPerAlbum = 10;  // 250 * 4 * 10 = 10,000 tracks
constexpr int kArtistsPerTransaction = 25;
constexpr int kRepetitions = 15;

template <class T, class E>
T must(std::expected<T, E> result, const char* what) {
    if (!result)
        throw std::runtime_error(std::string(what) + ": " + result.error().text());
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

fs::path make_temp_dir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

fs::path kestu_executable() {
    if (const char* dir = std::getenv("KESTU_BINARY_DIR"); dir != nullptr && *dir != '\0')
        return fs::path(dir) / "app" / "kestu";
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "kestu";
}

// ---- The 10,000-track library ----

library::Track bench_track(const fs::path& file, int artist, int album, int number,
                           std::int64_t artist_id, std::int64_t album_id) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        throw std::runtime_error("cannot stat " + file.string());
    library::Track track;
    const int serial = (artist * kAlbumsPerArtist + album) * kTracksPerAlbum + number;
    track.path = file.string();
    track.title = fmt::format("Track {} {}", serial, number % 3 == 0 ? "night" : "day");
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
    track.sample_rate = 44'100;
    track.bit_depth = 16;
    track.channels = 2;
    track.codec = "FLAC";
    track.file_size = static_cast<std::uint64_t>(info.st_size);
    track.library_id = 1;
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

// Writes the music files, the rows (in batches, as the scan does), the stored caches and the
// search index into `data`.
void build_scanned_library(const fs::path& data, const fs::path& music) {
    for (int artist = 0; artist < kArtists; ++artist) {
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
    for (int first = 0; first < kArtists; first += kArtistsPerTransaction) {
        auto batch = [&]() -> library::DbResult<void> {
            for (int artist = first; artist < first + kArtistsPerTransaction; ++artist) {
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
        must(base::sqlite::transaction(db.connection(), batch), "write tracks");
    }

    auto tracks = must(db.get_tracks(std::nullopt), "tracks");
    auto albums = must(db.get_albums(), "albums");
    auto artists = must(db.get_artists(), "artists");
    auto tree = must(db.get_folder_tree(), "folder tree");
    if (tracks.size() != kArtists * kAlbumsPerArtist * kTracksPerAlbum)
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

// ---- The child process ----

struct ChildRun {
    double seconds = 0;  // spawn to the ready line
    std::string output;
    int exit_code = -1;
    std::string error;  // empty when it started and stopped as expected
};

// Starts kestu on `data`, times it until the ready line, sends SIGTERM and collects the rest.
ChildRun run_kestu(const fs::path& exe, const fs::path& data) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("NO_COLOR=") || entry.starts_with("KESTU_LOG=") ||
            entry.starts_with("KESTU_DATA_DIR="))
            continue;
        env_text.emplace_back(entry);
    }
    env_text.push_back("KESTU_LOG=info");
    env_text.push_back("NO_COLOR=1");
    env_text.push_back("KESTU_DATA_DIR=" + data.string());
    std::vector<char*> envp;
    for (auto& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    ChildRun run;
    int fds[2];
    if (::pipe(fds) != 0) {
        run.error = "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string exe_text = exe.string();
    char headless[] = "--headless";
    char* argv[] = {exe_text.data(), headless, nullptr};
    pid_t pid = -1;

    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, exe_text.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        run.error = "cannot start " + exe_text;
        return run;
    }

    bool ready = false;
    std::array<char, 8192> chunk;
    for (;;) {
        // A guard against a hung child, not part of the measurement.
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 60'000) <= 0) {
            run.error = "no output from kestu for 60 s";
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t got = ::read(fds[0], chunk.data(), chunk.size());
        if (got <= 0)
            break;
        // Only the new text (and the line's length before it) can complete the ready line.
        const std::size_t from =
            run.output.size() >= kReady.size() ? run.output.size() - kReady.size() : 0;
        run.output.append(chunk.data(), static_cast<std::size_t>(got));
        if (!ready && run.output.find(kReady, from) != std::string::npos) {
            run.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ready = true;
            ::kill(pid, SIGTERM);
        }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (run.error.empty() && !ready)
        run.error = "kestu ended before it was initialized";
    if (run.error.empty() && run.exit_code != 0)
        run.error = fmt::format("kestu exited with {}", run.exit_code);
    return run;
}

// ---- The cases ----

struct World {
    fs::path root = make_temp_dir("kestu-bench-startup");
    fs::path exe = kestu_executable();
    fs::path scanned_template = root / "scanned-data";
    fs::path music = root / "music";
    int next_run = 0;

    World() {
        if (::access(exe.c_str(), X_OK) != 0)
            throw std::runtime_error("kestu not found at " + exe.string() +
                                     " (build the kestu target, or set KESTU_BINARY_DIR)");
        fs::create_directories(scanned_template);
        build_scanned_library(scanned_template, music);
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    static World& get() {
        static World world;
        return world;
    }

    // A new data folder for one run: empty, or a copy of the scanned library's.
    fs::path fresh_data(bool scanned) {
        const fs::path data = root / fmt::format("run-{}", next_run++);
        if (scanned)
            fs::copy(scanned_template, data, fs::copy_options::recursive);
        else
            fs::create_directories(data);
        return data;
    }
};

// Lines that show the already-scanned case is not on its fast path.
constexpr std::array<std::string_view, 3> kRebuildLines{"Building folder tree cache",
                                                        "rebuilding from DB", "Startup Error"};

void run_case(benchmark::State& bench, bool scanned) {
    World& world = World::get();
    // One unmeasured start first, so every measured one finds the program and libraries cached.
    static bool warmed = false;
    if (!warmed) {
        const fs::path data = world.fresh_data(scanned);
        (void)run_kestu(world.exe, data);
        fs::remove_all(data);
        warmed = true;
    }
    for (auto _ : bench) {
        const fs::path data = world.fresh_data(scanned);
        const ChildRun run = run_kestu(world.exe, data);
        std::string problem = run.error;
        if (problem.empty() && scanned) {
            for (std::string_view line : kRebuildLines) {
                if (run.output.find(line) != std::string::npos)
                    problem = fmt::format("unexpected \"{}\"", line);
            }
            if (run.output.find("Loaded folder tree cache from database") == std::string::npos)
                problem = "the stored folder tree was not loaded";
        }
        std::error_code ignored;
        fs::remove_all(data, ignored);
        if (!problem.empty()) {
            const std::string text = problem + "\n" + run.output;
            bench.SkipWithError(text.c_str());
            break;
        }
        bench.SetIterationTime(run.seconds);
    }
}

double max_of(const std::vector<double>& samples) {
    return *std::max_element(samples.begin(), samples.end());
}

void BM_startup_empty_library(benchmark::State& bench) {
    run_case(bench, false);
}
void BM_startup_10000_tracks_scanned(benchmark::State& bench) {
    run_case(bench, true);
}

BENCHMARK(BM_startup_empty_library)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ComputeStatistics("max", max_of)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_startup_10000_tracks_scanned)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ComputeStatistics("max", max_of)
    ->ReportAggregatesOnly(true);

}  // namespace
