#pragma once

// The supervisor of the remote server: opens the server's own database, builds its state,
// runs it, counts a run still serving after a second as started, and retries a run that fails
// within that second, up to three attempts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/handle.hpp"
#include "library/database/database.hpp"
#include "library/search/search_index.hpp"
#include "remote/transport/server.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

struct SupervisorTimings {
    std::chrono::steady_clock::duration started_after = std::chrono::seconds(1);
    std::chrono::steady_clock::duration retry_wait = std::chrono::seconds(2);
    std::uint32_t attempts = 3;
};

// What the supervisor needs from the application.
struct SupervisorHooks {
    std::function<library::DbResult<library::Database>()> open_database;
    std::function<void(std::shared_ptr<RemoteState>)> attach;
    std::function<void(bool running, std::optional<std::string> error)> set_status;
};

struct SupervisorRequest {
    std::uint16_t port = kDefaultPort;
    std::optional<std::string> pin_hash;
    std::string bind_address;  // empty: "0.0.0.0"
    engine::EngineHandle engine;
    std::shared_ptr<library::SearchIndex> search_index;
    ServerOptions server;
    SupervisorTimings timings;
    std::string log_target;
    base::Runtime* runtime = nullptr;  // null: the shared runtime
};

// Ends at its next wait once `abort` is set, dropping the run it awaits (the listener closes).
boost::asio::awaitable<void> restart_remote_server_task(SupervisorRequest request,
                                                        SupervisorHooks hooks,
                                                        std::shared_ptr<base::Notify> abort);

}  // namespace kestu::remote
