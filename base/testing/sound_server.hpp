#pragma once

// A private sound server for tests and benchmarks: PipeWire (pipewire, wireplumber and
// pipewire-pulse on a private session bus) or PulseAudio, each in a runtime folder of its own with
// one null sink as the default output, so that test programs running side by side never meet.
// Only the processes the test points at it (this one through point_this_process(), children
// through client_environment()) play into it; the machine's ALSA default is never used. The
// sink's monitor can be recorded, and the server can be killed to play a server that goes away.
//
// Every wait is bounded and says what it waited for when it gives up. The destructor stops
// everything the server started, and removes its folder.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/spawn.hpp"

extern char** environ;

namespace kestu::base::testing {

namespace sound_server_detail {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Environment = std::map<std::string, std::string>;

inline Environment current_environment() {
    Environment env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (const auto eq = text.find('='); eq != std::string::npos) {
            env[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    return env;
}

// A started program, stopped (SIGTERM, then SIGKILL after `grace`) and reaped by its owner.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), name_(other.name_) {}
    Child& operator=(Child&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
            name_ = other.name_;
        }
        return *this;
    }
    ~Child() { stop(); }

    // Starts `args` (args[0] found on PATH unless it holds a '/') with `env`, standard output to
    // `out` and standard error to `err` (/dev/null when empty).
    static std::expected<Child, std::string> start(std::vector<std::string> args,
                                                   const Environment& env, const fs::path& out = {},
                                                   const fs::path& err = {}) {
        std::vector<char*> argv = c_string_list(args);
        std::vector<std::string> entries;
        for (const auto& [key, value] : env) {
            entries.push_back(key + "=" + value);
        }
        std::vector<char*> envp = c_string_list(entries);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string out_path = out.empty() ? "/dev/null" : out.string();
        const std::string err_path = err.empty() ? "/dev/null" : err.string();
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Its own process group: a test runner's Ctrl-C or timeout does not reach it first.
        SpawnAttributes attributes;
        attributes.add_flags(POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(attributes.get(), 0);
        pid_t pid = -1;
        const int rc =
            posix_spawnp(&pid, argv[0], &actions, attributes.get(), argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            return std::unexpected("cannot start " + args[0] + ": " + std::strerror(rc));
        }
        Child child;
        child.pid_ = pid;
        child.name_ = args[0];
        return child;
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Waits up to `timeout` for the program's end; its exit status, or nullopt when it still
    // runs.
    std::optional<int> wait_for(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_ || got < 0) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    // SCHED_FIFO at `priority` where allowed (as the servers' own audio threads run); refused,
    // it runs as it is.
    void raise_to_realtime(int priority) const {
        sched_param param{};
        param.sched_priority = priority;
        if (pid_ > 0) {
            ::sched_setscheduler(pid_, SCHED_FIFO, &param);
        }
    }

    void signal(int number) const {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }

    // SIGTERM, and SIGKILL when it has not ended within `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
        if (pid_ <= 0) {
            return;
        }
        signal(SIGTERM);
        if (!wait_for(grace)) {
            signal(SIGKILL);
            wait_for(std::chrono::milliseconds(5000));
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace sound_server_detail

// The recording of a sink's monitor: interleaved 32-bit float frames, growing while it runs.
class MonitorRecording {
  public:
    MonitorRecording(sound_server_detail::Child recorder, std::filesystem::path file,
                     std::uint16_t channels)
        : recorder_(std::move(recorder)), file_(std::move(file)), channels_(channels) {}

    // Frames recorded so far.
    std::size_t frames() const {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(file_, ec);
        return ec ? 0 : bytes / (sizeof(float) * channels_);
    }

    // Waits until at least `count` frames are recorded; false after `timeout`.
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
        const auto deadline = sound_server_detail::Clock::now() + timeout;
        while (frames() < count) {
            if (sound_server_detail::Clock::now() >= deadline || !recorder_.running()) {
                return frames() >= count;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The samples recorded so far, interleaved (whole frames).
    std::vector<float> peek() const {
        const std::string bytes = sound_server_detail::read_file(file_);
        std::vector<float> samples(bytes.size() / sizeof(float) / channels_ * channels_);
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    }

    // Stops the recorder; every sample it wrote.
    std::vector<float> stop() {
        recorder_.stop();
        return peek();
    }

    std::uint16_t channels() const { return channels_; }

  private:
    sound_server_detail::Child recorder_;
    std::filesystem::path file_;
    std::uint16_t channels_;
};

// Frame indices of the first and last frame with a sample above `threshold` in magnitude, or
// nullopt when every frame is silent.
struct SoundSpan {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t frames() const { return last - first + 1; }
};

inline std::optional<SoundSpan> sound_span(const std::vector<float>& samples,
                                           std::uint16_t channels, float threshold = 1e-4f) {
    std::optional<SoundSpan> span;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > threshold) {
            const std::size_t frame = i / channels;
            if (!span) {
                span = SoundSpan{frame, frame};
            }
            span->last = frame;
        }
    }
    return span;
}

struct SoundServerOptions {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    // How long to wait for each step of the start.
    std::chrono::milliseconds start_timeout{15000};
};

class SoundServer {
  public:
    enum class Kind { PipeWire, PulseAudio };
    using Options = SoundServerOptions;

    // "PipeWire" or "PulseAudio".
    static const char* kind_name(Kind kind) {
        return kind == Kind::PipeWire ? "PipeWire" : "PulseAudio";
    }

    // The folder of pipewire-jack's libjack, for LD_LIBRARY_PATH (pw-jack does the same); empty
    // when pipewire-jack is not installed.
    static std::string pipewire_jack_library_dir() {
        for (const char* dir : {"/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack",
                                "/usr/lib/aarch64-linux-gnu/pipewire-0.3/jack",
                                "/usr/lib64/pipewire-0.3/jack", "/usr/lib/pipewire-0.3/jack"}) {
            if (std::filesystem::exists(std::filesystem::path(dir) / "libjack.so.0")) {
                return dir;
            }
        }
        return {};
    }

    // Starts a server of `kind` with its null sink; the error says which step failed and why
    // (the server's own log is kept in the text).
    static std::expected<std::unique_ptr<SoundServer>, std::string> start(Kind kind) {
        return start(kind, Options{});
    }
    static std::expected<std::unique_ptr<SoundServer>, std::string> start(Kind kind,
                                                                          Options options) {
        std::unique_ptr<SoundServer> server(new SoundServer(kind, options));
        if (auto started = server->launch(); !started) {
            return std::unexpected(std::string(kind_name(kind)) + ": " + started.error() +
                                   server->logs());
        }
        return server;
    }

    // start(), then point_this_process(): what a test program of one server kind does first.
    static std::expected<std::unique_ptr<SoundServer>, std::string> start_for_this_process(
        Kind kind) {
        auto started = start(kind);
        if (started) {
            (*started)->point_this_process();
        }
        return started;
    }

    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    ~SoundServer() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    Kind kind() const { return kind_; }
    const std::string& sink() const { return sink_; }
    const std::filesystem::path& dir() const { return dir_; }
    // The ALSA configuration in which `default` (and `kestu_server`) play into this server.
    std::filesystem::path alsa_config() const { return dir_ / "asound.conf"; }

    // What a client needs to play into this server and nowhere else: the ALSA configuration, the
    // runtime folder, the PipeWire and PulseAudio addresses, and no autospawn. With `jack` the
    // client's libjack is pipewire-jack's (PipeWire only).
    std::map<std::string, std::string> client_environment(bool jack = false) const {
        std::map<std::string, std::string> env{
            {"ALSA_CONFIG_PATH", alsa_config().string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"PULSE_SERVER", "unix:" + (runtime_dir() / "pulse" / "native").string()},
            {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()},
        };
        if (kind_ == Kind::PipeWire) {
            env["PIPEWIRE_RUNTIME_DIR"] = runtime_dir().string();
            if (jack) {
                const char* old = std::getenv("LD_LIBRARY_PATH");
                env["LD_LIBRARY_PATH"] =
                    pipewire_jack_library_dir() + (old && *old ? std::string(":") + old : "");
            }
        }
        return env;
    }

    // The same for this process; call it before the first ALSA or PulseAudio call that should
    // reach the server (ALSA reads its configuration again when the path changes).
    void point_this_process() const {
        for (const auto& [key, value] : client_environment()) {
            if (key != "LD_LIBRARY_PATH") {
                ::setenv(key.c_str(), value.c_str(), 1);
            }
        }
    }

    // Starts recording the sink's monitor; the recording grows from the moment the recorder is
    // connected (waited for here). The recorder asks for a long latency: a short one shortens
    // PipeWire's cycle for every client of the graph, the player under test included, which on
    // a busy machine then misses cycles it would make on a desktop.
    std::expected<MonitorRecording, std::string> record() {
        const std::filesystem::path file = dir_ / ("monitor-" + std::to_string(++recordings_) + ".f32");
        auto env = server_environment();
        for (const auto& [key, value] : client_environment()) {
            env[key] = value;
        }
        auto recorder = sound_server_detail::Child::start(
            {"parec", "--device=" + sink_ + ".monitor", "--raw", "--format=float32le",
             "--rate=" + std::to_string(options_.rate),
             "--channels=" + std::to_string(options_.channels), "--latency-msec=100"},
            env, file, dir_ / "parec.log");
        if (!recorder) {
            return std::unexpected(recorder.error());
        }
        // A recorder that falls behind loses what it was to record, which would look like the
        // player's fault.
        recorder->raise_to_realtime(20);
        // Connected once a source output exists for it.
        const auto deadline = sound_server_detail::Clock::now() + options_.start_timeout;
        while (pactl({"list", "short", "source-outputs"}).value_or("").empty()) {
            if (!recorder->running() || sound_server_detail::Clock::now() >= deadline) {
                return std::unexpected("the monitor recorder did not connect" + logs());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Recording once the monitor delivers (silence until something plays): a player started
        // before that would lose its first frames to the recorder.
        MonitorRecording recording(std::move(*recorder), file, options_.channels);
        if (!recording.wait_for_frames(1, options_.start_timeout)) {
            return std::unexpected("the monitor delivered nothing" + logs());
        }
        return recording;
    }

    // Runs pactl against the server; its output, or the error.
    std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> command{"pactl"};
        command.insert(command.end(), args.begin(), args.end());
        auto env = server_environment();
        for (const auto& [key, value] : client_environment()) {
            env[key] = value;
        }
        const std::filesystem::path out = dir_ / "pactl.out";
        auto child = sound_server_detail::Child::start(command, env, out, dir_ / "pactl.log");
        if (!child) {
            return std::unexpected(child.error());
        }
        const auto status = child->wait_for(std::chrono::milliseconds(5000));
        if (!status || *status != 0) {
            return std::unexpected("pactl " + (args.empty() ? "" : args[0]) + " failed");
        }
        return sound_server_detail::read_file(out);
    }

    // Kills the server without warning, as a crash or a logout would (its clients are cut off).
    void kill_server() {
        for (auto& process : processes_) {
            process.signal(SIGKILL);
        }
        for (auto& process : processes_) {
            process.wait_for(std::chrono::milliseconds(5000));
        }
    }

    // Stops every process the server started, newest first.
    void stop() {
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
            it->stop();
        }
        processes_.clear();
        bus_.stop();
    }

    // The servers' own logs, for failure texts.
    std::string logs() const {
        std::string text;
        for (const char* name : {"dbus.log", "pipewire.log", "wireplumber.log",
                                 "pipewire-pulse.log", "pulseaudio.log", "pactl.log",
                                 "parec.log"}) {
            const std::string log = sound_server_detail::read_file(dir_ / name);
            if (!log.empty()) {
                text += std::string("\n--- ") + name + "\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
            }
        }
        return text;
    }

  private:
    SoundServer(Kind kind, Options options) : kind_(kind), options_(options) {
        char pattern[] = "/tmp/kestu-sound-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
        }
        sink_ = "kestu_sink";
    }

    std::filesystem::path runtime_dir() const { return dir_ / "run"; }

    // The environment of the server's own processes: this one's, moved into the server's folder
    // (runtime, configuration, state), on the private bus, with no ALSA configuration of a test.
    std::map<std::string, std::string> server_environment() const {
        auto env = sound_server_detail::current_environment();
        env.erase("ALSA_CONFIG_PATH");
        env.erase("PULSE_SERVER");
        env.erase("PIPEWIRE_REMOTE");
        env.erase("JACK_DEFAULT_SERVER");
        env.erase("LD_PRELOAD");
        env["XDG_RUNTIME_DIR"] = runtime_dir().string();
        env["PIPEWIRE_RUNTIME_DIR"] = runtime_dir().string();
        env["HOME"] = (dir_ / "home").string();
        env["XDG_CONFIG_HOME"] = (dir_ / "home" / "config").string();
        env["XDG_STATE_HOME"] = (dir_ / "home" / "state").string();
        env["XDG_DATA_HOME"] = (dir_ / "home" / "data").string();
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "bus").string();
        env["PULSE_CLIENTCONFIG"] = (dir_ / "client.conf").string();
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
        return env;
    }

    template <class Ready>
    std::expected<void, std::string> wait_until(const char* what, Ready ready) {
        const auto deadline = sound_server_detail::Clock::now() + options_.start_timeout;
        while (!ready()) {
            if (sound_server_detail::Clock::now() >= deadline) {
                return std::unexpected(std::string("timed out waiting for ") + what);
            }
            for (const auto& process : processes_) {
                if (!process.running()) {
                    return std::unexpected(std::string("a server process ended while waiting for ") +
                                           what);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    std::expected<void, std::string> start_process(std::vector<std::string> args,
                                                   const std::map<std::string, std::string>& env,
                                                   const std::string& log) {
        auto child = sound_server_detail::Child::start(std::move(args), env, dir_ / log, dir_ / log);
        if (!child) {
            return std::unexpected(child.error());
        }
        processes_.push_back(std::move(*child));
        return {};
    }

    static std::filesystem::path pulseaudio_root() {
        if (const char* root = std::getenv("KESTU_PULSEAUDIO_ROOT"); root && *root) {
            return root;
        }
        if (std::filesystem::exists("/opt/kestu/pulseaudio/usr/bin/pulseaudio")) {
            return "/opt/kestu/pulseaudio";
        }
        return "/";
    }

    std::expected<void, std::string> launch() {
        namespace fs = std::filesystem;
        if (dir_.empty()) {
            return std::unexpected(std::string("cannot create a folder: ") + std::strerror(errno));
        }
        for (const fs::path& sub : {runtime_dir(), runtime_dir() / "pulse", dir_ / "home"}) {
            fs::create_directories(sub);
            fs::permissions(sub, fs::perms::owner_all);
        }
        std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
        {
            std::ofstream alsa(alsa_config());
            alsa << "</usr/share/alsa/alsa.conf>\n";
            if (kind_ == Kind::PipeWire) {
                alsa << "</usr/share/alsa/alsa.conf.d/50-pipewire.conf>\n"
                     << "</usr/share/alsa/alsa.conf.d/99-pipewire-default.conf>\n"
                     << "pcm.kestu_server { type pipewire }\n";
            } else {
                alsa << "pcm.!default { type pulse }\nctl.!default { type pulse }\n"
                     << "pcm.kestu_server { type pulse }\n";
            }
        }
        const auto env = server_environment();
        const fs::path bus = dir_ / "bus";
        auto started = sound_server_detail::Child::start(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()},
            env, dir_ / "dbus.log", dir_ / "dbus.log");
        if (!started) {
            return std::unexpected(started.error());
        }
        bus_ = std::move(*started);
        if (auto ready = wait_until("the session bus", [&] { return fs::exists(bus); }); !ready) {
            return ready;
        }

        const fs::path pulse_socket = runtime_dir() / "pulse" / "native";
        if (kind_ == Kind::PipeWire) {
            if (auto rc = start_process({"pipewire"}, env, "pipewire.log"); !rc) {
                return rc;
            }
            if (auto ready = wait_until("pipewire's socket",
                                        [&] { return fs::exists(runtime_dir() / "pipewire-0"); });
                !ready) {
                return ready;
            }
            if (auto rc = start_process({"wireplumber"}, env, "wireplumber.log"); !rc) {
                return rc;
            }
            if (auto rc = start_process({"pipewire-pulse"}, env, "pipewire-pulse.log"); !rc) {
                return rc;
            }
        } else {
            const fs::path root = pulseaudio_root();
            fs::path modules;
            for (const auto& entry : fs::directory_iterator(root / "usr/lib", fs::directory_options::skip_permission_denied)) {
                if (entry.path().filename().string().starts_with("pulse-")) {
                    modules = entry.path() / "modules";
                }
            }
            if (modules.empty()) {
                return std::unexpected("no PulseAudio modules under " + root.string() +
                                       " (scripts/setup unpacks PulseAudio)");
            }
            {
                std::ofstream script(dir_ / "server.pa");
                script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                       << pulse_socket.string() << "\n"
                       << "load-module module-null-sink sink_name=" << sink_
                       << " rate=" << options_.rate << " channels=" << options_.channels
                       << " format=float32le\n"
                       << "set-default-sink " << sink_ << "\n";
            }
            auto pulse_env = env;
            const std::string libs = (root / "usr/lib/x86_64-linux-gnu/pulseaudio").string() + ":" +
                                     modules.string();
            pulse_env["LD_LIBRARY_PATH"] = libs + (pulse_env.contains("LD_LIBRARY_PATH")
                                                       ? ":" + pulse_env["LD_LIBRARY_PATH"]
                                                       : "");
            if (auto rc = start_process(
                    {(root / "usr/bin/pulseaudio").string(), "-n", "-F", (dir_ / "server.pa").string(),
                     // PulseAudio 16 aborts now and then on a busy machine when a client's
                     // memfd blocks arrive before their pool is registered ("Cannot send
                     // block reference with non-registered memfd ID", then an assertion in
                     // memblock.c); POSIX shared memory carries the same samples.
                     "--enable-memfd=no",
                     "--daemonize=no", "--exit-idle-time=-1", "--system=no", "--use-pid-file=no",
                     "--disallow-module-loading=no", "-p", modules.string(), "--log-target=stderr"},
                    pulse_env, "pulseaudio.log");
                !rc) {
                return rc;
            }
        }
        if (auto ready = wait_until("the PulseAudio socket", [&] { return fs::exists(pulse_socket); });
            !ready) {
            return ready;
        }
        if (auto ready = wait_until("the server to answer", [&] { return pactl({"info"}).has_value(); });
            !ready) {
            return ready;
        }
        if (kind_ == Kind::PipeWire) {
            if (auto loaded = pactl({"load-module", "module-null-sink", "sink_name=" + sink_,
                                     "rate=" + std::to_string(options_.rate),
                                     "channels=" + std::to_string(options_.channels),
                                     "format=float32le"});
                !loaded) {
                return std::unexpected("cannot make the null sink: " + loaded.error());
            }
            // wireplumber takes the new default a moment after pactl returns.
            auto defaulted = wait_until("the null sink to become the default", [&] {
                pactl({"set-default-sink", sink_});
                const auto now = pactl({"get-default-sink"});
                return now && now->starts_with(sink_);
            });
            if (!defaulted) {
                return defaulted;
            }
        }
        return {};
    }

    Kind kind_;
    Options options_;
    std::filesystem::path dir_;
    std::string sink_;
    sound_server_detail::Child bus_;
    std::vector<sound_server_detail::Child> processes_;
    int recordings_ = 0;
};

}  // namespace kestu::base::testing
