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
#include "base/testing/eventually.hpp"
#include "base/testing/temp_folder.hpp"
#include "engine/handle.hpp"
#include "library/database/database.hpp"
#include "remote/transport/server.hpp"
#include "remote/state.hpp"

namespace kestu::remote::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

using base::testing::TempFolder;

// Looks every 2 ms, for up to 20 s.
inline constexpr base::testing::Poll eventually{.step = std::chrono::milliseconds(2)};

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
    static TempFolder* dir = new TempFolder;
    return dir->path();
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

// One TLS connection; requests go out one after the other on it. Its members are compiled once,
// in harness_support.cpp: Beast's and Asio's TLS code cost every test file that includes them
// half a minute of compiler time.
class Client {
  public:
    // `from`: the loopback address to connect from (127.0.0.x); empty lets the kernel choose.
    explicit Client(std::uint16_t port, int max_version = 0, const std::string& from = {});
    boost::system::error_code handshake();
    SSL* ssl() { return stream_.native_handle(); }

    Response request(boost::beast::http::verb method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::optional<std::string> body = std::nullopt);
    // Sends bytes as they are and reads one answer.
    Response raw(const std::string& bytes);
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
    bool closed_by_server();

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
                       std::optional<engine::EngineHandle> real_engine = std::nullopt);
    ~ServerRig();
    void stop() { state->shutdown_tx.send(true); }
    // The run's answer, waiting at most `limit`.
    std::optional<std::expected<void, std::string>> result(
        std::chrono::milliseconds limit = std::chrono::seconds(10));

    FakeEngine engine;
    std::shared_ptr<RemoteState> state;
    std::uint16_t port = 0;
    std::future<std::expected<void, std::string>> finished;

  private:
    base::Runtime* runtime_;
};

}  // namespace kestu::remote::testing
