#pragma once

// The remote-server commands: its status, its stored configuration (port, switch, PIN kept only
// as its bcrypt hash), saving that configuration (which starts, stops or re-keys the server), and
// the addresses phones reach it under.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/dispatcher.hpp"
#include "remote/transport/tls.hpp"

namespace kestu::app::commands {

// The configuration as the desktop front end reads and saves it. `pin` is the bcrypt hash (or, in
// a save, a new PIN); none or empty: no PIN.
struct RemoteConfig {
    bool enabled = true;
    std::uint16_t port = 0;
    std::optional<std::string> pin;

    bool operator==(const RemoteConfig&) const = default;
};

// {"enabled":..,"port":..,"pin":..} in that order.
json::OrderedJson serialize_remote_config(const RemoteConfig& config);

// The `config` argument: an object with its members by name (others ignored), or an array of
// exactly its three values.
std::expected<RemoteConfig, json::Error> read_json(json::Value value, json::Tag<RemoteConfig>);

// What the commands use of the outside world; tests replace each part.
struct RemoteCommandOptions {
    // The application data folder (its library.db is the server's database); none when it
    // cannot be found.
    std::function<std::optional<std::filesystem::path>()> data_folder;
    // The computer's host name and adapter addresses, in the system's order.
    std::function<remote::HostInfo()> host;
    // Starts a supervisor for the server on `db_path`.
    std::function<void(std::shared_ptr<AppState> state, std::filesystem::path db_path,
                       std::uint16_t port, std::optional<std::string> pin_hash)>
        start;

    static RemoteCommandOptions defaults();
};

// The stored configuration with each setting's default where it is missing or unreadable. A
// plain PIN stored before is replaced by its hash.
RemoteConfig load_remote_config(AppState& state);

void register_remote_commands(Registry& registry, RemoteCommandOptions options);

}  // namespace kestu::app::commands
