#pragma once

// The remote server's run: the route table behind the request guard and the CORS layer, the TLS
// listener with one coroutine per connection, and the graceful shutdown.
//
// Other parts plug in through ServerOptions: the web client's files (`web.index`, `web.path`),
// the WebSocket upgrade (`web.ws`), the mDNS advertisement (`register_mdns`) and the REST table
// (`api`, api_router() by default).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/sync.hpp"
#include "remote/transport/http.hpp"
#include "remote/state.hpp"
#include "remote/transport/tls.hpp"

// Named only in the listener's address below: the socket types' header stays with the code that
// opens sockets.
namespace boost::asio::ip {
class tcp;
}

namespace kestu::remote {

// The time limits of a connection. Each bounds one wait on the client; none runs while the server
// itself works on a request.
struct ServerTimings {
    std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
    // For the first byte of the next request (HTTP/2: for anything while no stream is open).
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(60);
    // For the rest of a request head once its first byte is in.
    std::chrono::steady_clock::duration header_limit = std::chrono::seconds(15);
    // For a request body (HTTP/2: while a stream waits for its head or for a body it reads).
    std::chrono::steady_clock::duration body_limit = std::chrono::seconds(30);
    // For an answer to be taken by the client; a file's answer, for each piece of it.
    std::chrono::steady_clock::duration write_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration accept_retry = std::chrono::milliseconds(50);
    std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(5);
    std::chrono::steady_clock::duration watcher_period = std::chrono::milliseconds(250);
};

// The web client's routes and the WebSocket endpoint.
struct WebRoutes {
    Handler index;       // GET "/" and "/index.html"
    Handler path;        // GET "/{*path}"; Request::catch_all holds the rest of the path
    UpgradeHandler ws;   // GET "/ws"; empty: "/ws" is one more path of the web client
};

// A small page in place of the web client, and its catch-all rule: a path without "." is the
// page, anything else 404 "Not Found".
WebRoutes placeholder_web_routes();

// Held for the run; releasing it withdraws the advertisement.
using MdnsRegistration = std::shared_ptr<void>;
using MdnsRegistrar =
    std::function<std::expected<MdnsRegistration, std::string>(const ServerConfig& config)>;

struct ServerOptions {
    ServerTimings timings;
    TlsOptions tls;
    WebRoutes web = placeholder_web_routes();
    MdnsRegistrar register_mdns;       // empty: nothing is advertised
    std::function<Router()> api;       // empty: api_router()
    // Told the bound address once the listener is up (tests bind port 0).
    std::function<void(const boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>&)> on_listening;
    // Set by whoever runs the server to drop the run at once: the listener closes and the run
    // answers; open connections then drain under the shutdown signal.
    std::shared_ptr<base::Notify> cancel;
    // The most connections (WebSockets included) open at once; 0: connection_cap() of the
    // process's file limit.
    std::size_t max_connections = 0;
};

// Connections allowed at a file limit of `file_limit`: enough below it that the files, the
// database and the listener can still be opened.
std::size_t connection_cap(std::uint64_t file_limit);

// The runtime's loops that take the server's connections, of `loops` on a machine of
// `machine_cpus`: at most half the machine's CPUs. A loop with more connections has more ready at
// each wake-up, so it sleeps and wakes less for each request, and the rest of the machine (the
// player, the desktop, the clients on the same computer) keeps CPUs of its own; a process held to
// fewer CPUs uses all of them.
std::size_t connection_loops(std::size_t loops, unsigned machine_cpus);

// The control block shared by the serve loop, the connections and the shutdown task.
class ServerHandle : public std::enable_shared_from_this<ServerHandle> {
  public:
    // One open connection, touched only on its own executor, but for `waiting_since`, and
    // `evicted`, which belongs to the handle's lock.
    struct Connection {
        boost::asio::any_io_executor executor;
        TlsStream* stream = nullptr;
        bool busy = false;     // a request is being served
        bool closing = false;  // close once the request in progress is answered
        // Set while the connection speaks HTTP/2: a graceful close announces GOAWAY through it
        // and the open streams finish.
        std::function<void()> drain;
        // Since when it waits for its client with nothing of its own in progress (steady-clock
        // ticks); 0 while the server works for it. The oldest such is closed to make room.
        std::atomic<std::int64_t> waiting_since{0};
        bool evicted = false;
        bool websocket = false;  // taken over by a WebSocket: never closed to make room
        void wait_for_client(bool waiting);
    };

    explicit ServerHandle(boost::asio::any_io_executor executor, std::size_t max_connections = 0);

    // Stops accepting and asks every connection to finish; after `grace`, if given, the rest
    // are closed. Safe from any thread; a second call changes nothing.
    void graceful_shutdown(std::optional<std::chrono::steady_clock::duration> grace);
    void immediate_shutdown();

    // False once draining: the connection must close at once.
    bool add(const std::shared_ptr<Connection>& connection);
    // Before a new connection is taken at the cap: closes the connection that has waited for its
    // client the longest. False when every open connection is busy: the new one must go.
    bool make_room();
    // Before a connection is handed to a WebSocket, which stays counted as long as it is open.
    // WebSockets may fill the cap only but for an eighth of it, so that however many are open
    // new clients' requests are still served. False when they are at that share.
    bool open_websocket(Connection& connection);
    void remove(const Connection* connection);
    std::size_t connection_count() const;

    // Every connection task, a WebSocket's included, from before it is spawned to the end of
    // its frame: the run answers only once all have ended, so none outlives the server's TLS
    // state or its caller.
    void task_started();
    void task_ended();

    // Set on a graceful request, and once draining has ended (no connection left, or the
    // immediate shutdown).
    const std::shared_ptr<base::Notify> stop_accepting = std::make_shared<base::Notify>();
    const std::shared_ptr<base::Notify> drained = std::make_shared<base::Notify>();
    // Set once draining has begun and no connection task is left.
    const std::shared_ptr<base::Notify> tasks_ended = std::make_shared<base::Notify>();

  private:
    void close_all(bool idle_only);

    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
    std::size_t tasks_ = 0;
    std::size_t evicted_ = 0;  // closed to make room, not yet ended
    std::size_t max_connections_;
    std::size_t max_websockets_;
    std::size_t websockets_ = 0;
    bool draining_ = false;
};

// The whole table: the web client's routes, "/ws" and the REST routes.
Router build_router(const ServerOptions& options);

// Reads (or skips) the body of a request once its route is known.
using BodyReader = std::function<boost::asio::awaitable<void>(Request& request, bool reads_body)>;

// One request through the guard, the CORS layer and the table, for everything but upgrades.
// Without a reader the body is taken as it stands in the request.
boost::asio::awaitable<Response> respond(std::shared_ptr<RemoteState> state, const Router& router,
                                         Request& request, const BodyReader& read_body = {});

// Serves HTTPS on the state's configured address until the shutdown signal drains it (success)
// or until it cannot start (the TLS error, or the bind error).
boost::asio::awaitable<std::expected<void, std::string>> run_remote_server(
    std::shared_ptr<RemoteState> state, ServerOptions options);

// Waits for the signal, broadcasts ServerShutdown and asks the server to drain within `grace`.
boost::asio::awaitable<void> await_server_shutdown(base::WatchReceiver shutdown,
                                                   std::shared_ptr<RemoteState> state,
                                                   std::shared_ptr<ServerHandle> handle,
                                                   std::chrono::steady_clock::duration grace);

}  // namespace kestu::remote
