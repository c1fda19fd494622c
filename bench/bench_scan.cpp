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
//     bench_scan [FILES]      (default 10000; FILES is rounded down to whole albums of 10)
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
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
#include "decoder/ffmpeg/loader.hpp"
#include "library/scan_task.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTracksPerAlbum = 10;
constexpr int kAlbumsPerArtist = 10;

// Runs a program with an argument vector (no shell); answers its pid, or nullopt.
std::optional<pid_t> spawn(std::vector<std::string> args, bool quiet) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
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
// once it accepts connections.
std::optional<std::pair<pid_t, int>> start_mpd(const fs::path& dir, const fs::path& tree) {
    const int port = free_port();
    const fs::path conf = dir / "mpd.conf";
    std::ofstream(conf) << fmt::format(
        "music_directory \"{}\"\ndb_file \"{}\"\nlog_file \"{}\"\npid_file \"{}\"\n"
        "bind_to_address \"127.0.0.1\"\nport \"{}\"\nauto_update \"no\"\n"
        "audio_output {{\n  type \"null\"\n  name \"null\"\n}}\n",
        tree.string(), (dir / "mpd.db").string(), (dir / "mpd.log").string(),
        (dir / "mpd.pid").string(), port);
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
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
           "kestu-invoke";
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
    std::printf("goals: the first two at least 1.5 (as mpd / kestu above 1.5), the last at least 1\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int albums = std::max(1, (argc > 1 ? std::atoi(argv[1]) : 10'000) / kTracksPerAlbum);
    const int files = albums * kTracksPerAlbum;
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
    return finish();
}
