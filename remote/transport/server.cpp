#include "remote/transport/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <limits>
#include <thread>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "remote/auth.hpp"
#include "remote/transport/connection.hpp"
#include "remote/transport/h2.hpp"
#include "remote/rest/api.hpp"
#include "remote/status_watcher.hpp"

namespace kestu::remote {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = kServerTarget;
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";
constexpr auto kTlsCloseLimit = 2s;
// The largest request head (request line and fields) read over HTTP/1.1.
constexpr std::size_t kHeadLimit = 64 * 1024;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---- Web client placeholder ----

WebRoutes placeholder_web_routes() {
    WebRoutes routes;
    routes.index = [](std::shared_ptr<RemoteState>, Request&) -> asio::awaitable<Response> {
        Response response{http::status::ok, 11};
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.body() =
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kestu Remote</title></head>"
            "<body><h1>Kestu Remote</h1></body></html>";
        response.prepare_payload();
        co_return response;
    };
    routes.path = [index = routes.index](std::shared_ptr<RemoteState> state,
                                         Request& request) -> asio::awaitable<Response> {
        if (request.catch_all.find('.') == std::string::npos)
            co_return co_await index(std::move(state), request);
        co_return text_response(http::status::not_found, "Not Found");
    };
    return routes;
}

// ---- ServerHandle ----

std::size_t connection_cap(std::uint64_t file_limit) {
    const std::uint64_t reserve = std::max<std::uint64_t>(128, file_limit / 8);
    if (file_limit > 2 * reserve)
        return static_cast<std::size_t>(file_limit - reserve);
    return static_cast<std::size_t>(std::max<std::uint64_t>(file_limit / 2, 1));
}

std::size_t connection_loops(std::size_t loops, unsigned machine_cpus) {
    return std::clamp<std::size_t>(machine_cpus / 2, 1, std::max<std::size_t>(loops, 1));
}

void ServerHandle::Connection::wait_for_client(bool waiting) {
    waiting_since.store(waiting ? std::max<std::int64_t>(
                                      std::chrono::steady_clock::now().time_since_epoch().count(), 1)
                                : 0,
                        std::memory_order_relaxed);
}

ServerHandle::ServerHandle(asio::any_io_executor executor, std::size_t max_connections)
    : executor_(std::move(executor)),
      max_connections_(max_connections ? max_connections : static_cast<std::size_t>(-1)),
      max_websockets_(max_connections_ - std::max<std::size_t>(max_connections_ / 8, 1)) {}

bool ServerHandle::open_websocket(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (websockets_ >= max_websockets_)
        return false;
    ++websockets_;
    connection.websocket = true;
    return true;
}

bool ServerHandle::make_room() {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lock(mutex_);
        if (tasks_ - std::min(evicted_, tasks_) < max_connections_)
            return true;
        std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
        for (auto& [key, weak] : connections_) {
            auto connection = weak.lock();
            if (!connection || connection->evicted || connection->websocket)
                continue;
            const std::int64_t since = connection->waiting_since.load(std::memory_order_relaxed);
            if (since > 0 && since < oldest) {
                oldest = since;
                victim = std::move(connection);
            }
        }
        if (!victim)
            return false;
        victim->evicted = true;
        ++evicted_;
    }
    asio::post(victim->executor, [self = shared_from_this(), victim] {
        if (victim->stream && victim->waiting_since.load(std::memory_order_relaxed) > 0) {
            victim->stream->close();
            return;
        }
        // It took up work meanwhile: it stays, and counts again.
        std::lock_guard lock(self->mutex_);
        if (victim->evicted) {
            victim->evicted = false;
            --self->evicted_;
        }
    });
    return true;
}

void ServerHandle::graceful_shutdown(std::optional<std::chrono::steady_clock::duration> grace) {
    bool empty = false;
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        if (draining_)
            return;
        draining_ = true;
        empty = connections_.empty();
        idle = tasks_ == 0;
    }
    stop_accepting->set();
    close_all(true);
    if (empty)
        drained->set();
    if (idle)
        tasks_ended->set();
    if (grace) {
        // Owned by the handle, not the serve loop: the rest are closed even when the run that
        // started them was dropped.
        auto self = shared_from_this();
        auto timer = std::make_shared<asio::steady_timer>(executor_, *grace);
        timer->async_wait([self, timer](const boost::system::error_code&) {
            self->immediate_shutdown();
        });
    }
}

