// The desktop window beside Strawberry (Debian's Qt music player, a peer a Linux user would pick),
// both on the same 20,000-track library of real tagged FLAC files, under one virtual display
// (Xvfb and a session bus of their own). Strawberry has scanned the library into its own database
// beforehand and kestu's holds the rows, caches and index its scan leaves, so every run is a warm
// start on a fresh copy of that state, with the start-up rescan each program does by itself. The
// two programs take turns, and the order flips every round. Figures, each from the spawn of the
// program:
// - window visible: its first top-level window is viewable (X11, polled every 5 ms);
// - first content: the first image of that window with more than 16 colours (a blank or
//   single-colour window has one or two), polled as fast as XGetImage allows (~5–15 ms);
// - memory 10 s after the spawn, summed over the process and all its descendants (kestu's web
//   and network processes): resident (shared pages counted in each process) and proportional
//   (shared pages divided);
// - kestu alone: the page's first command reaching the bridge (its log line).
// Printed: median and range of each figure, and the ratio peer / kestu (≥ 1: kestu ahead), beside
// the goal. Then each program's memory per process and, within each process, per kind of mapping
// (heap, GL, WebKit, other libraries, shared memory, files), from the median run.
//
//     bench_window [ROUNDS]   (default 5; KESTU_BENCH_TRACKS sets the library size, default 20000)
//
// The music and Strawberry's scan of it take minutes to make; with KESTU_BENCH_WINDOW_DIR set,
// they are made in that folder once and used again by later runs (kestu's rows are written anew
// every time).
#include <fmt/format.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "app/tests/gui/gui_session.hpp"
#include "base/sqlite.hpp"
#include "scanned_library.hpp"

// Last: Xlib's macros (None, Status, Success...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace kestu;
using namespace kestu::bench;
using namespace kestu::gui_testing;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(10);
// How long a start may take before the run is left out (a loaded machine slows the peer to a
// minute or more).
constexpr auto kLimit = std::chrono::seconds(180);

