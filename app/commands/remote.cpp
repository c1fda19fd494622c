#include "app/commands/remote.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "app/json_record.hpp"
#include "app/remote.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "remote/auth.hpp"
#include "remote/state.hpp"

namespace kestu::app::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnabledKey = "remote_enabled";
constexpr std::string_view kPortKey = "remote_port";
constexpr std::string_view kPinKey = "remote_pin";

json::OrderedJson optional_text(const std::optional<std::string>& text) {
    if (!text)
        return nullptr;
    return *text;
}

// A read error counts as a missing key.
std::optional<std::string> stored_setting(library::Database& db, std::string_view key) {
    return db.get_setting(key).value_or(std::nullopt);
}

std::uint16_t stored_port(library::Database& db) {
    const auto text = stored_setting(db, kPortKey);
    return text ? parse_port(*text).value_or(remote::kDefaultPort) : remote::kDefaultPort;
}

// An address phones can use: IPv4, not loopback, not link-local.
bool usable_address(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
    return bytes[0] != 127 && !(bytes[0] == 169 && bytes[1] == 254);
}

Result remote_get_status(AppState& state, const Args&) {
    auto [running, error] = get_remote_status(state);
    json::OrderedJson answer = json::OrderedJson::object();
    answer["running"] = running;
    answer["error"] = optional_text(error);
    answer["starting"] = remote_starting(state);
    return answer;
}

Result remote_get_access_info(AppState& state, const Args&, const RemoteCommandOptions& options) {
    auto db = state.db.lock();
    const std::uint16_t port = stored_port(*db);
    const remote::HostInfo host = options.host();
    const std::string host_name = host.host_name.value_or("unknown");
    json::OrderedJson addresses = json::OrderedJson::array();
    json::OrderedJson urls = json::OrderedJson::array();
    for (const std::string& address : host.addresses) {
        if (!usable_address(address))
            continue;
        addresses.push_back(address);
        urls.push_back(fmt::format("https://{}:{}", address, port));
    }
    json::OrderedJson answer = json::OrderedJson::object();
    const json::OrderedJson first = urls.empty() ? json::OrderedJson(nullptr) : urls.front();
    answer["hostname"] = host_name;
    answer["addresses"] = std::move(addresses);
    answer["urls"] = std::move(urls);
    answer["https_url"] = first;
    answer["mdns_name"] = fmt::format("https://{}.local:{}", host_name, port);
    return answer;
}

// The running server gets the new PIN at once; every signed-in client signs in again.
void install_pin(AppState& state, const std::optional<std::string>& hash) {
    auto attached = state.remote_state.lock();
    if (!*attached)
        return;
    (*attached)->set_pin_hash(hash);
    (*attached)->clear_sessions();
}

// Writes the three settings, then starts, moves (a new port), stops or re-keys the server.
Result apply_remote_config(const std::shared_ptr<AppState>& state, const RemoteConfig& config,
                           const std::optional<std::string>& hash,
                           const RemoteCommandOptions& options) {
    {
        auto db = state->db.lock();
        const std::pair<std::string_view, std::string> writes[] = {
            {kEnabledKey, config.enabled ? "true" : "false"},
            {kPortKey, std::to_string(config.port)},
            {kPinKey, hash.value_or("")}};
        for (const auto& [key, value] : writes)
            if (auto written = db->set_setting(key, value); !written)
                return command_failed(written.error().text());
    }

    // A process that serves no remote server (a one-shot tool) only stores the configuration;
    // the next launch of Kestu acts on it.
    if (!state->serves_remote)
        return serialize_remote_config(RemoteConfig{config.enabled, config.port, hash});

    const bool running = get_remote_status(*state).first;
    // A running server listens on the port it was started on: a new port needs a new server.
    std::optional<std::uint16_t> serving_port;
    if (const std::optional<RemoteTask> task = *state->remote_task.lock())
        serving_port = task->port;
    const bool moved = running && serving_port && *serving_port != config.port;
    if (config.enabled && (!running || moved)) {
        const std::optional<fs::path> folder = options.data_folder();
        if (!folder)
            return command_failed("Failed to get app data dir: unknown path");
        if (moved)
            stop_remote_server(*state);
        KLOG_INFO(kLogTarget, "Starting remote control server on port {}", config.port);
        // A supervisor still trying to start is ended first (start_remote_server does that).
        options.start(state, *folder / "library.db", config.port, hash);
    } else if (!config.enabled) {
        // Also a start still being tried: a server the user turned off must not come up later.
        const bool pending = state->remote_task.lock()->has_value() ||
                             *state->remote_state.lock() != nullptr;
        if (running || pending)
            stop_remote_server(*state);
    } else {
        install_pin(*state, hash);
    }
    return serialize_remote_config(RemoteConfig{config.enabled, config.port, hash});
}

