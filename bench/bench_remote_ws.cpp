// 500 phones on the remote WebSocket: the released `kestu --headless` is started on a free
// loopback port, 500 WebSocket clients connect to it over TLS, and one more client changes the
// volume through the REST route (POST /api/player/volume), as a phone does. Timed: from sending
// that request to the VolumeChanged event having reached every client (the slowest one), and to
// each client on its own. Measured too: the server's resident memory per idle connection (VmRSS
// of the kestu process before and after the 500 connected and idled).
//
// Counters: `all_p50_ms` / `all_p99_ms` (the change reaching all clients), `one_p50_ms` /
// `one_p99_ms` (each client's own arrival), `rss_per_conn_kb`. kRounds changes, each bounded by
// kRoundLimit; the run fails when any client misses an event.
//
// The anchor, in the same run: the floor of this work, a bare server on the same TLS and WebSocket
// library (Asio, Beast) in a process of its own with as many threads as kestu's runtime, on
// kestu's certificate, that takes the same volume request, sends the same event text to every
// client (each through its own write queue) and then answers. What kestu adds to it is the
// request guard, the routes, the engine and the broadcast channel.
//
// kestu is looked for in $KESTU_BIN, else in app/ of this program's build folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library/database/database.hpp"
#include "loopback_https.hpp"
#include "setup_helpers.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 500;
constexpr int kRounds = 100;
constexpr auto kRoundLimit = 5s;

fs::path kestu_binary() {
    if (const char* bin = std::getenv("KESTU_BIN"); bin != nullptr && *bin != '\0')
        return bin;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "kestu";
}

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

long rss_kb(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    throw std::runtime_error("no VmRSS for the server");
}

// The released program, headless, its data and certificate in a temporary folder.
struct Kestu {
    Kestu() {
        dir = kestu::bench::new_temp_folder("kestu-bench-ws");
        port = free_port();
        {
            auto db = kestu::library::Database::open(dir / "data" / "library.db");
            if (!db || !db->set_setting("remote_port", std::to_string(port)))
                throw std::runtime_error("cannot prepare the library");
        }
        const fs::path binary = kestu_binary();
        if (!fs::exists(binary))
            throw std::runtime_error(binary.string() + " is missing (build the kestu target)");
        std::vector<std::string> env_text{"KESTU_DATA_DIR=" + (dir / "data").string(),
                                          "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                          "KESTU_REMOTE_BIND_ADDRESS=127.0.0.1", "KESTU_LOG=warn"};
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("KESTU_") && !entry.starts_with("XDG_CONFIG_HOME="))
                env.push_back(*e);
        }
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        std::string program = binary.string();
        std::string headless = "--headless";
        char* argv[] = {program.data(), headless.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir / "kestu.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0)
            throw std::runtime_error("cannot start " + program);
    }
    ~Kestu() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
    std::uint16_t port = 0;
    pid_t pid = 0;
};

ssl::context client_context() {
    ssl::context context(ssl::context::tls_client);
    context.set_verify_mode(ssl::verify_none);
    return context;
}

// Waits until the server answers on its port (bounded).
void wait_until_serving(const Kestu& kestu) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(kestu.pid, &status, WNOHANG) == kestu.pid)
            throw std::runtime_error("kestu ended; see " + (kestu.dir / "kestu.log").string());
        try {
            kestu::bench::LoopbackHttps rest(kestu.port);
            if (rest.request(http::verb::get, "/api/player") == 200)
                return;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("kestu did not serve within 20 s");
}

// The 500 clients on one I/O thread. Each keeps reading; a VolumeChanged carrying the round's
// level stamps that client's arrival for the round.
class Phones {
  public:
    explicit Phones(std::uint16_t port) : context_(client_context()) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        for (int i = 0; i < kClients; ++i) {
            auto phone = std::make_unique<Phone>(io_, context_);
            beast::get_lowest_layer(phone->ws).connect(endpoint);
            phone->ws.next_layer().handshake(ssl::stream_base::client);
            phone->ws.handshake("localhost", "/ws");
            phone->ws.read(phone->buffer);
            if (beast::buffers_to_string(phone->buffer.data()).find("\"Welcome\"") ==
                std::string::npos)
                throw std::runtime_error("no Welcome first");
            phone->buffer.clear();
            phones_.push_back(std::move(phone));
        }
        for (auto& phone : phones_)
            read(*phone);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Phones() {
        io_.stop();
        thread_.join();
    }