fs::path build_dir() {
    if (const char* dir = std::getenv("KESTU_BINARY_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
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

std::string proc_name(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(in, name);
    return name;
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

// What a mapping of /proc/PID/smaps holds, for the breakdown by kind.
std::string mapping_class(const std::string& name) {
    const auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
    if (name.empty() || name == "[heap]" || name.starts_with("[anon"))
        return "heap and anonymous";
    if (name.starts_with("[stack"))
        return "main stack";
    if (name.starts_with("["))
        return "kernel ([vdso] and the like)";
    if (has("libLLVM") || has("/dri/") || has("libgallium") || has("_mesa") || has("libglapi"))
        return "GL: Mesa and LLVM";
    if (has("libwebkit2gtk") || has("libjavascriptcoregtk"))
        return "WebKit and JavaScriptCore";
    if (has("libQt") || has("/qt"))
        return "Qt";
    if (has("/memfd:") || has("/dev/shm") || has("SYSV"))
        return "shared memory";
    if (has(".so"))
        return "other shared libraries";
    return "other files (program, fonts, caches, databases)";
}

struct Memory {
    double rss_mb = 0;
    double pss_mb = 0;
    // Per process name: resident and proportional MB.
    std::map<std::string, std::pair<double, double>> by_process;
    // Per process name, then per mapping class: resident and proportional MB.
    std::map<std::string, std::map<std::string, std::pair<double, double>>> by_class;
};

// Adds each mapping's resident and proportional kB of /proc/PID/smaps to its class.
void add_mappings(pid_t pid, std::map<std::string, std::pair<double, double>>& classes) {
    std::ifstream in(fmt::format("/proc/{}/smaps", pid));
    std::string line;
    std::pair<double, double>* slot = nullptr;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        const auto space = line.find(' ');
        // A mapping's first line: "start-end perms offset dev inode   name".
        if (space != std::string::npos && (colon == std::string::npos || space < colon)) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, name;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields >> std::ws, name);
            slot = &classes[mapping_class(name)];
        } else if (slot != nullptr && line.starts_with("Rss:")) {
            slot->first += std::stod(line.substr(4)) / 1024.0;
        } else if (slot != nullptr && line.starts_with("Pss:")) {
            slot->second += std::stod(line.substr(4)) / 1024.0;
        }
    }
}

Memory memory_of(pid_t root) {
    Memory m;
    for (pid_t pid : process_tree(root)) {
        const std::string dir = fmt::format("/proc/{}/", pid);
        const double rss = proc_kb(dir + "status", "VmRSS") / 1024.0;
        const double pss = proc_kb(dir + "smaps_rollup", "Pss") / 1024.0;
        m.rss_mb += rss;
        m.pss_mb += pss;
        const std::string name = proc_name(pid);
        auto& slot = m.by_process[name];
        slot.first += rss;
        slot.second += pss;
        add_mappings(pid, m.by_class[name]);
    }
    return m;
}

// The X server, asked about one program's windows.
class Screen {
  public:
    explicit Screen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr)
            throw std::runtime_error("cannot open " + display);
        pid_atom_ = XInternAtom(display_, "_NET_WM_PID", False);
    }
    ~Screen() { XCloseDisplay(display_); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The largest viewable top-level window of `pid` of at least 100 × 100 pixels, or 0.
    Window visible_window(pid_t pid) {
        Window root_return, parent_return;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent_return,
                       &children, &count) == 0)
            return 0;
        Window found = 0;
        long largest = 0;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display_, children[i], &attributes) == 0 ||
                attributes.map_state != IsViewable || attributes.width < 100 ||
                attributes.height < 100 || window_pid(children[i]) != pid)
                continue;
            const long area = static_cast<long>(attributes.width) * attributes.height;
            if (area > largest) {
                largest = area;
                found = children[i];
            }
        }
        if (children != nullptr)
            XFree(children);
        return found;
    }

    // The number of distinct colours in the window's image, counted up to `enough`.
    int colours(Window window, int enough) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display_, window, &attributes) == 0)
            return 0;
        XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr)
            return 0;
        seen_->reset();
        int distinct = 0;
        for (int y = 0; y < image->height && distinct < enough; y += 2) {
            for (int x = 0; x < image->width && distinct < enough; x += 2) {
                const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
                if (!seen_->test(pixel)) {
                    seen_->set(pixel);
                    ++distinct;
                }
            }
        }
        XDestroyImage(image);
        return distinct;
    }

  private:
    pid_t window_pid(Window window) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        pid_t pid = -1;
        if (XGetWindowProperty(display_, window, pid_atom_, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data != nullptr && items == 1)
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr)
            XFree(data);
        return pid;
    }

    Display* display_;
    Atom pid_atom_;
    std::unique_ptr<std::bitset<1 << 24>> seen_ = std::make_unique<std::bitset<1 << 24>>();
};

struct Run {
    double visible = 0;
    double content = 0;
    double first_command = 0;  // kestu only
    Memory memory;
};

// Writes 10 tagged FLAC files per album, `artists` × 4 albums, from a template of 0.1 s of
// silence; the kestu side's rows name the same files (build_scanned_library).
void write_music(const fs::path& music, const fs::path& templates, int artists) {
    fs::create_directories(templates);
    const fs::path flac = templates / "template.flac";
    if (!capture({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo",
                  "-t", "0.1", "-c:a", "flac", "-y", flac.string()},
                 {}))
        throw std::runtime_error("ffmpeg could not make the FLAC template");
    for (int artist = 0; artist < artists; ++artist) {
        for (int album = 0; album < kAlbumsPerArtist; ++album) {
            const fs::path folder = music / fmt::format("Artist {:04}", artist) /
                                    fmt::format("Album {:04}-{}", artist, album);
            fs::create_directories(folder);
            for (int number = 1; number <= kTracksPerAlbum; ++number) {
                const fs::path path = folder / fmt::format("{:02} Track.flac", number);
                fs::copy_file(flac, path);
                library::Track tags;
                set_bench_tags(tags, artist, album, number, 0, 0);
                const int serial = (artist * kAlbumsPerArtist + album) * kTracksPerAlbum + number;
                TagLib::PropertyMap map;
                const auto text = [](const std::string& value) {
                    return TagLib::String(value, TagLib::String::UTF8);
                };
                map["TITLE"] =
                    text(fmt::format("Track {} {}", serial, number % 3 == 0 ? "night" : "day"));
                map["ARTIST"] = text(*tags.artist);
                map["ALBUMARTIST"] = text(*tags.album_artist);
                map["ALBUM"] = text(*tags.album);
                map["TRACKNUMBER"] = text(std::to_string(number));
                map["DISCNUMBER"] = text("1");
                map["DATE"] = text(std::to_string(*tags.year));
                map["GENRE"] = text(*tags.genre);
                TagLib::FileRef file(path.c_str());
                if (file.isNull())
                    throw std::runtime_error("TagLib cannot open " + path.string());
                file.file()->setProperties(map);
                file.save();
            }
        }
    }
}