void ServerHandle::immediate_shutdown() {
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        draining_ = true;
        idle = tasks_ == 0;
    }
    stop_accepting->set();
    close_all(false);
    drained->set();
    if (idle)
        tasks_ended->set();
}

void ServerHandle::task_started() {
    std::lock_guard lock(mutex_);
    ++tasks_;
}

void ServerHandle::task_ended() {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = --tasks_ == 0 && draining_;
    }
    if (last)
        tasks_ended->set();
}

void ServerHandle::close_all(bool idle_only) {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, weak] : connections_)
            if (auto connection = weak.lock())
                open.push_back(std::move(connection));
    }
    for (auto& connection : open) {
        asio::post(connection->executor, [connection, idle_only] {
            connection->closing = true;
            if (idle_only && connection->drain) {
                connection->drain();
                return;
            }
            if (connection->stream && (!idle_only || !connection->busy))
                connection->stream->close();
        });
    }
}

bool ServerHandle::add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    if (draining_)
        return false;
    connections_[connection.get()] = connection;
    return true;
}

void ServerHandle::remove(const Connection* connection) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        if (connections_.erase(connection) == 0)
            return;
        if (connection->evicted) {
            const_cast<Connection*>(connection)->evicted = false;
            --evicted_;
        }
        if (connection->websocket)
            --websockets_;
        last = draining_ && connections_.empty();
    }
    if (last)
        drained->set();
}

std::size_t ServerHandle::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// ---- Routing ----

Router build_router(const ServerOptions& options) {
    Router router;
    if (options.web.index) {
        router.add(http::verb::get, "/", options.web.index);
        router.add(http::verb::get, "/index.html", options.web.index);
    }
    if (options.web.path)
        router.add(http::verb::get, "/{*path}", options.web.path);
    if (options.web.ws)
        router.add_upgrade("/ws", options.web.ws);
    router.merge(options.api ? options.api() : api_router());
    return router;
}

namespace {

struct Dispatch {
    std::optional<Response> answer;  // answered without a handler
    const Router::Method* method = nullptr;
};

Dispatch route(const Router& router, Request& request) {
    if (request.message.method() == http::verb::options)
        return {empty_response(http::status::ok), nullptr};
    auto match = router.match(request.path);
    if (!match)
        return {empty_response(http::status::not_found), nullptr};
    const Router::Method* method = match->route->find(request.message.method());
    if (!method) {
        Response refused = empty_response(http::status::method_not_allowed);
        refused.set(http::field::allow, match->route->allow());
        return {std::move(refused), nullptr};
    }
    request.params = std::move(match->params);
    request.catch_all = std::move(match->catch_all);
    return {std::nullopt, method};
}

void finish(Response& response, const Request& request) {
    response.set(http::field::vary, kVary);
    if (request.message.method() == http::verb::head) {
        // The GET answer's status and headers, without its body.
        const std::uint64_t length = AnswerBody::size(response.body());
        response.body().clear_all();
        response.content_length(length);
    }
}

}  // namespace

asio::awaitable<Response> respond(std::shared_ptr<RemoteState> state, const Router& router,
                                  Request& request, const BodyReader& read_body) {
    if (std::optional<Response> refused = co_await check_request(state, request)) {
        if (read_body)
            co_await read_body(request, false);
        co_return std::move(*refused);
    }
    Dispatch dispatch = route(router, request);
    if (read_body)
        co_await read_body(request, dispatch.method && dispatch.method->reads_body);
    if (dispatch.answer) {
        finish(*dispatch.answer, request);
        co_return std::move(*dispatch.answer);
    }
    Response response;
    if (dispatch.method->handler) {
        auto answer = dispatch.method->handler(state, request);
        response = co_await std::move(answer);
    } else if (request.message.version() == kHttp2Version) {
        // A WebSocket over HTTP/2 would need an extended CONNECT, which is not offered.
        response = text_response(http::status::method_not_allowed,
                                 "Request method must be `CONNECT`");
    } else {
        response = empty_response(http::status::not_found);
    }
    finish(response, request);
    co_return response;
}

// ---- Connections ----

