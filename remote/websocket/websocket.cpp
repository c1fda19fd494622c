#include "remote/websocket/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/duration.hpp"
#include "remote/engine_bridge.hpp"
#include "remote/player_status.hpp"
#include "remote/player_ops.hpp"
#include "remote/rest/api.hpp"
#include "remote/transport/tls_stream.hpp"

namespace kestu::remote {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

using WebSocket = websocket::stream<TlsStream&>;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kWriteBuffer = 128 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;
// How long a client that stopped answering has to take the close frame and answer it.
constexpr auto kCloseLimit = std::chrono::seconds(2);

// The bytes of the messages being received, over every connection.
std::atomic<std::size_t> g_receiving{0};

// ---- The upgrade ----

Response refusal(http::status status, std::string_view text) {
    return text_response(status, std::string(text));
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
    return base::to_lower_ascii(text).find(part) != std::string::npos;
}

// Who was let in, so that the connection can be closed once that no longer holds.
struct Admission {
    std::optional<std::string> token;
};

bool still_admitted(const RemoteState& state, const Admission& admission) {
    if (!state.pin_hash()) {
        return true;
    }
    return admission.token && state.has_session_token(*admission.token);
}

// ---- One connection ----

// What the connection task and its forwarder share. The socket belongs to the connection task;
// the forwarder touches it only while holding `send` and while `ending` is not set.
struct Connection {
    Connection(WebSocket& ws, std::shared_ptr<RemoteState> state, Admission admission,
               WebSocketOptions options, asio::any_io_executor executor)
        : ws(ws),
          state(std::move(state)),
          admission(std::move(admission)),
          options(options),
          events(this->state->subscribe()),
          grace(executor),
          idle(executor),
          last_heard(std::chrono::steady_clock::now()) {}

    WebSocket& ws;
    std::shared_ptr<RemoteState> state;
    Admission admission;
    WebSocketOptions options;
    base::AsyncMutex send;
    base::BroadcastReceiver events;
    asio::steady_timer grace;
    asio::steady_timer idle;
    // When the client was last heard from: a frame of a message, a ping or a pong.
    std::chrono::steady_clock::time_point last_heard;
    bool ending = false;      // the receive loop has ended
    bool sending = false;     // a frame is being written
    bool revoked = false;     // closed because its token or the PIN changed
    bool shut_down = false;   // closed at the end of the shutdown grace
    bool silent = false;      // closed because the client stopped answering
    bool grace_started = false;
    // One per helper task (forwarder, grace timer), set when its frame is gone: the connection
    // ends only after them, so none touches the socket or the server after it.
    std::vector<std::shared_ptr<base::Notify>> helpers;
};

void spawn_helper(const std::shared_ptr<Connection>& c, const asio::any_io_executor& executor,
                  asio::awaitable<void> task) {
    auto done = std::make_shared<base::Notify>();
    c->helpers.push_back(done);
    asio::co_spawn(executor, std::move(task), [done](std::exception_ptr) { done->set(); });
}

// One text frame under the send lock.
asio::awaitable<boost::system::error_code> send_text(Connection& c, std::string_view text) {
    base::AsyncMutex::Lock lock = co_await c.send.lock();
    if (c.ending) {
        co_return asio::error::operation_aborted;
    }
    c.sending = true;
    c.ws.text(true);
    auto [error, written] = co_await c.ws.async_write(asio::buffer(text.data(), text.size()),
                                                      kTuple);
    c.sending = false;
    co_return error;
}

void close_socket(Connection& c) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(c.ws).close(ignored);
}

// After the shutdown signal: the server's own connections drain within the grace, and so does
// this one; what is still open then is closed.
asio::awaitable<void> close_after_grace(std::shared_ptr<Connection> c) {
    if (c->ending)
        co_return;  // ended before this task first ran: its cancel came too early to count
    c->grace.expires_after(c->options.shutdown_grace);
    auto [error] = co_await c->grace.async_wait(kTuple);
    if (error || c->ending) {
        co_return;
    }
    KLOG_INFO(kWebSocketTarget, "Closing WebSocket at server shutdown");
    c->shut_down = true;
    close_socket(*c);
}

// Closes the connection whose token was revoked or that was let in before a PIN was set.
asio::awaitable<void> close_revoked(Connection& c) {
    if (c.revoked) {
        co_return;
    }
    c.revoked = true;
    KLOG_INFO(kWebSocketTarget, "WebSocket session is no longer valid; closing");
    base::AsyncMutex::Lock lock = co_await c.send.lock();
    if (c.ending) {
        co_return;
    }
    auto [error] = co_await c.ws.async_close(websocket::close_code::policy_error, kTuple);
    if (error) {
        close_socket(c);
    }
}

