#pragma once

// The remote server as the remote benchmarks run it: on the shared runtime, on loopback at a
// port the kernel picks, with its certificate made in a temporary folder of its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include "base/runtime.hpp"
#include "remote/state.hpp"
#include "remote/transport/server.hpp"
#include "setup_helpers.hpp"

namespace kestu::bench {

// Loopback only, port 0, no mDNS; no PIN unless the caller sets one.
inline remote::ServerConfig loopback_server_config() {
    remote::ServerConfig config;
    config.bind_address = "127.0.0.1";
    config.port = 0;
    config.mdns_enabled = false;
    return config;
}

// Serves `state` from construction, once it listens, until destruction (which stops it and
// removes the certificate's folder).
struct LoopbackServer {
    explicit LoopbackServer(std::shared_ptr<remote::RemoteState> served)
        : tls(new_temp_folder("kestu-bench-tls")), state(std::move(served)) {
        remote::ServerOptions options;
        options.tls.folder = tls;
        auto listening = std::make_shared<std::promise<std::uint16_t>>();
        options.on_listening = [listening](const boost::asio::ip::tcp::endpoint& endpoint) {
            listening->set_value(endpoint.port());
        };
        auto done = std::make_shared<std::promise<void>>();
        finished = done->get_future();
        auto run = [state = state, options = std::move(options),
                    done]() -> boost::asio::awaitable<void> {
            (void)co_await remote::run_remote_server(state, options);
            done->set_value();
        };
        base::Runtime::shared().spawn(std::move(run));
        port = listening->get_future().get();
    }
    ~LoopbackServer() {
        state->shutdown_tx.send(true);
        finished.wait_for(std::chrono::seconds(10));
        std::filesystem::remove_all(tls);
    }

    std::filesystem::path tls;
    std::shared_ptr<remote::RemoteState> state;
    std::future<void> finished;
    std::uint16_t port = 0;
};

}  // namespace kestu::bench