    // Arms a round: the next VolumeChanged with `level` counts.
    void arm(double level) {
        std::lock_guard lock(mutex_);
        level_ = level;
        arrived_ = 0;
        for (auto& phone : phones_)
            phone->arrival.reset();
    }
    // The arrivals, once all clients have one (false when the limit passed first).
    bool wait(std::vector<Clock::time_point>& arrivals) {
        std::unique_lock lock(mutex_);
        if (!all_arrived_.wait_for(lock, kRoundLimit, [this] { return arrived_ == kClients; }))
            return false;
        arrivals.clear();
        for (auto& phone : phones_)
            arrivals.push_back(*phone->arrival);
        return true;
    }

  private:
    struct Phone {
        Phone(asio::io_context& io, ssl::context& context) : ws(io, context) {}
        websocket::stream<ssl::stream<beast::tcp_stream>> ws;
        beast::flat_buffer buffer;
        std::optional<Clock::time_point> arrival;
    };

    void read(Phone& phone) {
        phone.ws.async_read(phone.buffer, [this, &phone](beast::error_code error, std::size_t) {
            if (error)
                return;  // the server went away; the round's wait reports the miss
            const auto now = Clock::now();
            const std::string text = beast::buffers_to_string(phone.buffer.data());
            phone.buffer.clear();
            if (const auto at = text.find("\"VolumeChanged\""); at != std::string::npos) {
                if (const auto key = text.find("\"volume\":"); key != std::string::npos) {
                    const double level = std::strtod(text.c_str() + key + 9, nullptr);
                    std::lock_guard lock(mutex_);
                    if (!phone.arrival && std::abs(level - level_) < 1e-4) {
                        phone.arrival = now;
                        if (++arrived_ == kClients)
                            all_arrived_.notify_one();
                    }
                }
            }
            read(phone);
        });
    }

    asio::io_context io_;
    ssl::context context_;
    std::vector<std::unique_ptr<Phone>> phones_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable all_arrived_;
    double level_ = -1;
    int arrived_ = 0;
};

// ---- The anchor ----

class FloorSession : public std::enable_shared_from_this<FloorSession> {
  public:
    explicit FloorSession(websocket::stream<ssl::stream<tcp::socket>> ws) : ws_(std::move(ws)) {}
    // Called on the session's own strand.
    void send(std::shared_ptr<const std::string> text) {
        queue_.push_back(std::move(text));
        if (queue_.size() == 1)
            write_next();
    }
    websocket::stream<ssl::stream<tcp::socket>>& ws() { return ws_; }
    asio::any_io_executor executor() { return ws_.get_executor(); }

  private:
    void write_next() {
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->queue_.pop_front();
                            if (!error && !self->queue_.empty())
                                self->write_next();
                        });
    }
    websocket::stream<ssl::stream<tcp::socket>> ws_;
    std::deque<std::shared_ptr<const std::string>> queue_;
};

struct FloorServer {
    std::mutex mutex;
    std::vector<std::weak_ptr<FloorSession>> sessions;
    void broadcast(const std::string& text) {
        auto shared = std::make_shared<const std::string>(text);
        std::lock_guard lock(mutex);
        for (auto& weak : sessions)
            if (auto session = weak.lock())
                asio::post(session->executor(), [session, shared] { session->send(shared); });
    }
};

asio::awaitable<void> floor_connection(FloorServer& server, ssl::context& context,
                                       tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, asio::use_awaitable);
        if (websocket::is_upgrade(request)) {
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(stream));
            co_await ws.async_accept(request, asio::use_awaitable);
            auto session = std::make_shared<FloorSession>(std::move(ws));
            const std::string welcome = R"({"data":{"version":"0"},"type":"Welcome"})";
            session->ws().text(true);
            co_await session->ws().async_write(asio::buffer(welcome), asio::use_awaitable);
            {
                std::lock_guard lock(server.mutex);
                server.sessions.push_back(session);
            }
            beast::flat_buffer discard;
            for (;;) {
                co_await session->ws().async_read(discard, asio::use_awaitable);
                discard.clear();
            }
        }
        const std::string& body = request.body();
        const auto at = body.find("\"volume\":");
        const std::string level =
            at == std::string::npos ? "1" : body.substr(at + 9, body.find('}', at) - at - 9);
        server.broadcast(fmt::format(
            R"({{"data":{{"muted":false,"type":"VolumeChanged","volume":{}}},"type":"Event"}})",
            level));
        http::response<http::string_body> answer{http::status::ok, 11};
        answer.set(http::field::content_type, "application/json");
        answer.body() = fmt::format(R"({{"data":{{"volume":{},"volume_db":null}}}})", level);
        answer.prepare_payload();
        co_await http::async_write(stream, answer, asio::use_awaitable);
    }
}