// The text the shutdown task broadcasts last.
const std::string& shutdown_text() {
    static const std::string text = event_text(event::ServerShutdown{});
    return text;
}

// Once the client has heard that the server is going away there is nothing more to tell it:
// the close follows at once, so that an ending process need not wait out the grace.
asio::awaitable<void> close_going_away(Connection& c) {
    base::AsyncMutex::Lock lock = co_await c.send.lock();
    if (c.ending) {
        co_return;
    }
    c.sending = true;
    auto [error] = co_await c.ws.async_close(websocket::close_code::going_away, kTuple);
    c.sending = false;
    if (error) {
        close_socket(c);
    }
}

// The connection's own lifetime: traffic from the client, or its answer to a ping, within the
// idle limit keeps it open however long it lasts. Halfway through a silence the client is pinged;
// at the limit it is closed with a close frame, its socket at the latest kCloseLimit later.
asio::awaitable<void> watch_idle(std::shared_ptr<Connection> c) {
    const auto limit = c->options.idle_limit;
    while (!c->ending) {
        const auto heard = c->last_heard;
        c->idle.expires_at(heard + limit / 2);
        if (auto [error] = co_await c->idle.async_wait(kTuple); error || c->ending)
            co_return;
        if (c->last_heard != heard)
            continue;
        {
            base::AsyncMutex::Lock lock = co_await c->send.lock();
            if (c->ending)
                co_return;
            c->sending = true;
            auto [error] = co_await c->ws.async_ping({}, kTuple);
            c->sending = false;
            if (error)
                co_return;
        }
        c->idle.expires_at(heard + limit);
        if (auto [error] = co_await c->idle.async_wait(kTuple); error || c->ending)
            co_return;
        if (c->last_heard != heard)
            continue;
        KLOG_INFO(kWebSocketTarget, "WebSocket client stopped answering; closing");
        c->silent = true;
        base::AsyncMutex::Lock lock = co_await c->send.lock();
        if (c->ending)
            co_return;
        c->ws.next_layer().expires_after(kCloseLimit);
        c->sending = true;
        auto [error] = co_await c->ws.async_close(websocket::close_code::going_away, kTuple);
        c->sending = false;
        if (error)
            close_socket(*c);
        co_return;
    }
}

asio::awaitable<void> forward_events(std::shared_ptr<Connection> c) {
    bool lagged = false;
    while (!c->ending) {
        base::Received got = co_await c->events.recv();
        if (c->ending || got.closed) {
            co_return;
        }
        if (!c->grace_started && c->state->shutdown_rx.borrow()) {
            c->grace_started = true;
            // Named first: g++ 12 destroys an argument of a call inside a co_await twice.
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            spawn_helper(c, executor, close_after_grace(c));
        }
        if (got.missed > 0) {
            // More than the channel holds went by unread: no more events for this client. The
            // loop only goes on to see the shutdown signal.
            lagged = true;
        }
        if (lagged || !got.text) {
            continue;
        }
        if (!still_admitted(*c->state, c->admission)) {
            co_await close_revoked(*c);
            co_return;
        }
        if (auto error = co_await send_text(*c, *got.text); error) {
            if (!c->ending) {
                KLOG_DEBUG(kWebSocketTarget, "Client disconnected: {}", error.message());
            }
            co_return;
        }
        if (*got.text == shutdown_text()) {
            c->shut_down = true;
            co_await close_going_away(*c);
            co_return;
        }
    }
}

bool end_of_stream(const boost::system::error_code& error) {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
           error == boost::beast::error::timeout || error == asio::error::connection_reset;
}

// The bytes of one message in progress, counted in g_receiving while held.
class MessageBytes {
  public:
    ~MessageBytes() { clear(); }
    std::string& text() { return text_; }
    // False when `more` would take the messages in progress over `budget`.
    bool grow(std::size_t more, std::size_t budget) {
        const std::size_t before = g_receiving.fetch_add(more);
        if (before + more > budget) {
            g_receiving.fetch_sub(more);
            return false;
        }
        charged_ += more;
        return true;
    }
    void clear() {
        g_receiving.fetch_sub(charged_);
        charged_ = 0;
        text_.clear();
        // A large message's room is not kept for the small ones that follow.
        if (text_.capacity() > kReadPiece)
            std::string().swap(text_);
    }