base::asio::awaitable<Result> remote_set_config(std::shared_ptr<AppState> state, Args args,
                                                std::shared_ptr<const RemoteCommandOptions> options) {
    auto config = args.required<RemoteConfig>("config");
    if (!config)
        co_return std::unexpected(config.error());
    // Port 0 would bind whatever port the system picks, which no phone could be told.
    if (config->port == 0)
        co_return command_failed("Port 0 cannot be used: choose a port from 1 to 65535");

    // A `config` object without a `pin` member keeps the stored PIN, so an Apply that only
    // changes the port never drops it; null or "" removes it. The PIN sent back as answered (the
    // stored hash) is kept too; anything else is a new PIN.
    const json::Json& payload = args.payload();
    const bool keep_pin = payload.is_object() && payload.contains("config") &&
                          payload["config"].is_object() && !payload["config"].contains("pin");
    std::optional<std::string> stored;
    {
        auto db = state->db.lock();
        stored = stored_setting(*db, kPinKey);
    }
    const std::optional<std::string> pin = keep_pin ? stored : config->pin;
    std::optional<std::string> hash;
    if (pin && !pin->empty()) {
        if (stored == pin && remote::is_bcrypt_hash(*stored)) {
            hash = std::move(stored);
        } else {
            auto hashing = [text = *pin] { return remote::hash_pin(text); };
            auto made = co_await base::Runtime::shared().run_blocking(std::move(hashing));
            if (!made)
                co_return command_failed(made.error());
            hash = std::move(*made);
        }
    }
    co_return apply_remote_config(state, *config, hash, *options);
}

}  // namespace

json::OrderedJson serialize_remote_config(const RemoteConfig& config) {
    json::OrderedJson answer = json::OrderedJson::object();
    answer["enabled"] = config.enabled;
    answer["port"] = config.port;
    answer["pin"] = optional_text(config.pin);
    return answer;
}

std::expected<RemoteConfig, json::Error> read_json(json::Value value, json::Tag<RemoteConfig>) {
    return read_record<RemoteConfig>(value, "RemoteConfig", RequiredMember<bool>{"enabled"},
                                     RequiredMember<std::uint16_t>{"port"},
                                     OptionalMember<std::string>{"pin"});
}

RemoteCommandOptions RemoteCommandOptions::defaults() {
    RemoteCommandOptions options;
    options.data_folder = app_data_folder;
    options.host = remote::system_host_info;
    options.start = [](std::shared_ptr<AppState> state, fs::path db_path, std::uint16_t port,
                       std::optional<std::string> pin_hash) {
        start_remote_server(std::move(state), base::Runtime::shared(), std::move(db_path), port,
                            std::move(pin_hash),
                            RemoteStartOptions{product_remote_server_options(), {},
                                               std::string(kLogTarget)});
    };
    return options;
}

RemoteConfig load_remote_config(AppState& state) {
    auto db = state.db.lock();
    RemoteConfig config;
    const auto enabled = stored_setting(*db, kEnabledKey);
    config.enabled = !enabled || *enabled == "true";
    config.port = stored_port(*db);
    // A PIN that cannot be hashed now is answered as none and stays stored as it was.
    auto pin = prepare_remote_pin_hash(*db, stored_setting(*db, kPinKey));
    if (pin)
        config.pin = std::move(*pin);
    return config;
}

void register_remote_commands(Registry& registry, RemoteCommandOptions options) {
    auto shared = std::make_shared<const RemoteCommandOptions>(std::move(options));
    registry.at_once("remote_get_status", remote_get_status);
    registry.at_once("remote_get_config", [](AppState& state, const Args&) -> Result {
        return serialize_remote_config(load_remote_config(state));
    });
    registry.task("remote_set_config", [shared](std::shared_ptr<AppState> state, Args args) {
        return remote_set_config(std::move(state), std::move(args), shared);
    });
    registry.at_once("remote_get_access_info", [shared](AppState& state, const Args& args) {
        return remote_get_access_info(state, args, *shared);
    });
}

void register_remote_commands(Registry& registry) {
    register_remote_commands(registry, RemoteCommandOptions::defaults());
}

}  // namespace kestu::app::commands
