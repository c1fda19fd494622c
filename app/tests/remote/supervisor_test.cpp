// The remote server's status and state in the application while its supervisor runs, on short
// injected timings: an earlier error shown until a new start passes or fails, the state of a
// failed start kept until a stop, a stop during the first second, and a second start ending the
// first.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/remote.hpp"
#include "app/state.hpp"
#include "loopback_port.hpp"
#include "state_without_engine.hpp"
#include "base/log_testing.hpp"
#include "remote/state.hpp"
#include "remote/tests/harness.hpp"
#include "remote/tests/ws_client.hpp"
#include "remote/websocket/websocket.hpp"

namespace kestu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using Status = std::pair<bool, std::optional<std::string>>;

using app::testing::free_port;
using app::testing::port_is_free;
using remote::testing::eventually;
using base::testing::TempFolder;

class RemoteSupervisorTest : public ::testing::Test {
  protected:
    RemoteSupervisorTest() {
        ::setenv("KESTU_REMOTE_BIND_ADDRESS", "127.0.0.1", 1);
        state_ = app::testing::app_state_without_engine(dir_.path() / "library.db");
    }
    ~RemoteSupervisorTest() override { stop_remote_server(*state_); }

    // Starts a supervisor; `listening` is counted up once its listener is bound.
    void start(std::uint16_t port, std::chrono::milliseconds started_after,
               std::atomic<int>* listening = nullptr, bool websocket = false) {
        RemoteStartOptions options;
        if (websocket)
            options.server.web.ws = remote::websocket_route({60s});
        options.server.tls.folder = dir_.path() / "tls";
        if (listening)
            options.server.on_listening = [listening](const tcp::endpoint&) { ++*listening; };
        options.timings.started_after = started_after;
        options.timings.retry_wait = 10ms;
        options.log_target = "kestu_app_lib";
        start_remote_server(state_, runtime_, dir_.path() / "library.db", port, std::nullopt,
                            std::move(options));
    }
    // start(), then waits until its listener is bound.
    bool start_listening(std::uint16_t port, std::chrono::milliseconds started_after,
                         bool websocket = false) {
        const int before = listened_;
        start(port, started_after, &listened_, websocket);
        return eventually([&] { return listened_ == before + 1; });
    }
    Status status() { return get_remote_status(*state_); }
    std::shared_ptr<remote::RemoteState> attached() { return *state_->remote_state.lock(); }

    TempFolder dir_;
    std::atomic<int> listened_{0};
    base::Runtime runtime_{2, 2};
    std::shared_ptr<AppState> state_;
};

TEST_F(RemoteSupervisorTest, AnEarlierErrorStaysUntilTheNewStartPasses) {
    set_remote_status(*state_, false, "earlier failure");
    // Serving but not yet counted as started: the old status stands.
    ASSERT_TRUE(start_listening(free_port(), 30s));
    EXPECT_EQ(status(), Status(false, "earlier failure"));
    // ...and is marked as an earlier start's while this one is tried.
    EXPECT_TRUE(remote_starting(*state_));

    start(free_port(), 20ms);
    ASSERT_TRUE(eventually([&] { return status().first; }));
    EXPECT_EQ(status(), Status(true, std::nullopt));
    EXPECT_FALSE(remote_starting(*state_));
}

TEST_F(RemoteSupervisorTest, AFailedStartReplacesTheErrorAndKeepsItsStateUntilAStop) {
    set_remote_status(*state_, false, "earlier failure");
    boost::asio::io_context io;
    tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    log::testing::Capture capture("kestu_app_lib=error");
    start(taken.local_endpoint().port(), 30s);
    ASSERT_TRUE(eventually([&] { return status() != Status(false, "earlier failure"); }));
    // The error names the port and what to do about it.
    const std::string busy = fmt::format("Port {} is already in use: choose another port",
                                         taken.local_endpoint().port());
    EXPECT_EQ(status(), Status(false, busy));
    EXPECT_FALSE(remote_starting(*state_));
    EXPECT_TRUE(capture.contains("Remote server failed after 3 attempts: " + busy));
    auto last = attached();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->config().port, taken.local_endpoint().port());

    stop_remote_server(*state_);
    EXPECT_EQ(attached(), nullptr);
    EXPECT_EQ(status(), Status(false, std::nullopt));
}

TEST_F(RemoteSupervisorTest, AStopDuringTheFirstSecondEndsTheStartQuietly) {
    log::testing::Capture capture("kestu_app_lib=info");
    const std::uint16_t port = free_port();
    ASSERT_TRUE(start_listening(port, 30s));
    auto serving = attached();
    stop_remote_server(*state_);
    EXPECT_EQ(status(), Status(false, std::nullopt));
    EXPECT_EQ(attached(), nullptr);
    EXPECT_TRUE(serving->shutdown_rx.borrow());
    EXPECT_TRUE(eventually([&] { return port_is_free(port); }));
    EXPECT_FALSE(capture.contains("Remote server started successfully"));
    EXPECT_EQ(status(), Status(false, std::nullopt));
}

TEST_F(RemoteSupervisorTest, ASecondStartEndsTheFirst) {
    log::testing::Capture capture("kestu_app_lib=info");
    const std::uint16_t first = free_port();
    ASSERT_TRUE(start_listening(first, 30s));
    auto first_state = attached();

    const std::uint16_t second = free_port();
    start(second, 20ms);
    ASSERT_TRUE(eventually([&] { return status().first; }));
    EXPECT_TRUE(first_state->shutdown_rx.borrow());
    EXPECT_TRUE(eventually([&] { return port_is_free(first); }));
    EXPECT_EQ(attached()->config().port, second);
    std::size_t started = 0;
    for (const auto& record : capture.records())
        started += record.message.starts_with("Remote server started successfully");
    EXPECT_EQ(started, 1u);
    EXPECT_TRUE(capture.contains(
        fmt::format("Remote server started successfully on port {}", second)));

    // A clean stop after the first second: the stop's status.
    stop_remote_server(*state_);
    EXPECT_EQ(status(), Status(false, std::nullopt));
    EXPECT_TRUE(eventually([&] { return port_is_free(second); }));
}

// Quit, a signal or the last window: every WebSocket client hears ServerShutdown and is closed
// before the process ends, and the end waits for that (here: for as long as the client takes).
TEST_F(RemoteSupervisorTest, AnOrderlyEndTellsTheWebSocketClientsFirst) {
    log::testing::Capture capture("kestu_app_lib=warn");
    const std::uint16_t port = free_port();
    ASSERT_TRUE(start_listening(port, 20ms, true));
    ASSERT_TRUE(eventually([&] { return status().first; }));
    remote::testing::WsClient client(port);
    ASSERT_TRUE(client.read().starts_with(R"({"type":"Welcome")"));

    auto ending = std::async(std::launch::async, [this] { stop_remote_server_at_exit(*state_, 60s); });
    EXPECT_EQ(client.read(), R"({"data":{"type":"ServerShutdown"},"type":"Event"})");
    EXPECT_TRUE(client.read().starts_with("error"));
    EXPECT_EQ(client.reason().code, boost::beast::websocket::close_code::going_away);
    ASSERT_EQ(ending.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(capture.contains("Remote clients still connected at exit"));
    EXPECT_EQ(status(), Status(false, std::nullopt));
    EXPECT_TRUE(eventually([&] { return port_is_free(port); }));

    // With no client connected, or no server at all, nothing is waited for.
    stop_remote_server_at_exit(*state_, 60s);
}

}  // namespace
}  // namespace kestu::app