namespace {

using Shared = ServerShared;

// Reads the rest of a request whose body the route does not use, without keeping it.
template <class Parser>
asio::awaitable<bool> skip_body(TlsStream& stream, beast::flat_buffer& buffer, Parser& header) {
    if (header.is_done())
        co_return true;
    http::request_parser<http::buffer_body> parser(std::move(header));
    parser.body_limit(boost::none);
    char scratch[8192];
    while (!parser.is_done()) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        auto [error, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (error == http::error::need_buffer)
            continue;
        if (error)
            co_return false;
    }
    co_return true;
}

// After answering a request whose body was refused unread: the client may still be sending
// it, and closing with its bytes unread would reset the connection, often before the client has
// read the answer. Reads and drops up to `remaining` bytes (all, when unknown) for a bounded
// time.
asio::awaitable<void> drain_refused_body(TlsStream& stream, std::optional<std::uint64_t> remaining,
                                         std::chrono::steady_clock::duration limit) {
    stream.expires_after(limit);
    char scratch[16384];
    while (!remaining || *remaining > 0) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
        if (error)
            break;
        if (remaining)
            *remaining -= std::min<std::uint64_t>(*remaining, n);
    }
    stream.expires_never();
}

bool is_upgrade(const Request& request, const Router& router, const Router::Method** method) {
    if (request.message.method() != http::verb::get)
        return false;
    auto match = router.match(request.path);
    if (!match)
        return false;
    const Router::Method* found = match->route->find(http::verb::get);
    if (!found || !found->upgrade)
        return false;
    *method = found;
    return true;
}

// The answer to a request head that could not be read; none when the client is gone or slow.
std::optional<Response> head_refusal(const boost::system::error_code& error) {
    if (error == http::error::header_limit)
        return text_response(http::status::request_header_fields_too_large,
                             "Request Header Fields Too Large");
    if (error.category() != http::make_error_code(http::error::bad_target).category())
        return std::nullopt;
    switch (static_cast<http::error>(error.value())) {
        case http::error::end_of_stream:
        case http::error::partial_message:
        case http::error::need_more:
        case http::error::short_read:
        case http::error::stale_parser:
            return std::nullopt;
        default:
            return text_response(http::status::bad_request, "Bad Request");
    }
}