struct World {
    fs::path root = kept_root().value_or(make_root());
    std::optional<RemovedAtExit> removed;  // a folder of our own only
    fs::path music = root / "music";
    fs::path kestu_template = root / "kestu-data";
    fs::path peer_template = root / "strawberry-home";
    int tracks = 20'000;
    VirtualDisplay display;
    std::unique_ptr<Screen> screen;
    int next_run = 0;

    static std::optional<fs::path> kept_root() {
        if (const char* dir = std::getenv("KESTU_BENCH_WINDOW_DIR"); dir != nullptr && *dir != '\0')
            return fs::path(dir);
        return std::nullopt;
    }

    static fs::path make_root() { return bench::new_temp_folder("kestu-bench-window"); }

    World() {
        if (!kept_root()) {
            removed.emplace();
            removed->path = root;
        }
        if (const char* n = std::getenv("KESTU_BENCH_TRACKS"); n != nullptr && *n != '\0')
            tracks = std::max(kTracksPerAlbum * kAlbumsPerArtist, std::atoi(n));
        const int artists = tracks / (kTracksPerAlbum * kAlbumsPerArtist);
        tracks = artists * kTracksPerAlbum * kAlbumsPerArtist;
        if (!display.ok())
            throw std::runtime_error("no virtual display (Xvfb, dbus-daemon)");
        screen = std::make_unique<Screen>(display_name());
        const auto start = Clock::now();
        // A folder made by an earlier run is complete once its marker is written.
        const std::string complete = fmt::format(".complete-{}", tracks);
        if (!fs::exists(music / complete)) {
            fs::remove_all(music);
            write_music(music, root / "templates", artists);
            std::ofstream(music / complete) << "";
        }
        fs::remove_all(kestu_template);
        fs::create_directories(kestu_template);
        build_scanned_library(kestu_template, music, artists, /*write_files=*/false);
        fmt::print("bench_window: {} tagged FLAC files and kestu's library ready in {:.1f} s\n",
                   tracks, seconds_since(start));
        if (!fs::exists(peer_template / complete)) {
            const auto scanned = Clock::now();
            fs::remove_all(peer_template);
            scan_with_peer();
            std::ofstream(peer_template / complete) << "";
            fmt::print("bench_window: strawberry scanned them in {:.1f} s\n",
                       seconds_since(scanned));
        }
        std::fflush(stdout);
    }

    std::string display_name() const {
        for (const auto& entry : display.env())
            if (entry.starts_with("DISPLAY="))
                return entry.substr(8);
        return {};
    }

    std::vector<std::string> peer_env(const fs::path& home) const {
        auto env = display.env();
        env.insert(env.end(),
                   {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                    "XDG_DATA_HOME=" + (home / "data").string(),
                    "XDG_CACHE_HOME=" + (home / "cache").string()});
        return env;
    }

