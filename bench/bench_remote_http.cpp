// Requests per second and p99 latency of the remote server's status route (GET /api/player) as a
// phone's client sees them, over TLS on loopback, driven by Debian's h2load: HTTP/2 with one
// connection carrying 100 streams, HTTP/2 with 16 connections (10 streams each) and HTTP/1.1 with
// 16 connections. The anchor is Debian's nginx in the same run, answering the same JSON from its
// configuration on the same certificate with as many workers as the server has threads.
//
// Counters: `req_per_s` and `p99_ms` (from h2load's per-request log). Each case is one h2load run
// of kRequests requests after a warm-up.
//
// Sign-in during a PIN storm: a server with a PIN, 200 other loopback addresses sending wrong
// PINs to POST /api/auth without pause: either each from its own address on its own keep-alive
// connection, or every guess from an address never seen before on a new connection, with one
// wrong PIN or (a search of the PINs) every guess another. Meanwhile a
// user signs in with the right PIN from a fresh address, on a new connection (TLS handshake
// included), once every kSignInPause: with the PIN verified before (the server has seen it once
// since it was set) or each time against a PIN hash installed just before (its first sign-in).
// The anchor is the same sign-in with no storm, in the same run. Counters: `p50_ms`, `p99_ms`,
// `max_ms` (connect to answer), `refused` (answers other than 200, or none within 10 s).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/testing/spawn.hpp"
#include "engine/handle.hpp"
#include "library/database/database.hpp"
#include "loopback_https.hpp"
#include "remote/auth.hpp"
#include "remote/transport/server.hpp"
#include "remote/state.hpp"
#include "remote_server.hpp"
#include "setup_helpers.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestu;
using namespace kestu::remote;

constexpr int kRequests = 50000;
const std::size_t kThreads = std::max(2u, std::thread::hardware_concurrency());

