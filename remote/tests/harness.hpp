#pragma once

// Test rig of the remote server: a scripted engine, a server on 127.0.0.1 with its own TLS
// folder, and a Beast TLS client.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "engine/handle.hpp"
#include "library/database/database.hpp"
#include "remote/transport/server.hpp"
#include "remote/state.hpp"

namespace kestu::remote::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/kestu-remote-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Polls `done` every 2 ms until it holds or 20 s have passed; answers its last value.
inline bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// An engine handle whose commands land in a channel the test reads; the status is set directly.
struct FakeEngine {
    FakeEngine() {
        auto [sender, receiver] = base::make_unbounded_channel<engine::EngineCommand>();
        commands.emplace(std::move(receiver));
        status = std::make_shared<engine::StatusSlot>();
        handle.emplace(std::move(sender), status);
    }
    std::optional<base::Receiver<engine::EngineCommand>> commands;
    std::shared_ptr<engine::StatusSlot> status;
    std::optional<engine::EngineHandle> handle;
};

// A certificate folder made once per test program: generating a key per test costs little, but
// one folder keeps the runs alike.
inline const std::filesystem::path& shared_tls_folder() {
    static TempDir* dir = new TempDir;
    return dir->path;
}

struct Response {
    unsigned status = 0;
    std::string body;
    boost::beast::http::fields headers;
    std::string header(std::string_view name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : std::string(found->value());
    }
};

// One TLS connection; requests go out one after the other on it.
class Client {
  public:
    explicit Client(std::uint16_t port, int max_version = 0)
        : context_(ssl::context::tls_client), stream_(io_, context_) {
        context_.set_verify_mode(ssl::verify_none);
        if (max_version) {
            // Low enough that the client really offers old versions; the server must refuse.
            SSL_set_security_level(stream_.native_handle(), 0);
            SSL_set_min_proto_version(stream_.native_handle(), TLS1_VERSION);
            SSL_set_max_proto_version(stream_.native_handle(), max_version);
        }
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        stream_.next_layer().connect(endpoint);
    }
    boost::system::error_code handshake() {
        boost::system::error_code error;
        stream_.handshake(ssl::stream_base::client, error);
        return error;
    }
    SSL* ssl() { return stream_.native_handle(); }

    Response request(boost::beast::http::verb method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::optional<std::string> body = std::nullopt) {
        if (!shaken_) {
            auto error = handshake();
            EXPECT_FALSE(error) << error.message();
            shaken_ = true;
        }
        namespace http = boost::beast::http;
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "localhost");
        for (auto& [name, value] : headers)
            req.insert(name, value);
        if (body) {
            req.body() = *body;
            req.prepare_payload();
        }
        http::write(stream_, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.skip(method == http::verb::head);
        http::read(stream_, buffer_, parser);
        Response out;
        out.status = parser.get().result_int();
        out.body = parser.get().body();
        for (const auto& field : parser.get())
            out.headers.insert(field.name_string(), field.value());
        return out;
    }
    // Sends bytes as they are and reads one answer.
    Response raw(const std::string& bytes) {
        if (!shaken_) {
            EXPECT_FALSE(handshake());
            shaken_ = true;
        }
        asio::write(stream_, asio::buffer(bytes));
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        http::read(stream_, buffer_, parser);
        Response out;
        out.status = parser.get().result_int();
        out.body = parser.get().body();
        return out;
    }
    Response get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return request(boost::beast::http::verb::get, std::move(target), std::move(headers));
    }
    Response post_json(std::string target, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        return request(boost::beast::http::verb::post, std::move(target), std::move(headers),
                       std::move(body));
    }
    // True when the server closed the connection (reads end of stream or an error).
    // Whether the server ends the connection within ten seconds. A connection it finds in the
    // middle of a request is closed with a TLS close_notify first, which is read and passed.
    bool closed_by_server() {
        timeval limit{10, 0};
        setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                   sizeof limit);
        boost::system::error_code error;
        char bytes[512];
        while (!error)
            stream_.next_layer().read_some(asio::buffer(bytes), error);
        return error != asio::error::would_block && error != asio::error::try_again;
    }

  private:
    asio::io_context io_;
    ssl::context context_;
    ssl::stream<tcp::socket> stream_;
    boost::beast::flat_buffer buffer_;
    bool shaken_ = false;
};

// A running server on 127.0.0.1 and a free port, on the scripted engine or on `real_engine`.
class ServerRig {
  public:
    explicit ServerRig(ServerOptions options = {}, std::optional<std::string> pin_hash = {},
                       base::Runtime* runtime = nullptr,
                       std::optional<library::Database> library_db = std::nullopt,
                       std::shared_ptr<library::SearchIndex> search_index = nullptr,
                       std::optional<engine::EngineHandle> real_engine = std::nullopt)
        : runtime_(runtime ? runtime : &base::Runtime::shared()) {
        ServerConfig config;
        config.bind_address = "127.0.0.1";
        config.port = 0;
        config.pin = std::move(pin_hash);
        config.mdns_enabled = false;
        if (!library_db)
            library_db.emplace(std::move(*library::Database::open_in_memory()));
        state = RemoteState::create(real_engine ? *real_engine : *engine.handle,
                                    std::move(*library_db), config,
                                    std::move(search_index), runtime_);
        if (options.tls.folder.empty())
            options.tls.folder = shared_tls_folder();
        auto listening = std::make_shared<std::promise<std::uint16_t>>();
        options.on_listening = [listening](const tcp::endpoint& endpoint) {
            listening->set_value(endpoint.port());
        };
        auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
        finished = done->get_future();
        auto run = [state = state, options = std::move(options),
                    done]() -> asio::awaitable<void> {
            auto result = co_await run_remote_server(state, options);
            done->set_value(std::move(result));
        };
        runtime_->spawn(std::move(run));
        auto port_future = listening->get_future();
        if (port_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            port = port_future.get();
    }
    ~ServerRig() {
        stop();
        if (finished.valid())
            finished.wait_for(std::chrono::seconds(10));
    }
    void stop() { state->shutdown_tx.send(true); }
    // The run's answer, waiting at most `limit`.
    std::optional<std::expected<void, std::string>> result(
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (finished.wait_for(limit) != std::future_status::ready)
            return std::nullopt;
        return finished.get();
    }

    FakeEngine engine;
    std::shared_ptr<RemoteState> state;
    std::uint16_t port = 0;
    std::future<std::expected<void, std::string>> finished;

  private:
    base::Runtime* runtime_;
};

}  // namespace kestu::remote::testing