// Only "chunked" alone is a transfer coding this server reads, and never beside a Content-Length:
// a request framed any other way cannot be told from what follows it on the connection.
bool framing_refused(const http::request<http::empty_body>& head) {
    auto codings = head.equal_range(http::field::transfer_encoding);
    if (codings.first == codings.second)
        return false;
    if (std::next(codings.first) != codings.second ||
        head.find(http::field::content_length) != head.end())
        return true;
    std::string_view value(codings.first->value().data(), codings.first->value().size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return !beast::iequals(value, "chunked");
}

// Writes the answer within the write limit; a file's answer piece by piece, each within it.
asio::awaitable<boost::system::error_code> write_answer(TlsStream& stream, Response& response,
                                                        std::chrono::steady_clock::duration limit) {
    boost::system::error_code failed;
    http::response_serializer<AnswerBody> serializer(response);
    if (!response.body().file) {
        // What the socket takes at once (a usual answer, whole) goes out here, with no round
        // through the event loop; a file is left to the loop piece by piece, so one large
        // transfer never holds the connections that share the loop's thread.
        while (!serializer.is_done()) {
            std::size_t written = 0;
            serializer.next(failed, [&](boost::system::error_code& error, const auto& buffers) {
                written = stream.try_write_some(buffers, error);
            });
            if (written > 0)
                serializer.consume(written);
            if (failed)
                break;
        }
        if (failed == asio::error::would_block)
            failed = {};
        if (failed || serializer.is_done()) {
            stream.expires_never();
            co_return failed;
        }
    }
    while (!serializer.is_done()) {
        stream.expires_after(limit);
        auto [error, written] = co_await http::async_write_some(stream, serializer, kTuple);
        if (error) {
            failed = error;
            break;
        }
    }
    response.body().file.reset();  // the file and its slot go as soon as it is out
    stream.expires_never();
    co_return failed;
}

// Hides the stream from the handle's closes once the task's frame is going. It runs on the
// connection's loop, as they do.
struct ConnectionLeave {
    ServerHandle::Connection& control;
    ~ConnectionLeave() { control.stream = nullptr; }
};

// HTTP/1.1 requests one after another, until the client, an error or the server's close ends
// them; a WebSocket upgrade takes the connection over and returns true.
asio::awaitable<bool> serve_http1(std::shared_ptr<Shared> shared, TlsStream& stream,
                                  ServerHandle::Connection* control,
                                  const tcp::endpoint& peer) {
    const ServerTimings& timings = shared->timings;
    beast::flat_buffer buffer;
    bool open = true;
    while (open && !control->closing) {
        control->busy = false;
        control->wait_for_client(true);
        if (buffer.size() == 0) {
            // Between requests: the idle limit until the next one begins.
            stream.expires_after(timings.idle_limit);
            auto [error, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kTuple);
            if (error)
                break;
            buffer.commit(n);
        }
        http::request_parser<http::empty_body> header;
        header.header_limit(kHeadLimit);
        // The body's size is judged once the route is known (a refused body is answered 413,
        // a skipped one is read and dropped); the parser's own default would fail the header.
        header.body_limit(boost::none);
        // A head already in the buffer (nearly always: it came in one read) is parsed here, so
        // the request goes on without a round through the event loop; only a head still
        // incomplete waits for more.
        boost::system::error_code read_error;
        std::size_t head_size = header.put(buffer.data(), read_error);
        buffer.consume(head_size);
        if (read_error == http::error::need_more || (!read_error && !header.is_header_done())) {
            read_error = {};
            stream.expires_after(timings.header_limit);
            auto [error, read] = co_await http::async_read_header(stream, buffer, header, kTuple);
            stream.expires_never();
            read_error = error;
            head_size += read;
        }
        // Beast's own limit holds for the request line and for the fields each, and for what
        // one read brings only once a head has come in pieces: the whole head is held to it here,
        // however it was written.
        if (!read_error && head_size > kHeadLimit)
            read_error = http::error::header_limit;
        std::optional<Response> refused;
        if (read_error)
            refused = head_refusal(read_error);
        else if (framing_refused(header.get()))
            refused = text_response(http::status::bad_request, "Bad Request");
        if (read_error || refused) {
            if (refused) {
                // What follows cannot be read as a request: answered, then closed.
                control->busy = true;
                control->wait_for_client(false);
                refused->set(http::field::vary, kVary);
                refused->keep_alive(false);
                if (!co_await write_answer(stream, *refused, timings.write_limit))
                    co_await drain_refused_body(stream, std::nullopt, kTlsCloseLimit);
            }
            break;
        }
        control->busy = true;
        control->wait_for_client(false);

        Request request;
        request.message.base() = header.get().base();
        set_target(request, std::string_view(header.get().target().data(),
                                             header.get().target().size()));
        request.peer = peer.address();

        const Router::Method* upgrade = nullptr;
        if (is_upgrade(request, shared->router, &upgrade) &&
            !(co_await check_request(shared->state, request))) {
            if (!shared->handle->open_websocket(*control)) {
                Response busy = text_response(http::status::service_unavailable,
                                              "Too many open connections; try again later");
                busy.set(http::field::retry_after, "5");
                busy.set(http::field::vary, kVary);
                busy.keep_alive(false);
                (void)co_await write_answer(stream, busy, timings.write_limit);
                break;
            }
            // The handshake's answer is bounded like any other; once the switch is made the
            // WebSocket ends the HTTP limits, and its own idle rule decides.
            stream.expires_after(timings.write_limit);
            // The WebSocket stays in the server's count and goes on in this task; the server's
            // closes leave its stream to it (it has a shutdown grace of its own).
            control->stream = nullptr;
            co_await upgrade->upgrade(shared->state, stream, buffer, std::move(request));
            co_return true;
        }

        bool body_ok = true;
        // A body refused for its size and left unread: none (all of it) or how much is left.
        std::optional<std::optional<std::uint64_t>> unread;
        BodyReader read_body = [&](Request& req, bool reads_body) -> asio::awaitable<void> {
            stream.expires_after(timings.body_limit);
            struct Clear {
                TlsStream& stream;
                ~Clear() { stream.expires_never(); }
            } clear{stream};
            if (!reads_body) {
                body_ok = co_await skip_body(stream, buffer, header);
                co_return;
            }
            if (header.content_length() && *header.content_length() > kBodyLimit) {
                req.body = BodyStatus::TooLarge;
                body_ok = false;
                const std::uint64_t buffered = buffer.size();
                unread.emplace(*header.content_length() - std::min(buffered, *header.content_length()));
                co_return;
            }
            http::request_parser<http::string_body> parser(std::move(header));
            parser.body_limit(kBodyLimit);
            auto [error, n] = co_await http::async_read(stream, buffer, parser, kTuple);
            if (error == http::error::body_limit) {
                req.body = BodyStatus::TooLarge;
                body_ok = false;  // the rest cannot be told from the next request
                unread.emplace(std::nullopt);
            } else if (error) {
                req.body = BodyStatus::Failed;
                req.body_error = error.message();
                body_ok = false;
            } else {
                req.body = BodyStatus::Complete;
                req.message.body() = std::move(parser.get().body());
            }
        };
        Response response = co_await respond(shared->state, shared->router, request, read_body);
        const bool keep = body_ok && request.message.keep_alive() && !control->closing;
        response.keep_alive(keep);
        const boost::system::error_code write_error =
            co_await write_answer(stream, response, timings.write_limit);
        if (!write_error && unread)
            co_await drain_refused_body(stream, *unread, kTlsCloseLimit);
        if (write_error || !keep)
            open = false;
    }
    co_return false;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, tcp::socket socket,
                                       std::shared_ptr<ServerHandle::Connection> control) {
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    TlsStream stream(std::move(socket), *shared->tls);
    control->stream = &stream;
    control->wait_for_client(true);
    if (!shared->handle->add(control))
        co_return;
    const ConnectionLeave leave{*control};
    const ServerTimings& timings = shared->timings;

    stream.expires_after(timings.handshake_limit);
    auto [handshake_error] = co_await stream.async_handshake(kTuple);
    if (handshake_error) {
        KLOG_DEBUG(kTarget, "TLS handshake failed: {}", handshake_error.message());
        co_return;
    }
    stream.expires_never();

    if (stream.selected_protocol() == "h2") {
        control->busy = true;  // closed only through its GOAWAY, or at the grace's end
        co_await serve_h2(shared, stream, *control, peer);
        control->busy = false;
        if (control->stream) {
            stream.expires_after(kTlsCloseLimit);
            (void)co_await stream.async_shutdown(kTuple);
        }
        co_return;
    }

    if (co_await serve_http1(shared, stream, control.get(), peer))
        co_return;
    control->busy = false;
    // Only the client's close is awaited now: at the cap, this is the first to make room.
    control->wait_for_client(true);
    if (control->stream) {
        stream.expires_after(kTlsCloseLimit);
        (void)co_await stream.async_shutdown(kTuple);
    }
}

}  // namespace

