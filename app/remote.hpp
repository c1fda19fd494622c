#pragma once

// The desktop side of the remote server: its start at launch and on request, its status in the
// application state, its stop, and the PIN hash the settings keep.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "base/runtime.hpp"
#include "remote/supervisor.hpp"

namespace kestu::app {

// A stored PIN as the server must get it: none for a missing or empty text, a bcrypt hash as it
// stands, a plain PIN hashed (cost 10) and written back over itself. An error when it cannot be
// hashed.
std::expected<std::optional<std::string>, std::string> prepare_remote_pin_hash(
    library::Database& db, const std::optional<std::string>& stored);

// What the product's server serves beside its REST routes: the embedded web client, its
// WebSocket and the mDNS advertisement.
remote::ServerOptions product_remote_server_options();

// KESTU_REMOTE_BIND_ADDRESS when set (tests keep the server on loopback), else "0.0.0.0".
std::string remote_bind_address();

void attach_remote_state(AppState& state, std::shared_ptr<remote::RemoteState> remote_state);
void set_remote_status(AppState& state, bool running, std::optional<std::string> error);
std::pair<bool, std::optional<std::string>> get_remote_status(AppState& state);
// True while a start is being tried and has recorded no outcome yet.
bool remote_starting(AppState& state);

// Raises the attached state's shutdown signal, ends the supervisor, records (false, none) and
// drops the attached state. Does not wait.
void stop_remote_server(AppState& state);

// How long an orderly end of the process waits for the remote clients to be told.
inline constexpr std::chrono::seconds kRemoteExitGrace{2};

// The remote server's part of an orderly end of the process (a signal, Quit, the last window
// closed): stops the server and waits, at most `limit`, until every WebSocket client has been
// sent ServerShutdown and its connection has closed, so that no client retries blindly.
void stop_remote_server_at_exit(AppState& state,
                                std::chrono::steady_clock::duration limit = kRemoteExitGrace);

struct RemoteStartOptions {
    remote::ServerOptions server;
    remote::SupervisorTimings timings;
    std::string log_target;
};

// Starts a supervisor for `port` on the database at `db_path`. One supervisor at a time: one
// still running is stopped first, so a server the user disabled or moved never comes up late.
void start_remote_server(std::shared_ptr<AppState> state, base::Runtime& runtime,
                         std::filesystem::path db_path, std::uint16_t port,
                         std::optional<std::string> pin_hash, RemoteStartOptions options);

// The folders among a remote scan request's paths that the desktop scans: existing folders at or
// below a library root folder (links and ".." resolved), each once, in request order.
std::vector<std::string> remote_scan_folders(AppState& state, const std::vector<std::string>& paths);

// Scans those folders one after the other in the background, as the scan command does.
remote::RemoteState::ScanStarter remote_scan_starter(std::weak_ptr<AppState> weak,
                                                     base::Runtime& runtime);

// Pushes the application's caches into the attached state, if any.
void push_remote_caches(AppState& state);

}  // namespace kestu::app