  private:
    std::string text_;
    std::size_t charged_ = 0;
};

// One whole message, piece by piece: no frame may be larger than the frame limit, no message
// than the message limit (both refused by the stream itself as it reads a frame's header, with
// 1009), and the messages in progress must fit the receive budget together. Answers
// message_too_big for the budget.
asio::awaitable<boost::system::error_code> read_message(Connection& c, MessageBytes& message) {
    const WebSocketOptions& limits = c.options;
    std::string& text = message.text();
    do {
        // The stream checks each frame's length against what the message may still grow by:
        // from the size so far, one frame at most, and never past the message limit.
        c.ws.read_message_max(std::min(limits.message_limit, text.size() + limits.frame_limit));
        const std::size_t held = text.size();
        text.resize(held + kReadPiece);
        auto [error, n] =
            co_await c.ws.async_read_some(asio::buffer(text.data() + held, kReadPiece), kTuple);
        text.resize(held + n);
        if (error)
            co_return error;
        c.last_heard = std::chrono::steady_clock::now();
        if (!message.grow(n, limits.receive_budget))
            co_return websocket::error::message_too_big;
    } while (!c.ws.is_message_done());
    co_return boost::system::error_code{};
}

// Closes a connection whose message could not be kept.
asio::awaitable<void> close_too_big(Connection& c) {
    KLOG_WARN(kWebSocketTarget, "WebSocket message too big; closing");
    base::AsyncMutex::Lock lock = co_await c.send.lock();
    if (c.ending)
        co_return;
    auto [error] = co_await c.ws.async_close(websocket::close_code::too_big, kTuple);
    if (error)
        close_socket(c);
}

// Reads messages one at a time and answers each before the next is read.
asio::awaitable<void> receive_loop(std::shared_ptr<Connection> c) {
    MessageBytes message;
    while (true) {
        message.clear();
        const boost::system::error_code error = co_await read_message(*c, message);
        if (error == websocket::error::closed) {
            if (!c->revoked && !c->shut_down && !c->silent) {
                KLOG_INFO(kWebSocketTarget, "WebSocket client requested close");
            }
            co_return;
        }
        if (error == websocket::error::message_too_big) {
            // Over a frame or message limit the stream has sent its 1009 already; over the
            // budget it is sent here.
            message.clear();
            if (c->ws.is_open())
                co_await close_too_big(*c);
            else
                KLOG_WARN(kWebSocketTarget, "WebSocket message too big; closed");
            co_return;
        }
        if (error) {
            if (!end_of_stream(error) && !c->shut_down && !c->revoked && !c->silent) {
                KLOG_ERROR(kWebSocketTarget, "WebSocket error: {}", error.message());
            }
            co_return;
        }
        if (!c->ws.got_text()) {
            continue;  // binary frames carry nothing of this protocol
        }
        if (!still_admitted(*c->state, c->admission)) {
            co_await close_revoked(*c);
            continue;  // the client's close answer ends the loop
        }
        auto parsed = deserialize_client_message(message.text());
        message.clear();
        if (!parsed) {
            const std::string fault = parsed.error().text();
            KLOG_WARN(kWebSocketTarget, "Invalid message from client: {}", fault);
            auto answer =
                serialize_server_message(server::Error{"Invalid message format: " + fault});
            (void)co_await send_text(*c, *answer);
            continue;
        }
        const ServerMessage answer = co_await handle_client_message(std::move(*parsed), c->state);
        auto written = serialize_server_message(answer);
        if (!written) {
            KLOG_ERROR(kWebSocketTarget, "Failed to serialize response: {}", written.error());
            continue;
        }
        if (auto failed = co_await send_text(*c, *written); failed) {
            KLOG_DEBUG(kWebSocketTarget, "Client disconnected: {}", failed.message());
            co_return;
        }
    }
}

// Counts one open session on the state for as long as it lives.
class OpenSession {
  public:
    explicit OpenSession(std::shared_ptr<RemoteState> state) : state_(std::move(state)) {
        state_->websocket_opened();
    }
    ~OpenSession() { state_->websocket_closed(); }
    OpenSession(const OpenSession&) = delete;
    OpenSession& operator=(const OpenSession&) = delete;

  private:
    std::shared_ptr<RemoteState> state_;
};