    // Strawberry's collection of the same files, as its own scan leaves it: a first start makes
    // its database, the music folder is added as its collection folder, and a second start scans
    // it (its start-up scan) until every file is a song.
    void scan_with_peer() {
        const fs::path db = peer_template / "data" / "strawberry" / "strawberry" / "strawberry.db";
        {
            Program first({"strawberry"}, peer_env(peer_template));
            if (!eventually([&] { return fs::exists(db) && songs(db) >= 0; }, kLimit))
                throw std::runtime_error("strawberry made no database\n" + first.output().text());
            std::this_thread::sleep_for(std::chrono::seconds(2));  // its first writes settle
        }
        {
            auto connection = base::sqlite::Connection::open(db);
            if (!connection ||
                !connection->execute("INSERT INTO directories (path, subdirs) VALUES (?, 0)",
                                     music.string()))
                throw std::runtime_error("cannot add the collection folder to strawberry");
        }
        Program second({"strawberry"}, peer_env(peer_template));
        if (!eventually([&] { return songs(db) >= tracks; }, std::chrono::seconds(600)))
            throw std::runtime_error(fmt::format("strawberry scanned {} of {} files\n{}", songs(db),
                                                 tracks, second.output().text()));
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    // Songs in strawberry's collection, -1 when the table cannot be read (yet).
    static int songs(const fs::path& db) {
        auto connection = base::sqlite::Connection::open(db);
        if (!connection)
            return -1;
        (void)connection->busy_timeout(std::chrono::milliseconds(1000));
        auto count = connection->query_row(
            "SELECT COUNT(*) FROM songs WHERE unavailable = 0",
            [](const base::sqlite::Row& row) { return row.get<std::int64_t>(0); });
        return count ? static_cast<int>(*count) : -1;
    }

    fs::path fresh(const fs::path& from) {
        const fs::path copy = root / fmt::format("run-{}", next_run++);
        fs::copy(from, copy, fs::copy_options::recursive);
        return copy;
    }
};

// Spawns the program and polls for its window and the first content in it, then waits out the
// settling time and reads its memory.
template <class Extra>
std::optional<Run> time_start(World& world, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, Extra&& extra) {
    Run run;
    const auto start = Clock::now();
    Program program(args, env);
    Window window = 0;
    while (window == 0 && Clock::now() - start < kLimit) {
        window = world.screen->visible_window(program.pid());
        if (window == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        extra(program, start, run);
    }
    if (window == 0) {
        fmt::print(stderr, "{} mapped no window\n{}\n", args[0], program.output().text());
        return std::nullopt;
    }
    run.visible = seconds_since(start);
    while (Clock::now() - start < kLimit) {
        extra(program, start, run);
        // The main window may be mapped after a smaller one (a splash, a dialog).
        if (const Window now = world.screen->visible_window(program.pid()); now != 0)
            window = now;
        if (world.screen->colours(window, 17) > 16) {
            run.content = seconds_since(start);
            break;
        }
    }
    if (run.content == 0) {
        fmt::print(stderr, "{} drew nothing in its window\n", args[0]);
        return std::nullopt;
    }
    while (Clock::now() - start < kSettle) {
        extra(program, start, run);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.memory = memory_of(program.pid());
    program.stop();
    return run;
}

std::optional<Run> run_kestu(World& world) {
    const fs::path data = world.fresh(world.kestu_template);
    auto env = world.display.env();
    env.insert(env.end(), {"KESTU_DATA_DIR=" + data.string(), "NO_COLOR=1",
                           "KESTU_LOG=info,kestu_app_lib::shell=debug"});
    auto run = time_start(
        world, {(build_dir() / "app" / "kestu").string()}, env,
        [](Program& program, Clock::time_point start, Run& run) {
            if (run.first_command == 0 &&
                program.output().text().find("First command from the page") != std::string::npos)
                run.first_command = seconds_since(start);
        });
    fs::remove_all(data);
    return run;
}

std::optional<Run> run_peer(World& world) {
    const fs::path home = world.fresh(world.peer_template);
    auto run = time_start(world, {"strawberry"}, world.peer_env(home),
                          [](Program&, Clock::time_point, Run&) {});
    fs::remove_all(home);
    return run;
}

struct Spread {
    double median, min, max;
};

Spread spread(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return {xs[xs.size() / 2], xs.front(), xs.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    if (argc > 1 && std::isdigit(static_cast<unsigned char>(argv[1][0])))
        rounds = std::max(1, std::atoi(argv[1]));
    try {
        World world;
        std::vector<Run> kestu, peer;
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool kestu_turn = (round + turn) % 2 == 0;
                auto run = kestu_turn ? run_kestu(world) : run_peer(world);
                if (!run) {
                    fmt::print(stderr, "bench_window: {}'s run of round {} left out\n",
                               kestu_turn ? "kestu" : "strawberry", round + 1);
                    continue;
                }
                (kestu_turn ? kestu : peer).push_back(std::move(*run));
            }
        }
        if (kestu.empty() || peer.empty())
            return 1;

        const auto figure = [](const std::vector<Run>& runs, auto field) {
            std::vector<double> xs;
            for (const Run& run : runs)
                xs.push_back(field(run));
            return spread(xs);
        };
        fmt::print("bench_window: {} tracks, {} rounds, kestu and strawberry alternating\n",
                   world.tracks, rounds);
        fmt::print("{:<44} {:>22} {:>22} {:>8}  {}\n", "figure (median [min-max])", "kestu",
                   "strawberry", "ratio", "goal (ratio = strawberry / kestu)");
        const auto row = [&](const char* name, auto field, const char* unit, double goal,
                             const char* goal_text) {
            const Spread k = figure(kestu, field), p = figure(peer, field);
            const double ratio = p.median / k.median;
            fmt::print("{:<44} {:>22} {:>22} {:>8.2f}  {} {}\n", name,
                       fmt::format("{:.2f} [{:.2f}-{:.2f}] {}", k.median, k.min, k.max, unit),
                       fmt::format("{:.2f} [{:.2f}-{:.2f}] {}", p.median, p.min, p.max, unit),
                       ratio, goal_text, ratio >= goal ? "met" : "BEHIND");
        };
        row(
            "window visible", [](const Run& r) { return r.visible; }, "s", 3.0, ">= 3.0:");
        row(
            "first content drawn", [](const Run& r) { return r.content; }, "s", 1.6, ">= 1.6:");
        row(
            "resident memory 10 s after start, all", [](const Run& r) { return r.memory.rss_mb; },
            "MB", 1.0, ">= 1.0:");
        row(
            "proportional set size, same", [](const Run& r) { return r.memory.pss_mb; }, "MB", 1.25,
            ">= 1.25 (PSS <= 0.8 of the peer's):");
        const Spread command = figure(kestu, [](const Run& r) { return r.first_command; });
        fmt::print(
            "{:<44} {:>22}\n", "kestu: page's first command at the bridge",
            fmt::format("{:.2f} [{:.2f}-{:.2f}] s", command.median, command.min, command.max));

        // Per process, from the run with the median resident total.
        for (auto* runs : {&kestu, &peer}) {
            auto sorted = *runs;
            std::sort(sorted.begin(), sorted.end(),
                      [](const Run& a, const Run& b) { return a.memory.rss_mb < b.memory.rss_mb; });
            const Memory& m = sorted[sorted.size() / 2].memory;
            fmt::print("{} by process (median run):", runs == &kestu ? "kestu" : "strawberry");
            for (const auto& [name, mb] : m.by_process)
                fmt::print("  {} RSS {:.0f} / PSS {:.0f} MB;", name, mb.first, mb.second);
            fmt::print("\n");
            for (const auto& [name, classes] : m.by_class) {
                fmt::print("  {}, RSS / PSS MB by mapping:", name);
                for (const auto& [kind, mb] : classes) {
                    if (mb.first >= 0.5)
                        fmt::print(" {} {:.1f} / {:.1f};", kind, mb.first, mb.second);
                }
                fmt::print("\n");
            }
        }
    } catch (const std::exception& error) {
        fmt::print(stderr, "bench_window: {}\n", error.what());
        return 1;
    }
    return 0;
}
