#include "remote/websocket/websocket.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log_testing.hpp"
#include "command_loop.hpp"
#include "harness.hpp"
#include "ws_client.hpp"
#include "remote/auth.hpp"

namespace kestu::remote {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::ServerRig;
using testing::WsClient;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

ServerOptions with_websocket(std::chrono::steady_clock::duration grace = 5s) {
    ServerOptions options;
    options.web.ws = websocket_route({grace});
    return options;
}

// Answers the engine commands the way the engine does, and keeps the published status.
class EngineDouble {
  public:
    explicit EngineDouble(testing::FakeEngine& engine) : engine_(engine), loop_(engine) {
        loop_.start([this](auto& command) { answer(command); });
    }
    std::vector<std::string> commands() { return loop_.log(); }
    void publish(const std::function<void(engine::EngineStatus&)>& change) {
        engine::EngineStatus status = engine_.status->copy();
        change(status);
        engine_.status->publish(status);
    }

  private:
    template <class T>
    void answer(T& command) {
        namespace c = engine::command;
        if constexpr (std::is_same_v<T, c::Play>) {
            publish([](auto& s) { s.state = engine::PlaybackState::Playing; });
            loop_.note("play");
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::Next>) {
            publish([](auto& s) { s.current_path = "/music/b.flac"; });
            loop_.note("next");
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::Stop>) {
            loop_.note("stop");
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::Seek>) {
            loop_.note(fmt::format("seek {}", command.position.as_millis()));
            command.reply.send({});
        } else if constexpr (std::is_same_v<T, c::SetVolume>) {
            loop_.note(fmt::format("volume {}", command.volume));
        } else if constexpr (std::is_same_v<T, c::SetShuffle>) {
            publish([&](auto& s) { s.shuffle = command.enabled; });
            loop_.note(fmt::format("shuffle {}", command.enabled));
        } else if constexpr (std::is_same_v<T, c::SetRepeatMode>) {
            publish([&](auto& s) { s.repeat_mode = command.mode; });
            loop_.note(fmt::format("repeat {}", static_cast<int>(command.mode)));
        }
    }