asio::awaitable<void> handle_socket(WebSocket& ws, std::shared_ptr<RemoteState> state,
                                    Admission admission, WebSocketOptions options) {
    const OpenSession open(state);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The receiver is taken before the welcome: every event from now on reaches this client.
    auto c = std::make_shared<Connection>(ws, std::move(state), std::move(admission), options,
                                          executor);
    const auto welcome = serialize_server_message(server::Welcome{std::string(kServerVersion)});
    ws.text(true);
    if (auto [error, n] = co_await ws.async_write(asio::buffer(*welcome), kTuple); error) {
        KLOG_ERROR(kWebSocketTarget, "Failed to send welcome message: {}", error.message());
        c->ending = true;
        co_return;
    }
    KLOG_INFO(kWebSocketTarget, "WebSocket client connected");
    // A shutdown already under way counts from now.
    if (c->state->shutdown_rx.borrow()) {
        c->grace_started = true;
        spawn_helper(c, executor, close_after_grace(c));
    }
    spawn_helper(c, executor, forward_events(c));
    ws.control_callback([raw = c.get()](websocket::frame_type, std::string_view) {
        raw->last_heard = std::chrono::steady_clock::now();
    });
    spawn_helper(c, executor, watch_idle(c));

    co_await receive_loop(c);
    ws.control_callback();

    // The forwarder ends: a wait is interrupted, a stalled send fails once the socket is closed.
    // The socket is released only when no frame is in flight.
    c->ending = true;
    c->events.interrupt();
    c->grace.cancel();
    c->idle.cancel();
    if (c->sending) {
        close_socket(*c);
    }
    { base::AsyncMutex::Lock drained = co_await c->send.lock(); }
    // By index: the forwarder may still add the grace task before it sees the end.
    for (std::size_t i = 0; i < c->helpers.size(); ++i) {
        const std::shared_ptr<base::Notify> helper = c->helpers[i];
        co_await helper->wait();
    }
    KLOG_INFO(kWebSocketTarget, "WebSocket client disconnected");
}

void set_text_body(Response& response) {
    response.keep_alive(false);
    response.prepare_payload();
}

}  // namespace

