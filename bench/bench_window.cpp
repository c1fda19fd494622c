// The desktop window under a virtual display (Xvfb and a session bus of its own):
// - kestu: from spawning the program to the page's first command reaching the bridge (the log
//   line "First command from the page"), with an empty library and with 10,000 tracks scanned;
// - Debian's strawberry player, a peer a Linux user would pick, on the same display: from
//   spawning it to its first window being mapped (polled with xdotool every 20 ms).
// After each start the process and all its descendants (kestu's web processes) are left idle
// for 3 s, then their memory is summed: `rss_mb` (resident, shared pages counted in each
// process) and `pss_mb` (proportional, shared pages divided). Each repetition is a fresh
// process on a fresh data folder; read `median` and `max`. Goals: first command under 1 s, total
// memory under 300 MB.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/tests/gui/gui_session.hpp"
#include "scanned_library.hpp"

namespace {

using namespace kestu;
using namespace kestu::bench;
using namespace kestu::gui_testing;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
constexpr auto kIdle = std::chrono::seconds(3);

fs::path build_dir() {
    if (const char* dir = std::getenv("KESTU_BINARY_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// kB of a "Name:   123 kB" line of a /proc file; 0 when absent.
double proc_kb(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name + ":"))
            return std::stod(line.substr(name.size() + 1));
    }
    return 0;
}

// The process and every descendant of it.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (std::find(tree.begin(), tree.end(), ppid) != tree.end() &&
                std::find(tree.begin(), tree.end(), pid) == tree.end()) {
                tree.push_back(pid);
                grew = true;
            }
        }
    }
    return tree;
}

struct Memory {
    double rss_mb = 0;
    double pss_mb = 0;
    int processes = 0;
};

Memory memory_of(pid_t root) {
    Memory m;
    for (pid_t pid : process_tree(root)) {
        const std::string dir = fmt::format("/proc/{}/", pid);
        m.rss_mb += proc_kb(dir + "status", "VmRSS") / 1024.0;
        m.pss_mb += proc_kb(dir + "smaps_rollup", "Pss") / 1024.0;
        ++m.processes;
    }
    return m;
}

struct World {
    fs::path root = make_root();
    fs::path scanned_template = root / "scanned-data";
    fs::path music = root / "music";
    VirtualDisplay display;
    int next_run = 0;

    static fs::path make_root() {
        std::string pattern = (fs::temp_directory_path() / "kestu-bench-window-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        return pattern;
    }
    World() {
        if (!display.ok())
            throw std::runtime_error("no virtual display (Xvfb, dbus-daemon)");
        fs::create_directories(scanned_template);
        build_scanned_library(scanned_template, music);
    }
    ~World() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    static World& get() {
        static World* world = new World;
        return *world;
    }
    fs::path fresh(bool scanned) {
        const fs::path data = root / fmt::format("run-{}", next_run++);
        if (scanned)
            fs::copy(scanned_template, data, fs::copy_options::recursive);
        else
            fs::create_directories(data);
        return data;
    }
};

void report(benchmark::State& bench, const Memory& memory) {
    bench.counters["rss_mb"] = memory.rss_mb;
    bench.counters["pss_mb"] = memory.pss_mb;
    bench.counters["processes"] = memory.processes;
}

void run_kestu(benchmark::State& bench, bool scanned) {
    World& world = World::get();
    const std::string exe = (build_dir() / "app" / "kestu").string();
    for (auto _ : bench) {
        const fs::path data = world.fresh(scanned);
        auto env = world.display.env();
        env.insert(env.end(), {"KESTU_DATA_DIR=" + data.string(), "NO_COLOR=1",
                               "KESTU_LOG=info,kestu_app_lib::shell=debug"});
        const auto start = Clock::now();
        Program kestu({exe}, env);
        if (!kestu.output().wait_for("First command from the page")) {
            bench.SkipWithError(("no command from the page\n" + kestu.output().text()).c_str());
            break;
        }
        bench.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        std::this_thread::sleep_for(kIdle);
        report(bench, memory_of(kestu.pid()));
        kestu.stop();
        fs::remove_all(data);
    }
}

void run_peer(benchmark::State& bench) {
    World& world = World::get();
    for (auto _ : bench) {
        const fs::path home = world.fresh(false);
        auto env = world.display.env();
        env.insert(env.end(), {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_CACHE_HOME=" + (home / "cache").string()});
        const auto start = Clock::now();
        Program peer({"strawberry"}, env);
        bool mapped = false;
        while (!mapped && Clock::now() - start < std::chrono::seconds(60)) {
            auto found = capture({"xdotool", "search", "--onlyvisible", "--pid",
                                  std::to_string(peer.pid()), "--name", "."},
                                 world.display.env());
            mapped = found && !found->empty();
            if (!mapped)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!mapped) {
            bench.SkipWithError(("strawberry mapped no window\n" + peer.output().text()).c_str());
            break;
        }
        bench.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        std::this_thread::sleep_for(kIdle);
        report(bench, memory_of(peer.pid()));
        peer.stop();
        fs::remove_all(home);
    }
}

double max_of(const std::vector<double>& samples) {
    return *std::max_element(samples.begin(), samples.end());
}

void BM_kestu_first_command_empty_library(benchmark::State& bench) {
    run_kestu(bench, false);
}
void BM_kestu_first_command_10000_tracks(benchmark::State& bench) {
    run_kestu(bench, true);
}
void BM_peer_strawberry_window_mapped(benchmark::State& bench) {
    run_peer(bench);
}

#define KESTU_WINDOW_BENCH(name)                                                                   \
    BENCHMARK(name)                                                                                \
        ->UseManualTime()                                                                          \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->Iterations(1)                                                                            \
        ->Repetitions(kRepetitions)                                                                \
        ->ComputeStatistics("max", max_of)                                                         \
        ->ReportAggregatesOnly(true)
KESTU_WINDOW_BENCH(BM_kestu_first_command_empty_library);
KESTU_WINDOW_BENCH(BM_kestu_first_command_10000_tracks);
KESTU_WINDOW_BENCH(BM_peer_strawberry_window_mapped);

}  // namespace