// ---- The run ----

namespace {

// The configured cap, or one below the process's file limit.
std::size_t connection_limit(const ServerOptions& options) {
    if (options.max_connections != 0)
        return options.max_connections;
    rlimit files{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY;
    return known ? connection_cap(files.rlim_cur) : connection_cap(1u << 20);
}

std::expected<void, std::string> listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    // The one failure the user mends in the Remote tab: say which port and what to do.
    if (error == asio::error::address_in_use)
        return std::unexpected(
            fmt::format("Port {} is already in use: choose another port", endpoint.port()));
    if (error)
        return std::unexpected(error.message());
    return {};
}

}  // namespace

asio::awaitable<void> await_server_shutdown(base::WatchReceiver shutdown,
                                            std::shared_ptr<RemoteState> state,
                                            std::shared_ptr<ServerHandle> handle,
                                            std::chrono::steady_clock::duration grace) {
    while (!shutdown.borrow()) {
        if (!co_await shutdown.changed())
            break;
    }
    state->broadcast_event(event::ServerShutdown{});
    KLOG_INFO(kTarget, "Remote server shutting down...");
    handle->graceful_shutdown(grace);
}

asio::awaitable<std::expected<void, std::string>> run_remote_server(
    std::shared_ptr<RemoteState> state, ServerOptions options) {
    const ServerConfig config = state->config();

    MdnsRegistration mdns;
    if (config.mdns_enabled && options.register_mdns) {
        if (auto registered = options.register_mdns(config))
            mdns = std::move(*registered);
        else
            KLOG_ERROR(kTarget, "Failed to start mDNS: {}", registered.error());
    }

    auto shared = std::make_shared<Shared>();
    shared->state = state;
    shared->router = build_router(options);
    shared->timings = options.timings;

    boost::system::error_code parse_error;
    const auto address = asio::ip::make_address(config.bind_address, parse_error);
    if (parse_error)
        co_return std::unexpected(std::string("Invalid bind address"));
    const tcp::endpoint endpoint(address, config.port);

    auto tls = load_tls_config(options.tls);
    if (!tls)
        co_return std::unexpected(tls.error());
    shared->tls = std::move(*tls);

    KLOG_INFO(kTarget, "Remote server: https://{}/",
              address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), config.port)
                              : fmt::format("{}:{}", address.to_string(), config.port));

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    shared->handle = std::make_shared<ServerHandle>(executor, connection_limit(options));

    // The listener lives on its own strand; the handle and the canceller close it from there.
    auto strand = asio::make_strand(state->runtime.executor());
    auto acceptor = std::make_shared<tcp::acceptor>(strand);
    boost::system::error_code error;
    if (auto listening = listen_on(*acceptor, endpoint); !listening)
        co_return std::unexpected(listening.error());
    const tcp::endpoint bound = acceptor->local_endpoint(error);

    // Started only once the listener is bound, so a failed start leaves no pair behind.
    {
        auto shutdown = await_server_shutdown(state->shutdown_rx, state, shared->handle,
                                              options.timings.shutdown_grace);
        state->runtime.spawn(std::move(shutdown));
        auto watcher =
            watch_engine_status_task(state, state->shutdown_rx, options.timings.watcher_period);
        state->runtime.spawn(std::move(watcher));
    }
    if (options.on_listening)
        options.on_listening(bound);

    auto stop = std::make_shared<base::Notify>();
    auto close_listener = [acceptor, strand, stop] {
        stop->set();
        asio::post(strand, [acceptor] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
    };
    shared->handle->stop_accepting->on_set(close_listener);
    if (options.cancel)
        options.cancel->on_set(close_listener);

    const std::size_t loops =
        connection_loops(state->runtime.loop_count(), std::thread::hardware_concurrency());
    for (std::size_t turn = 0; !stop->is_set(); ++turn) {
        // Each connection lives on one loop, its socket and all its coroutines: a request's
        // steps then follow each other on one thread instead of hopping between workers.
        const asio::any_io_executor loop = state->runtime.loop(turn % loops);
        auto [accept_error, socket] = co_await acceptor->async_accept(loop, kTuple);
        if (stop->is_set())
            break;
        if (accept_error) {
            co_await base::sleep_for(options.timings.accept_retry);
            continue;
        }
        if (!shared->handle->make_room()) {
            // Every connection is busy at the cap: this one is turned away rather than the
            // process running out of files.
            KLOG_DEBUG(kTarget, "Connection refused: {} connections open", shared->handle->connection_count());
            socket.close(error);
            continue;
        }
        socket.set_option(tcp::no_delay(true), error);
        shared->handle->task_started();
        auto control = std::make_shared<ServerHandle::Connection>();
        control->executor = loop;
        // Counted out in the completion, which runs once the task's frame (its stream, its file
        // and its hold on the TLS state included) is gone: until then it stays a connection
        // that the cap may close to make room, so an ending one never turns a new one away.
        asio::co_spawn(loop, serve_connection(shared, std::move(socket), control),
                       [handle = shared->handle, control](std::exception_ptr failure) {
                           if (failure) {
                               try {
                                   std::rethrow_exception(failure);
                               } catch (const std::exception& e) {
                                   KLOG_DEBUG(kTarget, "Connection failed: {}", e.what());
                               }
                           }
                           handle->remove(control.get());
                           handle->task_ended();
                       });
    }

    if (options.cancel && options.cancel->is_set())
        co_return std::expected<void, std::string>{};
    // Draining: until the last connection has ended or the grace period closed the rest.
    std::vector<std::shared_ptr<base::Notify>> ends{shared->handle->drained};
    if (options.cancel)
        ends.push_back(options.cancel);
    (void)co_await base::wait_first(std::move(ends), std::nullopt);
    // The closed connections (and WebSockets, which close after their own grace) finish their
    // frames before the run answers.
    std::vector<std::shared_ptr<base::Notify>> finished{shared->handle->tasks_ended};
    if (options.cancel)
        finished.push_back(options.cancel);
    (void)co_await base::wait_first(std::move(finished), std::nullopt);
    KLOG_INFO(kTarget, "Remote server stopped");
    co_return std::expected<void, std::string>{};
}

}  // namespace kestu::remote