std::optional<Response> handshake_refusal(const Request& request) {
    const auto& message = request.message;
    if (message.method() != http::verb::get) {
        return refusal(http::status::method_not_allowed, "Request method must be `GET`");
    }
    const auto connection = request.header("Connection");
    if (!connection || !base::is_valid_utf8(*connection) ||
        !contains_ignoring_case(*connection, "upgrade")) {
        return refusal(http::status::bad_request, "Connection header did not include 'upgrade'");
    }
    const auto upgrade = request.header("Upgrade");
    if (!upgrade || !base::equals_ignoring_ascii_case(*upgrade, "websocket")) {
        return refusal(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    }
    if (!request.header("Sec-WebSocket-Key")) {
        return refusal(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    }
    const auto version = request.header("Sec-WebSocket-Version");
    if (!version || *version != "13") {
        return refusal(http::status::bad_request,
                       "`Sec-WebSocket-Version` header did not include '13'");
    }
    if (message.version() < 11) {
        return refusal(http::status::upgrade_required,
                       "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    return std::nullopt;
}

asio::awaitable<ServerMessage> handle_client_message(ClientMessage message,
                                                     std::shared_ptr<RemoteState> state) {
    const EngineBridge bridge(state->engine);
    const auto ack = [](std::string_view command) -> ServerMessage {
        return server::Ack{std::string(command)};
    };
    const auto failed = [](const std::string& text) -> ServerMessage {
        return server::Error{text};
    };
    // Runs the bridge operation; on success announces what the fresh status says.
    const auto transport = [&](auto operation, std::string_view command,
                               auto announce) -> asio::awaitable<ServerMessage> {
        auto changed = co_await change_player(state, std::move(operation), std::move(announce));
        if (!changed) {
            co_return failed(changed.error());
        }
        co_return ack(command);
    };
    const auto state_changed = [](const RemotePlayerStatus& s) -> RemoteEvent {
        return event::PlaybackStateChanged{s.state};
    };
    const auto track_changed = [](const RemotePlayerStatus& s) -> RemoteEvent {
        return event::TrackChanged{std::nullopt, s.track_path};
    };

    switch (message.kind) {
        case ClientKind::Ping:
            co_return server::Pong{};
        case ClientKind::Subscribe:
            co_return ack("subscribe");  // every connection receives every event
        case ClientKind::Unsubscribe:
            co_return ack("unsubscribe");
        case ClientKind::GetStatus: {
            const RemotePlayerStatus status = co_await get_player_status(state);
            co_return server::Event{event::PlaybackStateChanged{status.state}};
        }
        case ClientKind::Play:
            co_return co_await transport([&] { return bridge.play(); }, "play", state_changed);
        case ClientKind::Pause:
            co_return co_await transport([&] { return bridge.pause(); }, "pause", state_changed);
        case ClientKind::Stop:
            if (auto done = co_await bridge.stop(); !done) {
                co_return failed(done.error());
            }
            state->broadcast_event(event::PlaybackStateChanged{engine::PlaybackState::Stopped});
            co_return ack("stop");
        case ClientKind::Next:
            co_return co_await transport([&] { return bridge.next(); }, "next", track_changed);
        case ClientKind::Previous:
            co_return co_await transport([&] { return bridge.previous(); }, "previous",
                                         track_changed);
        case ClientKind::Toggle:
            co_return co_await transport([&] { return bridge.toggle(); }, "toggle", state_changed);
        case ClientKind::Seek: {
            const std::uint64_t position_ms = message.position_ms;
            co_return co_await transport(
                [&] { return bridge.seek(core::Duration::from_millis(position_ms)); }, "seek",
                [position_ms](const RemotePlayerStatus& s) -> RemoteEvent {
                    return event::PositionUpdate{position_ms, s.duration_ms};
                });
        }
        case ClientKind::SetVolume:
            (void)set_and_announce_volume(*state, message.volume);
            co_return ack("setVolume");
        case ClientKind::ToggleShuffle:
            (void)state->engine.set_shuffle(!state->engine.status().shuffle);
            state->broadcast_event(event::QueueUpdated{});
            co_return ack("toggleShuffle");
        case ClientKind::CycleRepeat: {
            engine::RepeatMode next = engine::RepeatMode::Off;
            switch (state->engine.status().repeat_mode) {
                case engine::RepeatMode::Off:
                    next = engine::RepeatMode::All;
                    break;
                case engine::RepeatMode::All:
                    next = engine::RepeatMode::One;
                    break;
                case engine::RepeatMode::One:
                    next = engine::RepeatMode::Off;
                    break;
            }
            (void)state->engine.set_repeat_mode(next);
            state->broadcast_event(event::QueueUpdated{});
            co_return ack("cycleRepeat");
        }
    }
    co_return server::Pong{};
}

UpgradeHandler websocket_route(WebSocketOptions options) {
    return [options](std::shared_ptr<RemoteState> state, TlsStream& stream,
                     boost::beast::flat_buffer& /*buffer*/,
                     Request request) -> asio::awaitable<void> {
        // A refusal ends the connection: the next bytes could be anything the client sent
        // expecting the switch.
        const auto answer = [&stream](Response response) -> asio::awaitable<void> {
            set_text_body(response);
            (void)co_await http::async_write(stream, response, kTuple);
            (void)co_await stream.async_shutdown(kTuple);
        };
        if (auto refused = handshake_refusal(request)) {
            co_return co_await answer(std::move(*refused));
        }
        // Only the page this server serves, or a client that is no browser, may open the
        // channel: a page of another site could otherwise drive the player from the browser.
        if (!same_origin(request)) {
            co_return co_await answer(
                refusal(http::status::forbidden, "Cross-origin WebSocket request refused"));
        }
        auto query = query_values(request, {"token"});
        if (!query) {
            co_return co_await answer(std::move(query.error()));
        }
        Admission admission;
        if (auto token = query->find("token"); token != query->end()) {
            admission.token = token->second;
        }
        if (state->pin_hash() &&
            !(admission.token && state->has_session_token(*admission.token))) {
            co_return co_await answer(
                refusal(http::status::unauthorized, "Valid session token required"));
        }

        WebSocket ws(stream);
        ws.read_message_max(options.frame_limit);
        ws.write_buffer_bytes(kWriteBuffer);
        websocket::stream_base::timeout timeout{};
        // The idle rule is the connection's own (watch_idle): the stream's would close the
        // socket without a close frame.
        timeout.handshake_timeout = std::chrono::seconds(30);
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws.set_option(timeout);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.erase(http::field::server); }));
        if (auto [error] = co_await ws.async_accept(request.message, kTuple); error) {
            co_return;  // the hand-over failed: nothing more is said
        }
        // The connection's HTTP limits end with the switch: watch_idle decides from now on.
        stream.expires_never();
        co_await handle_socket(ws, std::move(state), std::move(admission), options);
    };
}

}  // namespace kestu::remote
