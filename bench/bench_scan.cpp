// The folder scan on a generated library of 10,000 tagged files (half MP3, half FLAC, each with
// distinct tags, in artist/album folders with a cover image in each album), timed as the scan
// command runs it (the whole folder scan task): a first scan into an empty database, then a
// rescan of the unchanged tree. In the same run, MPD updates its own database over the same
// tree (a throw-away daemon on loopback with a null output), timed with `mpc update --wait`,
// first over the new tree and then again unchanged.
//
// Then a second workload: 5,000 small tagged FLAC files in 250 album folders without covers,
// scanned through kestu-invoke (first launch and scan from process start; the scan command's own
// time from --time; an unchanged rescan) beside a fresh MPD (start and update, rescan, update).
//
// Then a third: 100,000 files (the first workload's layout) through kestu-invoke beside MPD: the
// first scan, the unchanged rescan, one file retitled under the folder watchers (until a search
// finds the new title), and the full search-index rebuild of the library.
//
//     bench_scan [FILES [LARGE]]   (defaults 10000 and 100000, rounded down to whole albums of
//                                   10; a LARGE of 0 leaves the third workload out)
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/testing/loopback_listener.hpp"
#include "base/testing/spawn.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "library/database/database.hpp"
#include "library/scanner/scan_task.hpp"
#include "library/search/search_index.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTracksPerAlbum = 10;
constexpr int kAlbumsPerArtist = 10;

// Runs a program with an argument vector (no shell); answers its pid, or nullopt. Quiet: its
// output goes to /dev/null, or its standard output to `output` when that is given.
std::optional<pid_t> spawn(std::vector<std::string> args, bool quiet, int output = -1) {
    std::vector<char*> argv = kestu::base::testing::c_string_list(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    } else if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return std::nullopt;
    }
    return pid;
}