// Runs in the forked child until it is killed.
[[noreturn]] void run_floor(std::uint16_t port, const fs::path& tls) {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file((tls / "cert.pem").string());
    context.use_private_key_file((tls / "key.pem").string(), ssl::context::pem);
    FloorServer server;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                tcp::socket socket(asio::make_strand(io));
                co_await acceptor.async_accept(socket, asio::use_awaitable);
                socket.set_option(tcp::no_delay(true));
                auto executor = socket.get_executor();
                asio::co_spawn(executor, floor_connection(server, context, std::move(socket)),
                               asio::detached);
            }
        },
        asio::detached);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back([&] { io.run(); });
    io.run();
    std::_Exit(0);
}

struct Floor {
    explicit Floor(const fs::path& tls) {
        port = free_port();
        pid = ::fork();  // before any thread of this program: the child may run freely
        if (pid == 0)
            run_floor(port, tls);
        if (pid < 0)
            throw std::runtime_error("fork failed");
    }
    ~Floor() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::uint16_t port = 0;
    pid_t pid = 0;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void raise_file_limit() {
    // The clients' sockets and the server's: both need more than the usual 1024 descriptors.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

Kestu& kestu_server() {
    raise_file_limit();
    static Kestu kestu;
    static bool serving = (wait_until_serving(kestu), true);
    (void)serving;
    return kestu;
}

void measure(benchmark::State& state, std::uint16_t port, pid_t pid) {
    kestu::bench::LoopbackHttps rest(port);
    // Warm the server (its first route call, the engine's first volume change).
    rest.request(http::verb::post, "/api/player/volume", R"({"volume":0.95})");
    std::this_thread::sleep_for(300ms);
    const long rss_before = rss_kb(pid);

    std::vector<double> all_ms;
    std::vector<double> one_ms;
    double rss_per_conn_kb = 0;
    for (auto _ : state) {
        Phones phones(port);
        // Idle a moment so the connections' buffers settle before the memory is read.
        std::this_thread::sleep_for(1s);
        rss_per_conn_kb = static_cast<double>(rss_kb(pid) - rss_before) / kClients;
        std::vector<Clock::time_point> arrivals;
        for (int round = 0; round < kRounds; ++round) {
            // A new level each round, alternating around the middle so each one is a change.
            const double level = round % 2 == 0 ? 0.30 + round * 0.002 : 0.70 - round * 0.002;
            phones.arm(level);
            const auto sent = Clock::now();
            if (rest.request(http::verb::post, "/api/player/volume",
                             fmt::format(R"({{"volume":{}}})", level)) != 200) {
                state.SkipWithError("the volume route failed");
                return;
            }
            if (!phones.wait(arrivals)) {
                state.SkipWithError("a client missed the VolumeChanged event");
                return;
            }
            Clock::time_point last = sent;
            for (const auto at : arrivals) {
                one_ms.push_back(ms(at - sent));
                last = std::max(last, at);
            }
            all_ms.push_back(ms(last - sent));
        }
    }
    state.counters["all_p50_ms"] = percentile(all_ms, 0.50);
    state.counters["all_p99_ms"] = percentile(all_ms, 0.99);
    state.counters["one_p50_ms"] = percentile(one_ms, 0.50);
    state.counters["one_p99_ms"] = percentile(one_ms, 0.99);
    state.counters["rss_per_conn_kb"] = rss_per_conn_kb;
    state.counters["rss_idle_mb"] = static_cast<double>(rss_before) / 1024.0;
}

void BM_Kestu_Event_To_500_Clients(benchmark::State& state) {
    Kestu& kestu = kestu_server();
    measure(state, kestu.port, kestu.pid);
}

void BM_Floor_Event_To_500_Clients(benchmark::State& state) {
    Kestu& kestu = kestu_server();  // its certificate
    Floor floor(kestu.dir / "config" / "kestu");
    for (int i = 0; i < 100; ++i) {  // listening once it takes a connection
        try {
            kestu::bench::LoopbackHttps probe(floor.port);
            break;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    measure(state, floor.port, floor.pid);
}

BENCHMARK(BM_Kestu_Event_To_500_Clients)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Event_To_500_Clients)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