    testing::FakeEngine& engine_;
    testing::CommandLoop loop_;
};

// Polls the captured log with a bounded wait.
bool logged(const log::testing::Capture& capture, std::string_view message) {
    return testing::eventually([&] { return capture.contains(message); }, 10s);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers upgrade_headers() {
    return {{"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Version", "13"}};
}

Headers without(Headers headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    return headers;
}

Headers replaced(Headers headers, std::string_view name, std::string value) {
    headers = without(std::move(headers), name);
    headers.emplace_back(std::string(name), std::move(value));
    return headers;
}

TEST(WebSocketUpgrade, RefusesBadHandshakesInTheirOrder) {
    auto hash = hash_pin("1234");
    ASSERT_TRUE(hash);
    ServerRig rig(with_websocket(), *hash);
    rig.state->add_session("live-token-1");
    struct Case {
        const char* name;
        std::string target;
        Headers headers;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"plain GET", "/ws?token=nope", {}, 400, "Connection header did not include 'upgrade'"},
        {"keep-alive, Upgrade is enough", "/ws",
         replaced(without(upgrade_headers(), "Upgrade"), "Connection", "keep-alive, Upgrade"), 400,
         "`Upgrade` header did not include 'websocket'"},
        {"no key", "/ws", without(upgrade_headers(), "Sec-WebSocket-Key"), 400,
         "`Sec-WebSocket-Key` header missing"},
        {"version 8", "/ws", replaced(upgrade_headers(), "Sec-WebSocket-Version", "8"), 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"token twice", "/ws?token=a&token=b", upgrade_headers(), 400,
         "Failed to deserialize query string: duplicate field `token`"},
        {"no query", "/ws", upgrade_headers(), 401, "Valid session token required"},
        {"empty token", "/ws?token=", upgrade_headers(), 401, "Valid session token required"},
        {"unknown token", "/ws?token=never-issued", upgrade_headers(), 401,
         "Valid session token required"},
        {"bearer header only", "/ws",
         [] {
             auto h = upgrade_headers();
             h.emplace_back("Authorization", "Bearer live-token-1");
             return h;
         }(),
         401, "Valid session token required"},
        {"PIN header only", "/ws",
         [] {
             auto h = upgrade_headers();
             h.emplace_back("X-Kestu-Pin", "1234");
             return h;
         }(),
         401, "Valid session token required"},
        {"other site's page", "/ws?token=live-token-1",
         [] {
             auto h = upgrade_headers();
             h.emplace_back("Origin", "https://evil.example");
             return h;
         }(),
         403, "Cross-origin WebSocket request refused"},
    };
    for (const Case& c : cases) {
        Client client(rig.port);
        const auto answer = client.get(c.target, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    // A live token, its hyphens percent-encoded, from the server's own page.
    Client client(rig.port);
    auto headers = upgrade_headers();
    headers.emplace_back("Origin", "https://localhost");
    headers.emplace_back("Sec-WebSocket-Protocol", "chat, superchat");
    const auto switched = client.get("/ws?token=live%2Dtoken%2D1", headers);
    EXPECT_EQ(switched.status, 101u);
    EXPECT_EQ(switched.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(switched.header("Sec-WebSocket-Protocol"), "");
}

TEST(WebSocketUpgrade, WithoutAPinAnyTokenIsLetIn) {
    ServerRig rig(with_websocket());
    for (const char* target : {"/ws", "/ws?token=never-issued"}) {
        WsClient client(rig.port, target);
        EXPECT_EQ(client.read(), R"({"type":"Welcome","data":{"server_version":"0.12.0"}})");
    }
}

// The engine double has carried out `count` commands (bounded wait).
bool logged_engine(EngineDouble& engine, std::size_t count) {
    return testing::eventually([&] { return engine.commands().size() >= count; }, 10s);
}

std::string ack(std::string_view command) {
    return fmt::format(R"({{"type":"Ack","data":{{"command":"{}"}}}})", command);
}

TEST(WebSocketConnection, WelcomeFirstThenEachCommandsAckAndEvent) {
    ServerRig rig(with_websocket());
    EngineDouble engine(rig.engine);
    engine.publish([](auto& s) {
        s.current_path = "/music/a.flac";
        s.duration = core::Duration::from_millis(200000);
    });
    rig.state->broadcast_event(event::QueueUpdated{});  // before anyone connected
    WsClient client(rig.port);
    EXPECT_EQ(client.read(), R"({"type":"Welcome","data":{"server_version":"0.12.0"}})");
    for (const std::string& early : client.drain()) {  // nothing from before the connection
        EXPECT_NE(early, R"({"data":{"type":"QueueUpdated"},"type":"Event"})");
    }

    // The Ack and the broadcast event arrive in either order, and the status watcher adds events
    // of its own: read until both were seen.
    const auto answers = [&](std::string_view command, const std::string& expected_ack,
                             const std::string& expected_event) {
        client.send(command);
        bool acked = false;
        bool announced = false;
        for (int frames = 0; frames < 50 && !(acked && announced); ++frames) {
            const std::string text = client.read();
            if (text.starts_with(R"({"type":"Ack")") || text.starts_with(R"({"type":"Error")")) {
                EXPECT_EQ(text, expected_ack) << command;
                acked = true;
            } else if (text == expected_event) {
                announced = true;
            }
        }
        return acked && announced;
    };
    const auto acked = [&](std::string_view command, const std::string& expected_ack) {
        client.send(command);
        for (int frames = 0; frames < 50; ++frames) {
            const std::string text = client.read();
            if (!text.starts_with(R"({"data")")) {
                return text == expected_ack;
            }
        }
        return false;
    };
    const std::string state_playing =
        R"({"data":{"data":{"state":"Playing"},"type":"PlaybackStateChanged"},"type":"Event"})";
    const std::string queue_updated = R"({"data":{"type":"QueueUpdated"},"type":"Event"})";
    EXPECT_TRUE(answers(R"({"type":"Play"})", ack("play"), state_playing));
    EXPECT_TRUE(answers(
        R"({"type":"Stop"})", ack("stop"),
        R"({"data":{"data":{"state":"Stopped"},"type":"PlaybackStateChanged"},"type":"Event"})"));
    EXPECT_TRUE(answers(
        R"({"type":"Next"})", ack("next"),
        R"({"data":{"data":{"path":"/music/b.flac","track_id":null},"type":"TrackChanged"},"type":"Event"})"));
    EXPECT_TRUE(answers(
        R"({"type":"Seek","data":{"position_ms":65000}})", ack("seek"),
        R"({"data":{"data":{"duration_ms":200000,"position_ms":65000},"type":"PositionUpdate"},"type":"Event"})"));
    // A level above full is sent and announced as the engine plays it.
    EXPECT_TRUE(answers(
        R"({"type":"SetVolume","data":{"volume":1.5}})", ack("setVolume"),
        R"({"data":{"data":{"muted":false,"volume":1.0},"type":"VolumeChanged"},"type":"Event"})"));
    // Each command after the engine applied the one before (the next command waits for it).
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(answers(R"({"type":"CycleRepeat"})", ack("cycleRepeat"), queue_updated));
        EXPECT_TRUE(logged_engine(engine, 6 + i));
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(answers(R"({"type":"ToggleShuffle"})", ack("toggleShuffle"), queue_updated));
        EXPECT_TRUE(logged_engine(engine, 9 + i));
    }
    EXPECT_TRUE(acked(R"({"type":"Subscribe","data":{"events":[]}})", ack("subscribe")));
    EXPECT_TRUE(acked(R"({"type":"Unsubscribe","data":{"events":["PositionUpdate"]}})",
                      ack("unsubscribe")));
    EXPECT_EQ(engine.commands(),
              (std::vector<std::string>{"play", "stop", "next", "seek 65000", "volume 1",
                                        "repeat 1", "repeat 2", "repeat 0", "shuffle true",
                                        "shuffle false"}));
}

// The tests' client: a read that timed out leaves none pending, so the next read fails or
// times out in turn instead of tripping Beast's one-read-at-a-time assertion.
TEST(WebSocketConnection, TheTestClientsTimedOutReadEndsCleanly) {
    ServerRig rig(with_websocket());
    WsClient client(rig.port);
    (void)client.drain();
    std::string text;
    for (int tries = 0; tries < 20 && text != "timeout"; ++tries)
        text = client.read(100ms);
    ASSERT_EQ(text, "timeout");
    const std::string next = client.read(100ms);
    EXPECT_TRUE(next == "timeout" || next.starts_with("error: ")) << next;
}

TEST(WebSocketConnection, StatusGoesToTheSenderAloneAndBadFramesGetErrors) {
    log::testing::Capture capture("kestu_remote=trace");
    ServerRig rig(with_websocket());
    EngineDouble engine(rig.engine);
    WsClient asker(rig.port);
    WsClient other(rig.port);
    ASSERT_TRUE(asker.read().starts_with(R"({"type":"Welcome")"));
    ASSERT_TRUE(other.read().starts_with(R"({"type":"Welcome")"));

    asker.send(R"({"type":"GetStatus"})");
    EXPECT_EQ(asker.read(),
              R"({"type":"Event","data":{"type":"PlaybackStateChanged","data":{"state":"Stopped"}}})");
    EXPECT_TRUE(other.drain().empty());

    // A binary frame and a pong frame get no answer; a ping frame gets its pong.
    asker.send_binary("\x01\x02");
    asker.stream().pong("unasked");
    std::string ponged;
    asker.stream().control_callback([&](websocket::frame_type kind, boost::beast::string_view p) {
        if (kind == websocket::frame_type::pong) {
            ponged = std::string(p);
        }
    });
    asker.stream().ping("payload-1");
    EXPECT_TRUE(asker.drain().empty());
    EXPECT_EQ(ponged, "payload-1");

    const std::pair<std::string_view, std::string_view> invalid[] = {
        {"not json", "expected ident at line 1 column 2"},
        {R"({"type":"Ping"} x)", "trailing characters at line 1 column 17"},
        {R"({"type":"Dance"})",
         "unknown variant `Dance`, expected one of `Ping`, `Subscribe`, `Unsubscribe`, "
         "`GetStatus`, `Play`, `Pause`, `Stop`, `Next`, `Previous`, `Toggle`, `Seek`, "
         "`SetVolume`, `ToggleShuffle`, `CycleRepeat` at line 1 column 15"},
    };
    for (const auto& [frame, fault] : invalid) {
        asker.send(frame);
        EXPECT_EQ(asker.read_json(),
                  nlohmann::json({{"type", "Error"},
                                  {"data", {{"message", fmt::format("Invalid message format: {}",
                                                                    fault)}}}}));
        EXPECT_TRUE(capture.contains(fmt::format("Invalid message from client: {}", fault)));
    }
    EXPECT_TRUE(asker.drain().empty());  // still open

    asker.close();
    EXPECT_TRUE(logged(capture, "WebSocket client disconnected"));
    std::vector<std::string> ends;
    for (const auto& r : capture.records()) {
        if (r.target == kWebSocketTarget && r.message.find("close") != std::string::npos) {
            ends.push_back(r.message);
        }
    }
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.front(), "WebSocket client requested close");
}

TEST(WebSocketConnection, EngineGoneAnswersErrorAndBroadcastsNothing) {
    ServerRig rig(with_websocket());
    rig.engine.commands.reset();  // the engine thread has ended
    WsClient client(rig.port);
    WsClient watcher(rig.port);
    ASSERT_TRUE(client.read().starts_with(R"({"type":"Welcome")"));
    ASSERT_TRUE(watcher.read().starts_with(R"({"type":"Welcome")"));
    client.send(R"({"type":"Play"})");
    EXPECT_EQ(client.read(), R"({"type":"Error","data":{"message":"Engine thread closed"}})");
    EXPECT_TRUE(client.drain().empty());
    EXPECT_TRUE(watcher.drain().empty());
}

TEST(WebSocketConnection, ALaggingClientLosesItsEventsButKeepsItsCommands) {
    base::Runtime runtime(1, 1);
    ServerRig rig(with_websocket(), std::nullopt, &runtime);
    WsClient client(rig.port);
    ASSERT_TRUE(client.read().starts_with(R"({"type":"Welcome")"));
    EXPECT_TRUE(client.drain().empty());

    // The server's only worker is held while more events than the channel keeps go by.
    std::promise<void> release;
    std::promise<void> held;
    runtime.spawn([&]() -> boost::asio::awaitable<void> {
        held.set_value();
        release.get_future().wait();
        co_return;
    });
    held.get_future().wait();
    for (std::uint64_t i = 0; i < kEventSlots + 44; ++i) {
        rig.state->broadcast_event(event::PositionUpdate{i, std::nullopt});
    }
    release.set_value();

    // The send already handed to the forwarder goes out; then it finds it fell behind.
    const auto before_pong = client.drain();
    ASSERT_EQ(before_pong.size(), 1U);
    EXPECT_NE(before_pong[0].find("\"position_ms\":0"), std::string::npos);
    rig.state->broadcast_event(event::QueueUpdated{});
    EXPECT_TRUE(client.drain().empty());
}

TEST(WebSocketConnection, RevokedTokenClosesTheConnection) {
    auto hash = hash_pin("1234");
    ASSERT_TRUE(hash);
    ServerRig rig(with_websocket(), *hash);
    rig.state->add_session("token-a");
    WsClient client(rig.port, "/ws?token=token-a");
    ASSERT_TRUE(client.read().starts_with(R"({"type":"Welcome")"));
    EXPECT_TRUE(client.drain().empty());
    rig.state->clear_sessions();  // a new PIN was saved
    rig.state->broadcast_event(event::QueueUpdated{});
    EXPECT_TRUE(client.read().starts_with("error"));
    EXPECT_EQ(client.reason().code, websocket::close_code::policy_error);
}

// Told that the server is going away, the client is closed at once ("going away"), not after
// the grace: an ending process can wait for that.
TEST(WebSocketConnection, ShutdownSendsTheEventThenClosesGoingAway) {
    log::testing::Capture capture("kestu_remote=info");
    ServerRig rig(with_websocket(60s));
    WsClient client(rig.port);
    ASSERT_TRUE(client.read().starts_with(R"({"type":"Welcome")"));
    EXPECT_TRUE(client.drain().empty());
    rig.stop();
    EXPECT_EQ(client.read(), R"({"data":{"type":"ServerShutdown"},"type":"Event"})");
    EXPECT_TRUE(client.read().starts_with("error"));
    EXPECT_EQ(client.reason().code, websocket::close_code::going_away);
    EXPECT_TRUE(logged(capture, "WebSocket client disconnected"));
    EXPECT_TRUE(rig.state->wait_for_websockets_closed(10s));
    auto result = rig.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

// A Ping padded with blanks to `size` bytes.
std::string padded_ping(std::size_t size) {
    std::string text = R"({"type":"Ping"})";
    text.resize(size, ' ');
    return text;
}

TEST(WebSocketConnection, FrameAndMessageLimitsCloseWith1009) {
    WebSocketOptions limits;
    limits.frame_limit = 16 * 1024;
    limits.message_limit = 64 * 1024;
    ServerOptions options;
    options.web.ws = websocket_route(limits);
    ServerRig rig(std::move(options));
    const std::size_t frame = limits.frame_limit;
    struct Case {
        const char* what;
        std::vector<std::size_t> frames;
        bool accepted;
    } cases[] = {
        {"one frame at the limit", {frame}, true},
        {"one frame over it", {frame + 1}, false},
        {"a message of four frames at the limit", {frame, frame, frame, frame}, true},
        {"a message over it", {frame, frame, frame, frame, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsClient client(rig.port);
        ASSERT_NE(client.read().find("Welcome"), std::string::npos);
        std::size_t total = 0;
        for (std::size_t size : c.frames)
            total += size;
        const std::string text = padded_ping(total);
        std::vector<std::string> frames;
        std::size_t at = 0;
        for (std::size_t size : c.frames) {
            frames.push_back(text.substr(at, size));
            at += size;
        }
        const std::string answer = client.send_frames_and_read(frames);
        if (c.accepted) {
            EXPECT_EQ(answer, R"({"type":"Pong"})");
        } else {
            EXPECT_TRUE(answer.starts_with("error")) << answer;
            EXPECT_EQ(client.reason().code, websocket::close_code::too_big);
        }
    }
}

TEST(WebSocketConnection, MessagesInProgressShareOneBudget) {
    WebSocketOptions limits;
    limits.frame_limit = 16 * 1024;
    limits.message_limit = 64 * 1024;
    limits.receive_budget = 100 * 1024;
    ServerOptions options;
    options.web.ws = websocket_route(limits);
    ServerRig rig(std::move(options));
    // Three messages of 40 KiB begun together: any two fit, the third does not.
    std::vector<std::unique_ptr<WsClient>> clients;
    const std::string piece(10 * 1024, ' ');
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<WsClient>(rig.port));
        ASSERT_NE(clients.back()->read().find("Welcome"), std::string::npos);
        auto& ws = clients.back()->stream();
        ws.auto_fragment(false);
        ws.text(true);
        ws.write_some(false, boost::asio::buffer(std::string(R"({"type":"Ping"})")));
        for (int k = 0; k < 4; ++k)
            ws.write_some(false, boost::asio::buffer(piece));
    }
    // The server has read enough of all three once it closes the one over the budget: wait
    // for that close before any message ends and gives its share back.
    std::vector<pollfd> sockets;
    for (auto& client : clients)
        sockets.push_back({boost::beast::get_lowest_layer(client->stream()).native_handle(), POLLIN, 0});
    ASSERT_GT(::poll(sockets.data(), sockets.size(), 10'000), 0) << "no message was refused";
    // Each ends its message; the one refused is closed, and its end is either refused by the
    // socket or never read.
    int refused = 0;
    int answered = 0;
    for (auto& client : clients) {
        boost::system::error_code error;
        client->stream().write_some(true, boost::asio::buffer(std::string(" ")), error);
        const std::string answer = client->read();
        if (answer == R"({"type":"Pong"})") {
            ++answered;
        } else {
            EXPECT_EQ(client->reason().code, websocket::close_code::too_big) << answer;
            ++refused;
        }
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(answered, 2);
}

// A client that speaks the WebSocket handshake and then reads frames as they come, answering
// nothing: neither the server's pings nor its close.
class SilentClient {
  public:
    explicit SilentClient(std::uint16_t port)
        : context_(ssl::context::tls_client), stream_(io_, context_) {
        context_.set_verify_mode(ssl::verify_none);
        stream_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        timeval limit{10, 0};  // no read waits for ever
        setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                   sizeof limit);
        stream_.handshake(ssl::stream_base::client);
        boost::asio::write(stream_, boost::asio::buffer(std::string_view(
                                        "GET /ws HTTP/1.1\r\nHost: localhost\r\n"
                                        "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                        "Sec-WebSocket-Version: 13\r\n\r\n")));
        boost::system::error_code error;
        const std::size_t head =
            boost::asio::read_until(stream_, boost::asio::dynamic_buffer(bytes_), "\r\n\r\n", error);
        status_line_ = bytes_.substr(0, std::min<std::size_t>(head, 12));
        bytes_.erase(0, head);
    }
    const std::string& status_line() const { return status_line_; }
    // The next frame's opcode and payload; opcode -1 once the stream has ended.
    std::pair<int, std::string> frame() {
        const auto take = [&](std::size_t n) -> std::optional<std::string> {
            boost::system::error_code error;
            if (bytes_.size() < n)
                boost::asio::read(stream_, boost::asio::dynamic_buffer(bytes_),
                                  boost::asio::transfer_at_least(n - bytes_.size()), error);
            if (bytes_.size() < n)
                return std::nullopt;
            std::string out = bytes_.substr(0, n);
            bytes_.erase(0, n);
            return out;
        };
        auto start = take(2);
        if (!start)
            return {-1, {}};
        std::size_t length = static_cast<unsigned char>((*start)[1]) & 0x7F;
        if (length >= 126) {
            auto extended = take(length == 126 ? 2 : 8);
            if (!extended)
                return {-1, {}};
            length = 0;
            for (const unsigned char byte : *extended)
                length = length << 8 | byte;
        }
        auto payload = take(length);
        if (!payload)
            return {-1, {}};
        return {static_cast<unsigned char>((*start)[0]) & 0x0F, std::move(*payload)};
    }

  private:
    boost::asio::io_context io_;
    ssl::context context_;
    ssl::stream<tcp::socket> stream_;
    std::string bytes_;  // read, not yet taken
    std::string status_line_;
};

ServerOptions with_short_limits(std::chrono::milliseconds websocket_idle) {
    ServerOptions options;
    options.timings.idle_limit = 200ms;
    options.timings.header_limit = 200ms;
    options.timings.body_limit = 200ms;
    options.timings.write_limit = 200ms;
    WebSocketOptions limits;
    limits.idle_limit = websocket_idle;
    options.web.ws = websocket_route(limits);
    return options;
}

// The connection's HTTP limits end at the switch: a client that answers the pings stays
// connected for many times every limit, idle as it is.
TEST(WebSocketLifetime, AClientThatAnswersPingsOutlivesEveryLimit) {
    ServerRig rig(with_short_limits(600ms));
    WsClient client(rig.port);
    ASSERT_TRUE(client.read().starts_with(R"({"type":"Welcome")"));
    EXPECT_EQ(client.read_after_quiet(3s, R"({"type":"Ping"})"), R"({"type":"Pong"})");
    EXPECT_EQ(client.read_after_quiet(1s, R"({"type":"Ping"})"), R"({"type":"Pong"})");
}

// A client that stops answering is pinged halfway through the silence and closed at its end,
// with a close frame ("going away") before the socket goes.
TEST(WebSocketLifetime, AClientThatStopsAnsweringIsClosedWithACloseFrame) {
    log::testing::Capture capture("kestu_remote=info");
    ServerRig rig(with_short_limits(600ms));
    SilentClient client(rig.port);
    ASSERT_EQ(client.status_line(), "HTTP/1.1 101");
    auto [kind, welcome] = client.frame();
    EXPECT_EQ(kind, 1);
    EXPECT_TRUE(welcome.starts_with(R"({"type":"Welcome")")) << welcome;
    EXPECT_EQ(client.frame().first, 9);  // ping
    auto [closing, reason] = client.frame();
    ASSERT_EQ(closing, 8);
    ASSERT_GE(reason.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(reason[0]) << 8 | static_cast<unsigned char>(reason[1]),
              1001);
    EXPECT_EQ(client.frame().first, -1);
    EXPECT_TRUE(rig.state->wait_for_websockets_closed(10s));
    EXPECT_TRUE(logged(capture, "WebSocket client stopped answering; closing"));
}

// WebSockets are counted at the connection cap but may not fill it: the one that would is
// refused with an answer, and requests are still served however many WebSockets are open.
TEST(WebSocketLifetime, AtTheConnectionCapWebSocketsLeaveRoomForRequests) {
    ServerOptions options = with_websocket();
    options.max_connections = 4;
    ServerRig rig(std::move(options));
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<WsClient>(rig.port));
        ASSERT_TRUE(open.back()->read().starts_with(R"({"type":"Welcome")")) << i;
    }
    {
        Client refused(rig.port);
        const auto answer = refused.get("/ws", upgrade_headers());
        EXPECT_EQ(answer.status, 503u);
        EXPECT_EQ(answer.header("Retry-After"), "5");
        EXPECT_TRUE(refused.closed_by_server());
    }
    Client client(rig.port);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.get("/api/player").status, 200u) << i;
    for (auto& ws : open)
        EXPECT_TRUE(ws->drain().empty());
}

}  // namespace
}  // namespace kestu::remote