bool run(std::vector<std::string> args, bool quiet = true) {
    const auto pid = spawn(std::move(args), quiet);
    int status = 0;
    return pid && ::waitpid(*pid, &status, 0) == *pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A port on 127.0.0.1 that nothing listens on at the moment.
int free_port() {
    const kestu::base::testing::LoopbackListener listener(1);
    return listener.listening() ? listener.port() : -1;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

// 10 tracks per album, 10 albums per artist: "Artist 007/Album 03/05 - Track 00735.mp3".
std::vector<fs::path> generate_library(const fs::path& tree, const fs::path& templates, int files) {
    std::vector<fs::path> paths;
    for (int i = 0; i < files; ++i) {
        const int album = i / kTracksPerAlbum;
        const int artist = album / kAlbumsPerArtist;
        const fs::path folder = tree / fmt::format("Artist {:03}", artist) /
                                fmt::format("Album {:02}", album % kAlbumsPerArtist);
        if (i % kTracksPerAlbum == 0) {
            fs::create_directories(folder);
            fs::copy_file(templates / "cover.jpg", folder / "cover.jpg");
        }
        const char* extension = i % 2 == 0 ? "mp3" : "flac";
        paths.push_back(
            folder / fmt::format("{:02} - Track {:05}.{}", i % kTracksPerAlbum + 1, i, extension));
    }
    tbb::parallel_for(0, files, [&](int i) {
        const fs::path& path = paths[static_cast<std::size_t>(i)];
        fs::copy_file(templates / (std::string("template") + path.extension().string()), path);
        const int album = i / kTracksPerAlbum;
        const int artist = album / kAlbumsPerArtist;
        TagLib::FileRef file(path.c_str());
        TagLib::PropertyMap tags;
        tags["TITLE"] = TagLib::String(fmt::format("Track {:05}", i), TagLib::String::UTF8);
        tags["ARTIST"] = TagLib::String(fmt::format("Artist {:03}", artist), TagLib::String::UTF8);
        tags["ALBUMARTIST"] = tags["ARTIST"];
        tags["ALBUM"] = TagLib::String(fmt::format("Album {:04}", album), TagLib::String::UTF8);
        tags["TRACKNUMBER"] = TagLib::String(std::to_string(i % kTracksPerAlbum + 1));
        tags["DATE"] = TagLib::String(std::to_string(1960 + artist % 60));
        tags["GENRE"] = TagLib::String(artist % 2 == 0 ? "Rock" : "Jazz");
        if (file.isNull()) {
            return;
        }
        file.file()->setProperties(tags);
        file.save();
    });
    return paths;
}

struct Timing {
    double seconds = 0;
    std::uint64_t added = 0;
    std::uint64_t failed = 0;
};

std::optional<Timing> kestu_scan(const fs::path& data, const fs::path& tree) {
    kestu::library::FolderScanRequest request;
    request.db_path = data / "library.db";
    request.folder = tree.string();
    request.folder_path = tree;
    request.artwork_dir = data / "artwork_cache";
    request.cancel_flag = std::make_shared<std::atomic<bool>>(false);
    ::sync();  // no write-back of earlier runs inside the timing
    const auto start = Clock::now();
    auto answer = kestu::library::scan_folder_task(std::move(request));
    const double seconds = seconds_since(start);
    if (!answer) {
        std::fprintf(stderr, "scan failed: %s\n", answer.error().c_str());
        return std::nullopt;
    }
    return Timing{seconds, answer->progress.files_added, answer->progress.files_failed};
}

std::optional<double> mpd_update(int port) {
    ::sync();
    const auto start = Clock::now();
    if (!run({"mpc", "--host", "127.0.0.1", "--port", std::to_string(port), "update", "--wait"})) {
        return std::nullopt;
    }
    return seconds_since(start);
}

// Starts a throw-away MPD over `tree` with its own database in `dir`; answers its pid and port
// once it accepts connections. With `watching`, MPD follows the tree's changes by itself.
std::optional<std::pair<pid_t, int>> start_mpd(const fs::path& dir, const fs::path& tree,
                                               bool watching = false) {
    const int port = free_port();
    const fs::path conf = dir / "mpd.conf";
    std::ofstream(conf) << fmt::format(
        "music_directory \"{}\"\ndb_file \"{}\"\nlog_file \"{}\"\npid_file \"{}\"\n"
        "bind_to_address \"127.0.0.1\"\nport \"{}\"\nauto_update \"{}\"\n"
        "audio_output {{\n  type \"null\"\n  name \"null\"\n}}\n",
        tree.string(), (dir / "mpd.db").string(), (dir / "mpd.log").string(),
        (dir / "mpd.pid").string(), port, watching ? "yes" : "no");
    const auto pid = spawn({"mpd", "--no-daemon", conf.string()}, true);
    if (!pid) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 400; ++attempt) {
        if (accepts(port)) {
            return std::pair(*pid, port);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(*pid, SIGTERM);
    ::waitpid(*pid, nullptr, 0);
    return std::nullopt;
}

std::optional<double> mpc_wait(int port, const char* what) {
    ::sync();
    const auto start = Clock::now();
    if (!run({"mpc", "--host", "127.0.0.1", "--port", std::to_string(port), what, "--wait"})) {
        return std::nullopt;
    }
    return seconds_since(start);
}

// kestu-invoke beside this program's build folder.
fs::path invoke_tool() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "kestu-invoke";
}

// One kestu-invoke process scanning `tree` into `data`: its whole time from process start,
// and the scan command's own time as --time reports it.
std::optional<std::pair<double, double>> invoke_scan(const fs::path& data, const fs::path& tree) {
    const std::string command = fmt::format(
        "KESTU_LOG=warn '{}' --data-dir '{}' --time library_scan_folder '{{\"path\":\"{}\"}}' "
        "2>&1 >/dev/null | grep '^time '",
        invoke_tool().string(), data.string(), tree.string());
    ::sync();
    const auto start = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = ::pclose(pipe);
    const double whole = seconds_since(start);
    double own = 0;
    if (!read || status != 0 || std::sscanf(line, "time library_scan_folder %lf", &own) != 1) {
        return std::nullopt;
    }
    return std::pair(whole, own);
}

// 5,000 small tagged FLAC files in 250 album folders without covers, scanned by kestu-invoke
// beside a fresh MPD: first launch and scan from process start, reading every file's tags
// (Kestu's first scan command, MPD's rescan) and an unchanged rescan (MPD's update).
bool small_flac_workload(const fs::path& dir, const fs::path& templates) {
    const fs::path tree = dir / "flac5000";
    std::vector<fs::path> paths;
    for (int i = 0; i < 5000; ++i) {
        const fs::path folder = tree / fmt::format("Album {:03}", i / 20);
        fs::create_directories(folder);
        paths.push_back(folder / fmt::format("{:02} - Track {:04}.flac", i % 20 + 1, i));
    }
    tbb::parallel_for(0, 5000, [&](int i) {
        const fs::path& path = paths[static_cast<std::size_t>(i)];
        fs::copy_file(templates / "template.flac", path);
        TagLib::FileRef file(path.c_str());
        if (file.isNull()) {
            return;
        }
        TagLib::PropertyMap tags;
        tags["TITLE"] = TagLib::String(fmt::format("Track {:04}", i), TagLib::String::UTF8);
        tags["ARTIST"] = TagLib::String(fmt::format("Artist {:02}", i / 200), TagLib::String::UTF8);
        tags["ALBUM"] = TagLib::String(fmt::format("Album {:03}", i / 20), TagLib::String::UTF8);
        tags["TRACKNUMBER"] = TagLib::String(std::to_string(i % 20 + 1));
        file.file()->setProperties(tags);
        file.save();
    });
    ::sync();

    const fs::path mpd_dir = dir / "mpd5000";
    fs::create_directories(mpd_dir);
    const auto launched = Clock::now();
    const auto mpd = start_mpd(mpd_dir, tree);
    const auto mpd_first_update = mpd ? mpc_wait(mpd->second, "update") : std::nullopt;
    const double mpd_first = seconds_since(launched);
    const auto mpd_rescan = mpd ? mpc_wait(mpd->second, "rescan") : std::nullopt;
    const auto mpd_unchanged = mpd ? mpc_wait(mpd->second, "update") : std::nullopt;
    if (mpd) {
        ::kill(mpd->first, SIGTERM);
        ::waitpid(mpd->first, nullptr, 0);
    }
    const auto first = invoke_scan(dir / "data5000", tree);
    const auto again = invoke_scan(dir / "data5000", tree);
    if (!mpd_first_update || !mpd_rescan || !mpd_unchanged || !first || !again) {
        std::fputs("the 5,000-FLAC workload failed (is kestu-invoke built?)\n", stderr);
        return false;
    }
    std::printf("\n5,000 small FLAC files in 250 folders (kestu-invoke beside MPD)\n");
    std::printf("%-44s %9s %9s %12s\n", "", "kestu", "mpd", "mpd / kestu");
    const auto row = [](const char* name, double kestu, double mpd_seconds) {
        std::printf("%-44s %9.3f %9.3f %12.2f\n", name, kestu, mpd_seconds, mpd_seconds / kestu);
    };
    row("first launch and scan, from process start", first->first, mpd_first);
    row("reading every file's tags", first->second, *mpd_rescan);
    row("unchanged rescan", again->second, *mpd_unchanged);
    std::printf(
        "goals: the first two at least 1.5 (as mpd / kestu above 1.5), the last at least 1\n");
    return true;
}

// ---- 100,000 tracks ----

double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double load_average() {
    double load = 0;
    return ::getloadavg(&load, 1) == 1 ? load : -1;
}

// A kestu-invoke process that reads its commands from a pipe: one line in, one answer out.
class InvokeSession {
  public:
    static std::unique_ptr<InvokeSession> start(const fs::path& data) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        if (std::getenv("KESTU_LOG") == nullptr) {  // else its log shows with this one's
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        std::vector<std::string> args = {invoke_tool().string(), "--data-dir", data.string(), "-"};
        std::vector<char*> argv = kestu::base::testing::c_string_list(args);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        if (spawned != 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            return nullptr;
        }
        auto session = std::unique_ptr<InvokeSession>(new InvokeSession());
        session->pid_ = pid;
        session->in_ = ::fdopen(to_child[1], "w");
        session->out_ = ::fdopen(from_child[0], "r");
        return session;
    }

    std::optional<std::string> ask(const std::string& line) {
        if (std::fputs((line + "\n").c_str(), in_) < 0 || std::fflush(in_) != 0) {
            return std::nullopt;
        }
        std::string answer;
        char buffer[65536];
        while (std::fgets(buffer, sizeof buffer, out_) != nullptr) {
            answer += buffer;
            if (answer.ends_with('\n')) {
                return answer;
            }
        }
        return std::nullopt;
    }

    ~InvokeSession() {
        std::fclose(in_);  // end of input: the tool runs its clean end
        std::fclose(out_);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    InvokeSession() = default;
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Gives the file a new title, as a tag editor would save it.
bool retitle(const fs::path& path, const std::string& title) {
    TagLib::FileRef file(path.c_str());
    if (file.isNull()) {
        return false;
    }
    TagLib::PropertyMap tags = file.file()->properties();
    tags.replace("TITLE", TagLib::String(title, TagLib::String::UTF8));
    file.file()->setProperties(tags);
    return file.save();
}

// Polls `found` (every 5 ms, at most 60 s) and answers the seconds from `since` until it said
// yes, or nothing.
template <class Found>
std::optional<double> seconds_until(Clock::time_point since, Found found) {
    while (seconds_since(since) < 60) {
        if (found()) {
            return seconds_since(since);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

// The standard output of a command run without a shell.
std::string output_of(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    const auto pid = spawn(args, true, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string text;
    if (pid) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::waitpid(*pid, nullptr, 0);
    }
    ::close(pipe_fds[0]);
    return text;
}

struct RebuildTiming {
    double read_rows = 0;
    double rebuild = 0;
    double cpu = 0;
};

// The full rebuild of the search index from the library database into an empty index, as a
// start with a missing or damaged index does it: the rows read, then every document written.
std::optional<RebuildTiming> full_rebuild(const fs::path& data, const fs::path& index_folder) {
    using namespace kestu::library;
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    auto db = Database::open(data / "library.db");
    if (!db) {
        return std::nullopt;
    }
    auto texts = db->get_search_texts();
    if (!texts) {
        return std::nullopt;
    }
    RebuildTiming timing;
    timing.read_rows = seconds_since(start);
    auto index = SearchIndex::open_or_create(index_folder);
    if (!index) {
        return std::nullopt;
    }
    const auto writing = Clock::now();
    if (!(*index)->rebuild_from_texts(texts->tracks, texts->albums, texts->artists)) {
        return std::nullopt;
    }
    timing.rebuild = seconds_since(writing);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    timing.cpu = cpu_seconds(after) - cpu_seconds(before);
    return timing;
}

// 100,000 tagged files (the layout of the first workload, covers included): the first scan and
// the unchanged rescan through kestu-invoke beside MPD's update; one file retitled while Kestu's
// folder watcher (and then MPD's own) runs, timed until a search finds the new title; and the
// full search-index rebuild of the library.
bool large_workload(const fs::path& dir, const fs::path& templates, int files) {
    const fs::path tree = dir / "large";
    fs::create_directories(tree);
    const auto generating = Clock::now();
    const std::vector<fs::path> paths = generate_library(tree, templates, files);
    ::sync();
    std::printf("\n%d tagged files (MP3 and FLAC) in %d album folders, generated in %.1f s\n",
                files, files / kTracksPerAlbum, seconds_since(generating));

    const fs::path data = dir / "data-large";
    const double load_first = load_average();
    const auto first = invoke_scan(data, tree);
    const double load_again = load_average();
    const auto again = invoke_scan(data, tree);

    const fs::path mpd_dir = dir / "mpd-large";
    fs::create_directories(mpd_dir);
    std::optional<double> mpd_first;
    std::optional<double> mpd_unchanged;
    if (const auto mpd = start_mpd(mpd_dir, tree)) {
        mpd_first = mpc_wait(mpd->second, "update");
        mpd_unchanged = mpc_wait(mpd->second, "update");
        ::kill(mpd->first, SIGTERM);
        ::waitpid(mpd->first, nullptr, 0);
    }

    // One file retitled under Kestu's watcher: from the save until the search box finds it.
    std::optional<double> kestu_found;
    const fs::path& changed = paths[paths.size() / 2];
    if (auto session = InvokeSession::start(data)) {
        const std::string search = R"(library_search_all {"query":"Zqxkestu"})";
        if (session->ask(search)) {  // the start-up is over and the watcher runs
            const auto saved = Clock::now();
            if (retitle(changed, "Zqxkestu")) {
                kestu_found = seconds_until(saved, [&] {
                    const auto answer = session->ask(search);
                    return answer && answer->find("Zqxkestu\"") != std::string::npos;
                });
            }
        }
    }
    // The same under MPD's own watching (auto_update), found by `mpc search`.
    std::optional<double> mpd_found;
    if (const auto mpd = start_mpd(mpd_dir, tree, true)) {
        const std::string port = std::to_string(mpd->second);
        (void)mpc_wait(mpd->second, "update");  // takes in the Kestu title first
        const fs::path& other = paths[paths.size() / 2 + 1];
        const auto saved = Clock::now();
        if (retitle(other, "Zqxmpd")) {
            mpd_found = seconds_until(saved, [&] {
                return !output_of({"mpc", "--host", "127.0.0.1", "--port", port, "search", "title",
                                   "Zqxmpd"})
                            .empty();
            });
        }
        ::kill(mpd->first, SIGTERM);
        ::waitpid(mpd->first, nullptr, 0);
    }

    const double load_rebuild = load_average();
    const auto rebuilt = full_rebuild(data, dir / "fresh-index");

    if (!first || !again || !mpd_first || !mpd_unchanged || !kestu_found || !mpd_found ||
        !rebuilt) {
        std::fprintf(stderr,
                     "the 100,000-track workload failed (first %d again %d mpd %d %d "
                     "watch %d %d rebuild %d)\n",
                     !!first, !!again, !!mpd_first, !!mpd_unchanged, !!kestu_found, !!mpd_found,
                     !!rebuilt);
        return false;
    }
    std::printf("%-52s %9s %9s %12s\n", "", "kestu", "mpd", "mpd / kestu");
    const auto row = [](const char* name, double kestu, double mpd_seconds) {
        std::printf("%-52s %9.3f %9.3f %12.2f\n", name, kestu, mpd_seconds, mpd_seconds / kestu);
    };
    row("first scan, the scan command's own time", first->second, *mpd_first);
    std::printf("%-52s %9.3f   (load average %.1f)\n",
                "first scan, kestu-invoke from process start", first->first, load_first);
    row("unchanged rescan, from process start", again->first, *mpd_unchanged);
    row("unchanged rescan, the scan command's own time", again->second, *mpd_unchanged);
    std::printf("%-52s %9s   (load average %.1f)\n", "", "", load_again);
    row("one file retitled, until a search finds it", *kestu_found, *mpd_found);
    std::printf(
        "full search-index rebuild of %d tracks (no MPD counterpart): reading the rows "
        "%.3f s, rebuild %.3f s, together %.3f s wall, %.3f s CPU (load average %.1f)\n",
        files, rebuilt->read_rows, rebuilt->rebuild, rebuilt->read_rows + rebuilt->rebuild,
        rebuilt->cpu, load_rebuild);
    std::printf(
        "goals: unchanged rescan under 1 s from process start; the change searchable "
        "within 1 s; the rebuild under 1.5 s\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int albums = std::max(1, (argc > 1 ? std::atoi(argv[1]) : 10'000) / kTracksPerAlbum);
    const int files = albums * kTracksPerAlbum;
    const int large_files =
        (argc > 2 ? std::atoi(argv[2]) : 100'000) / kTracksPerAlbum * kTracksPerAlbum;
    std::string pattern = (fs::temp_directory_path() / "kestu-bench-scan-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path tree = dir / "music";
    const fs::path templates = dir / "templates";
    fs::create_directories(tree);
    fs::create_directories(templates);
    kestu::decoder::ffmpeg::auto_detect_ffmpeg();
    if (std::getenv("KESTU_LOG") != nullptr) {
        (void)kestu::log::install(kestu::log::default_subscriber());
    }

    int status = 0;
    pid_t mpd = -1;
    const auto finish = [&] {
        if (mpd > 0) {
            ::kill(mpd, SIGTERM);
            ::waitpid(mpd, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return status;
    };

    // Tiny audio: 0.2 s of a tone, once per format, copied for every file.
    const std::vector<std::string> base = {
        "ffmpeg", "-nostdin", "-v", "error",
        "-f",     "lavfi",    "-i", "sine=frequency=440:duration=0.2"};
    auto mp3 = base;
    mp3.insert(mp3.end(),
               {"-c:a", "libmp3lame", "-b:a", "64k", "-y", (templates / "template.mp3").string()});
    auto flac = base;
    flac.insert(flac.end(), {"-c:a", "flac", "-y", (templates / "template.flac").string()});
    const std::vector<std::string> cover = {
        "ffmpeg",    "-nostdin", "-v", "error",
        "-f",        "lavfi",    "-i", "color=red:s=16x16",
        "-frames:v", "1",        "-y", (templates / "cover.jpg").string()};
    if (!run(mp3) || !run(flac) || !run(cover)) {
        std::fputs("ffmpeg could not make the templates\n", stderr);
        status = 1;
        return finish();
    }

    // MPD starts on the empty tree, so its own first update is done before the files exist.
    int port = -1;
    if (const auto started = start_mpd(dir, tree)) {
        mpd = started->first;
        port = started->second;
    }
    const bool mpd_ready = mpd > 0;
    if (!mpd_ready || !mpd_update(port)) {
        std::fputs("mpd did not start; is it installed?\n", stderr);
        status = 1;
        return finish();
    }

    const auto generating = Clock::now();
    generate_library(tree, templates, files);
    ::sync();  // written back now, not while the scans are timed
    std::printf("generated %d tagged files (MP3 and FLAC) in %d album folders in %.1f s\n", files,
                albums, seconds_since(generating));

    const fs::path data = dir / "data";
    const auto first = kestu_scan(data, tree);
    const auto rescan = kestu_scan(data, tree);
    const auto mpd_first = mpd_update(port);
    const auto mpd_again = mpd_update(port);
    if (!first || !rescan || !mpd_first || !mpd_again) {
        std::fputs("a scan failed\n", stderr);
        status = 1;
        return finish();
    }
    if (first->added != static_cast<std::uint64_t>(files) || first->failed != 0) {
        std::fprintf(stderr, "the first scan added %llu and failed %llu of %d files\n",
                     static_cast<unsigned long long>(first->added),
                     static_cast<unsigned long long>(first->failed), files);
        status = 1;
    }

    const auto rate = [&](double seconds) { return files / seconds; };
    std::printf("%-28s %9s %12s\n", "", "seconds", "files/s");
    std::printf("%-28s %9.3f %12.0f\n", "kestu first scan", first->seconds, rate(first->seconds));
    std::printf("%-28s %9.3f %12.0f\n", "kestu unchanged rescan", rescan->seconds,
                rate(rescan->seconds));
    std::printf("%-28s %9.3f %12.0f\n", "mpd update", *mpd_first, rate(*mpd_first));
    std::printf("%-28s %9.3f %12.0f\n", "mpd update, unchanged", *mpd_again, rate(*mpd_again));
    std::printf("first scan: mpd / kestu = %.2f (goal: above 1)\n", *mpd_first / first->seconds);
    std::printf("unchanged: mpd / kestu = %.2f; kestu %.0f files/s (goal: above 20000)\n",
                *mpd_again / rescan->seconds, rate(rescan->seconds));
    if (!small_flac_workload(dir, templates)) {
        status = 1;
    }
    if (large_files > 0 && !large_workload(dir, templates, large_files)) {
        status = 1;
    }
    return finish();
}
