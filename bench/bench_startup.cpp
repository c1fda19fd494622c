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
#include "library/database/database.hpp"
#include "library/search/search_index.hpp"
#include "scanned_library.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestu;
using namespace kestu::bench;

constexpr std::string_view kReady = "Kestu desktop app initialized";
constexpr int kRepetitions = 15;

fs::path kestu_executable() {
    if (const char* dir = std::getenv("KESTU_BINARY_DIR"); dir != nullptr && *dir != '\0')
        return fs::path(dir) / "app" / "kestu";
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "kestu";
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
    fs::path root = bench::new_temp_folder("kestu-bench-startup");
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

// One timed start a repetition; the slowest is reported beside the mean.
void one_start_per_repetition(benchmark::internal::Benchmark* bench) {
    bench->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->ComputeStatistics("max", max_of)
        ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_startup_empty_library)->Apply(one_start_per_repetition);
BENCHMARK(BM_startup_10000_tracks_scanned)->Apply(one_start_per_repetition);

}  // namespace