pid_t spawn(std::vector<std::string> args, const fs::path& out) {
    std::vector<char*> argv = base::testing::c_string_list(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A status slot instead of a running engine: its commands are taken and never carried out.
struct StatusSlotEngine {
    StatusSlotEngine() {
        auto [sender, receiver] = base::make_unbounded_channel<engine::EngineCommand>();
        commands.emplace(std::move(receiver));
        handle.emplace(std::move(sender), std::make_shared<engine::StatusSlot>());
    }
    std::optional<base::Receiver<engine::EngineCommand>> commands;
    std::optional<engine::EngineHandle> handle;
};

ServerConfig config_with_pin(std::optional<std::string> pin_hash) {
    ServerConfig config = bench::loopback_server_config();
    config.pin = std::move(pin_hash);
    return config;
}

// The server under test: the status slot's engine, an empty library, no PIN unless given
// (loopback peers are let in), port 0. The engine is the first base: it outlives the server.
struct KestuServer : StatusSlotEngine, bench::LoopbackServer {
    explicit KestuServer(std::optional<std::string> pin_hash = std::nullopt)
        : LoopbackServer(RemoteState::create(
              *handle, std::move(*library::Database::open_in_memory()),
              config_with_pin(std::move(pin_hash)), nullptr, &base::Runtime::shared())) {}
};

// A loopback port nobody holds now (the kernel picks it; nginx binds it a moment later).
int free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// nginx on the server's certificate, answering the same body for the same path.
struct Nginx {
    Nginx(const fs::path& tls, const std::string& body)
        : dir(bench::new_temp_folder("kestu-bench-nginx")) {
        port = free_port();
        std::ofstream conf(dir / "nginx.conf");
        std::string escaped;
        for (char c : body) {
            if (c == '\'' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        conf << fmt::format(
            "{user}worker_processes {threads};\n"
            "pid {dir}/nginx.pid;\nerror_log {dir}/error.log;\ndaemon off;\n"
            "events {{ worker_connections 1024; }}\n"
            "http {{\n  access_log off;\n  client_body_temp_path {dir}/body;\n"
            "  proxy_temp_path {dir}/proxy;\n  fastcgi_temp_path {dir}/fastcgi;\n"
            "  uwsgi_temp_path {dir}/uwsgi;\n  scgi_temp_path {dir}/scgi;\n"
            "  http2_max_concurrent_streams 128;\n"
            "  server {{\n    listen 127.0.0.1:{port} ssl http2;\n"
            "    ssl_certificate {tls}/cert.pem;\n    ssl_certificate_key {tls}/key.pem;\n"
            "    ssl_protocols TLSv1.2 TLSv1.3;\n    keepalive_requests 1000000;\n"
            "    location = /api/player {{ default_type application/json; return 200 '{body}'; }}\n"
            "  }}\n}}\n",
            fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("threads", kThreads),
            fmt::arg("dir", dir.string()), fmt::arg("port", port), fmt::arg("tls", tls.string()),
            fmt::arg("body", escaped));
        conf.close();
        pid = spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
                    dir / "stdout.log");
        // Ready once it answers.
        for (int i = 0; i < 100; ++i) {
            if (std::system(fmt::format("curl -sk -o /dev/null https://127.0.0.1:{}/api/player",
                                        port).c_str()) == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("nginx did not start; see " + (dir / "error.log").string());
    }
    ~Nginx() {
        ::kill(pid, SIGQUIT);
        wait_for(pid);
        fs::remove_all(dir);
    }
    fs::path dir;
    int port = 0;
    pid_t pid = 0;
};

struct Load {
    const char* protocol;  // "h2" or "h1"
    int connections;
    int streams;  // per connection
};

struct Figures {
    double req_per_s = 0;
    double p99_ms = 0;
    int failed = 0;
};

Figures h2load(int port, const Load& load, int requests) {
    const fs::path dir = bench::new_temp_folder("kestu-bench-h2load");
    const fs::path log = dir / "requests.log";
    std::vector<std::string> args{"h2load", "-n", std::to_string(requests), "-c",
                                  std::to_string(load.connections), "-m",
                                  std::to_string(load.streams), "-t",
                                  std::to_string(std::min(load.connections, 4)),
                                  "--log-file=" + log.string()};
    if (std::string_view(load.protocol) == "h1")
        args.emplace_back("--h1");
    args.push_back(fmt::format("https://127.0.0.1:{}/api/player", port));
    const fs::path out = dir / "stdout.log";
    const int status = wait_for(spawn(args, out));
    std::ifstream text(out);
    std::stringstream all;
    all << text.rdbuf();
    Figures figures;
    const std::string report = all.str();
    if (auto at = report.find("req/s"); at != std::string::npos) {
        const auto start = report.rfind(", ", at);
        figures.req_per_s = std::stod(report.substr(start + 2, at - start - 2));
    }
    if (auto at = report.find("requests: "); at != std::string::npos) {
        int total = 0, started = 0, done = 0, succeeded = 0, failed = 0;
        std::sscanf(report.c_str() + at, "requests: %d total, %d started, %d done, %d succeeded, %d failed",
                    &total, &started, &done, &succeeded, &failed);
        figures.failed = failed + (requests - succeeded);
    }
    // Each line: start time (µs since the epoch), status, duration (µs).
    std::vector<double> durations;
    std::ifstream lines(log);
    long long start = 0;
    int code = 0;
    long long duration = 0;
    while (lines >> start >> code >> duration)
        durations.push_back(static_cast<double>(duration) / 1000.0);
    if (!durations.empty()) {
        std::sort(durations.begin(), durations.end());
        figures.p99_ms = durations[static_cast<std::size_t>(0.99 * (durations.size() - 1))];
    }
    fs::remove_all(dir);
    if (status != 0 || figures.req_per_s == 0)
        throw std::runtime_error("h2load failed:\n" + report);
    return figures;
}

KestuServer& kestu_server() {
    // Left running to the end (the shared runtime's threads serve it); its folder goes at exit.
    static KestuServer* server = new KestuServer;
    static bench::RemovedAtExit tls_folder{server->tls};
    return *server;
}

Nginx& nginx() {
    // An object, not a pointer: its destructor stops nginx when the program ends.
    static Nginx server = [] {
        // The body the status route gives, so both send the same bytes.
        const fs::path out = bench::new_temp_folder("kestu-bench-body");
        const std::string command = fmt::format(
            "curl -sk -o {}/body https://127.0.0.1:{}/api/player", out.string(), kestu_server().port);
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("the status route did not answer");
        std::ifstream in(out / "body");
        std::stringstream body;
        body << in.rdbuf();
        fs::remove_all(out);
        return Nginx(kestu_server().tls, body.str());
    }();
    return server;
}

void run_case(benchmark::State& state, int port, const Load& load) {
    (void)h2load(port, load, kRequests / 10);  // warm-up: connections, caches
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Figures figures = h2load(port, load, kRequests);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["req_per_s"] = figures.req_per_s;
        state.counters["p99_ms"] = figures.p99_ms;
        state.counters["failed"] = figures.failed;
    }
}

constexpr Load kH2OneConnection{"h2", 1, 100};
constexpr Load kH2Sixteen{"h2", 16, 10};
constexpr Load kH1Sixteen{"h1", 16, 1};

void BM_Kestu_H2_1x100(benchmark::State& s) { run_case(s, kestu_server().port, kH2OneConnection); }
void BM_Nginx_H2_1x100(benchmark::State& s) { run_case(s, nginx().port, kH2OneConnection); }
void BM_Kestu_H2_16(benchmark::State& s) { run_case(s, kestu_server().port, kH2Sixteen); }
void BM_Nginx_H2_16(benchmark::State& s) { run_case(s, nginx().port, kH2Sixteen); }
void BM_Kestu_H1_16(benchmark::State& s) { run_case(s, kestu_server().port, kH1Sixteen); }
void BM_Nginx_H1_16(benchmark::State& s) { run_case(s, nginx().port, kH1Sixteen); }

// ---- Sign-in during a PIN storm ----

constexpr int kStormAddresses = 200;
constexpr int kSignIns = 40;
constexpr auto kSignInPause = std::chrono::milliseconds(100);
constexpr auto kSignInLimit = std::chrono::seconds(10);

unsigned sign_in(bench::LoopbackHttps& client, const std::string& pin) {
    return client.request(boost::beast::http::verb::post, "/api/auth",
                          fmt::format(R"({{"pin":"{}"}})", pin));
}

KestuServer& pin_server() {
    static KestuServer* server = new KestuServer(*hash_pin("1234"));
    static bench::RemovedAtExit tls_folder{server->tls};
    return *server;
}

enum class Storm { none, same_addresses, new_addresses, new_guesses };

// One storm thread's guesses until `stop`: from its own address, or each from a new one; the same
// wrong PIN, or (new_guesses) each a PIN not tried before, as a search of the PINs would send.
void storm_guesses(std::uint16_t port, int thread, Storm storm, const std::atomic<bool>& stop) {
    for (unsigned guess = 0; !stop; ++guess) {
        const std::string from =
            storm == Storm::same_addresses
                ? fmt::format("127.0.{}.{}", 10 + thread / 250, 2 + thread % 250)
                : fmt::format("127.{}.{}.{}", 20 + (guess / 250) % 200, thread, 2 + guess % 250);
        const std::string pin =
            storm == Storm::new_guesses ? fmt::format("9{:03}{:06}", thread, guess) : "0000";
        try {
            bench::LoopbackHttps client(port, from);
            do
                (void)sign_in(client, pin);
            while (!stop && storm == Storm::same_addresses);
        } catch (const std::exception&) {
            // closed by the server: a new connection
        }
    }
}

void sign_in_case(benchmark::State& state, Storm storm, bool first_sign_in) {
    KestuServer& server = pin_server();
    const std::uint16_t port = server.port;
    // Hashes of the same PIN made beforehand: each makes the next sign-in the first against it.
    std::vector<std::string> hashes;
    for (int i = 0; first_sign_in && i < kSignIns; ++i)
        hashes.push_back(*hash_pin("1234"));
    static int round = 0;  // every sign-in from an address of its own
    const auto user_address = [] {
        ++round;
        return fmt::format("127.1.{}.{}", round / 250, 2 + round % 250);
    };
    if (!first_sign_in) {
        bench::LoopbackHttps client(port, user_address());
        if (sign_in(client, "1234") != 200)
            state.SkipWithError("the right PIN is refused");
    }
    std::atomic<bool> stop = false;
    std::vector<std::thread> storming;
    for (int i = 0; storm != Storm::none && i < kStormAddresses; ++i)
        storming.emplace_back([&, i] { storm_guesses(port, i, storm, stop); });
    if (storm != Storm::none)
        std::this_thread::sleep_for(std::chrono::seconds(5));  // past every address's first guess
    std::vector<double> waited;
    int refused = 0;
    for (auto _ : state) {
        for (int i = 0; i < kSignIns; ++i) {
            if (first_sign_in)
                server.state->set_pin_hash(hashes[i]);
            const auto start = std::chrono::steady_clock::now();
            unsigned status = 0;
            try {
                bench::LoopbackHttps client(port, user_address());
                // Given up on after kSignInLimit, as a user would: counted as refused.
                std::mutex mutex;
                std::condition_variable answered;
                bool done = false;
                std::thread watchdog([&] {
                    std::unique_lock lock(mutex);
                    if (!answered.wait_for(lock, kSignInLimit, [&] { return done; }))
                        ::shutdown(client.native_socket(), SHUT_RDWR);
                });
                try {
                    status = sign_in(client, "1234");
                } catch (const std::exception&) {
                }
                {
                    std::lock_guard lock(mutex);
                    done = true;
                }
                answered.notify_one();
                watchdog.join();
            } catch (const std::exception&) {
            }
            waited.push_back(std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
            refused += status != 200;
            std::this_thread::sleep_for(kSignInPause);
        }
    }
    stop = true;
    for (auto& thread : storming)
        thread.join();
    std::sort(waited.begin(), waited.end());
    state.counters["p50_ms"] = waited[waited.size() / 2];
    state.counters["p99_ms"] = waited[std::min(waited.size() - 1, waited.size() * 99 / 100)];
    state.counters["max_ms"] = waited.back();
    state.counters["refused"] = refused;
}

void BM_Kestu_SignIn_Quiet(benchmark::State& s) { sign_in_case(s, Storm::none, false); }
void BM_Kestu_SignIn_During_PinStorm(benchmark::State& s) {
    sign_in_case(s, Storm::same_addresses, false);
}
void BM_Kestu_SignIn_During_NewAddressStorm(benchmark::State& s) {
    sign_in_case(s, Storm::new_addresses, false);
}
void BM_Kestu_SignIn_During_NewGuessStorm(benchmark::State& s) {
    sign_in_case(s, Storm::new_guesses, false);
}
void BM_Kestu_FirstSignIn_Quiet(benchmark::State& s) { sign_in_case(s, Storm::none, true); }
void BM_Kestu_FirstSignIn_During_PinStorm(benchmark::State& s) {
    sign_in_case(s, Storm::same_addresses, true);
}
void BM_Kestu_FirstSignIn_During_NewAddressStorm(benchmark::State& s) {
    sign_in_case(s, Storm::new_addresses, true);
}
void BM_Kestu_FirstSignIn_During_NewGuessStorm(benchmark::State& s) {
    sign_in_case(s, Storm::new_guesses, true);
}
BENCHMARK(BM_Kestu_SignIn_Quiet)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kestu_SignIn_During_PinStorm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kestu_SignIn_During_NewAddressStorm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kestu_SignIn_During_NewGuessStorm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kestu_FirstSignIn_Quiet)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kestu_FirstSignIn_During_PinStorm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kestu_FirstSignIn_During_NewAddressStorm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kestu_FirstSignIn_During_NewGuessStorm)->Iterations(1)->Unit(benchmark::kMillisecond);

#define KESTU_HTTP_CASE(name) \
    BENCHMARK(name)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond)
KESTU_HTTP_CASE(BM_Kestu_H2_1x100);
KESTU_HTTP_CASE(BM_Nginx_H2_1x100);
KESTU_HTTP_CASE(BM_Kestu_H2_16);
KESTU_HTTP_CASE(BM_Nginx_H2_16);
KESTU_HTTP_CASE(BM_Kestu_H1_16);
KESTU_HTTP_CASE(BM_Nginx_H1_16);

}  // namespace
