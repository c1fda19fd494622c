// The heaviest remote library routes as a phone waits for them, over HTTPS on loopback (one
// keep-alive TLS connection, request written to answer read), beside the same desktop command
// through the dispatcher, on the library of 100,000 tracks of the commands' benchmark: the
// server reads the same database file and shares the same search index, as in the app.
//
// Each case alternates route and command calls (kCalls of each after a warm-up), so both see the
// same machine. Counters: `route_p50_ms`, `route_p99_ms`, `command_p50_ms`, `command_p99_ms`,
// `goal_ms` (1.5 × the command's p99 + 2 ms) and `within_goal` (1 when the route's p99 is at most
// the goal).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "command_library.hpp"
#include "loopback_https.hpp"
#include "remote/transport/server.hpp"
#include "remote/state.hpp"
#include "remote_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace kestu;
using bench::large::CommandWorld;
using bench::must;

constexpr int kCalls = 100;

// The remote server on the commands' library: its own connection to the database file, the
// shared index, no PIN (loopback is let in), port 0.
std::shared_ptr<remote::RemoteState> command_library_state() {
    CommandWorld& world = CommandWorld::get();
    return remote::RemoteState::create(
        world.state->engine, must(library::Database::open(world.dir / "library.db"), "open"),
        bench::loopback_server_config(), world.state->search_index, &base::Runtime::shared());
}

struct LibraryServer : bench::LoopbackServer {
    LibraryServer() : LoopbackServer(command_library_state()) {}
    static LibraryServer& get() {
        // Left running to the end (the shared runtime's threads serve it); its folder goes at exit.
        static LibraryServer* server = new LibraryServer;
        static bench::RemovedAtExit tls_folder{server->tls};
        return *server;
    }
};

// The answer's body size; throws on a status other than 200.
std::size_t body_size(bench::LoopbackHttps& phone, const std::string& target) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    phone.get(target, parser);
    if (parser.get().result_int() != 200)
        throw std::runtime_error(fmt::format("{} answered {}: {}", target,
                                             parser.get().result_int(), parser.get().body()));
    return parser.get().body().size();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t at =
        std::min(values.size() - 1, static_cast<std::size_t>(p * values.size() + 0.999) - 1);
    return values[at];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Case {
    const char* label;
    const char* target;
    const char* command;
    json::Json args;
};

void run_case(benchmark::State& bench, const Case& c) {
    CommandWorld& world = CommandWorld::get();
    bench::LoopbackHttps phone(LibraryServer::get().port);
    std::vector<double> route_ms;
    std::vector<double> command_ms;
    std::size_t route_bytes = 0;
    std::size_t command_bytes = 0;
    auto command = [&] {
        const app::commands::Answer answer = app::commands::invoke_and_wait(
            world.registry, world.managed, *world.runtime, c.command, c.args);
        const std::string text = answer.text();
        if (!answer.ok)
            throw std::runtime_error(fmt::format("{} failed: {}", c.command, text));
        return text.size();
    };
    for (auto _ : bench) {
        try {
            for (int i = 0; i < 3; ++i) {  // warm-up: caches filled, pages read once
                (void)body_size(phone, c.target);
                (void)command();
            }
            for (int i = 0; i < kCalls; ++i) {
                auto start = Clock::now();
                route_bytes = body_size(phone, c.target);
                route_ms.push_back(ms_since(start));
                start = Clock::now();
                command_bytes = command();
                command_ms.push_back(ms_since(start));
            }
        } catch (const std::exception& error) {
            bench.SkipWithError(error.what());
            return;
        }
    }
    const double command_p99 = percentile(command_ms, 0.99);
    const double route_p99 = percentile(route_ms, 0.99);
    const double goal = 1.5 * command_p99 + 2.0;
    bench.counters["route_p50_ms"] = percentile(route_ms, 0.50);
    bench.counters["route_p99_ms"] = route_p99;
    bench.counters["command_p50_ms"] = percentile(command_ms, 0.50);
    bench.counters["command_p99_ms"] = command_p99;
    bench.counters["goal_ms"] = goal;
    bench.counters["within_goal"] = route_p99 <= goal ? 1 : 0;
    bench.counters["route_bytes"] = static_cast<double>(route_bytes);
    bench.counters["command_bytes"] = static_cast<double>(command_bytes);
}

const bool registered = [] {
    const Case cases[] = {
        {"tracks_page/100@50000", "/api/library/tracks?limit=100&offset=50000",
         "library_get_tracks_paginated", {{"limit", 100}, {"offset", 50'000}}},
        {"albums/all 10000", "/api/library/albums", "library_get_albums", json::Json::object()},
        {"search_all/'track 4242'", "/api/library/search_all?q=track%204242",
         "library_search_all", {{"query", "track 4242"}}},
        {"folders/tree", "/api/library/folders", "library_get_folders", json::Json::object()},
    };
    for (const Case& c : cases)
        benchmark::RegisterBenchmark(c.label, [c](benchmark::State& bench) { run_case(bench, c); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
