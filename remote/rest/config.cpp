// GET and PUT "/api/system/config": the running server's configuration. A change lasts for this
// run only; a new PIN (or its removal) counts from the next request on.
#include "base/expected.hpp"
#include "remote/auth.hpp"
#include "remote/rest/api.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace asio = boost::asio;

namespace {

// The hash never leaves the server: `pin` is always null.
json::OrderedJson config_json(const ServerConfig& config) {
    json::OrderedJson answer = json::OrderedJson::object();
    answer["port"] = config.port;
    answer["bind_address"] = config.bind_address;
    answer["pin"] = nullptr;
    answer["mdns_enabled"] = config.mdns_enabled;
    answer["instance_name"] = config.instance_name;
    return answer;
}

struct UpdateConfigRequest {
    std::optional<std::uint16_t> port;
    std::optional<std::string> pin;
    std::optional<bool> mdns_enabled;
    std::optional<std::string> instance_name;
};

std::expected<UpdateConfigRequest, Rejected> read_update(const Request& request) {
    auto record = BodyRecord::read(request, "UpdateConfigRequest",
                                   {"port", "pin", "mdns_enabled", "instance_name"});
    KESTU_TRY(record);
    UpdateConfigRequest update;
    auto port = record->optional<std::uint16_t>(0);
    KESTU_TRY(port);
    auto pin = record->optional<std::string>(1);
    KESTU_TRY(pin);
    auto mdns = record->optional<bool>(2);
    KESTU_TRY(mdns);
    auto name = record->optional<std::string>(3);
    KESTU_TRY(name);
    return UpdateConfigRequest{*port, std::move(*pin), *mdns, std::move(*name)};
}

// The PIN is who may reach the server from the network, so it changes only for a caller who
// shows the current one in the PIN header (a session token alone is not enough). While none is
// set there is nothing to show: the first PIN is set in Kestu itself, never by whatever local
// program reaches the open loopback server.
asio::awaitable<std::optional<Response>> refuse_pin_change(RemoteState& state,
                                                           const Request& request,
                                                           const std::string& new_pin) {
    const std::optional<std::string> current = state.pin_hash();
    if (!current) {
        if (new_pin.empty())
            co_return std::nullopt;  // nothing to remove
        co_return api_error(http::status::forbidden,
                            "Set the first PIN in Kestu's remote settings; it cannot be set "
                            "through the remote API");
    }
    if (auto shown = request.header("X-Kestu-Pin")) {
        auto match = co_await check_pin(state, request.peer, std::string(*shown), *current);
        if (!match)
            co_return too_many_attempts(match.error());
        if (*match)
            co_return std::nullopt;
    }
    co_return api_error(http::status::forbidden,
                        "Changing the PIN needs the current PIN in the X-Kestu-Pin header");
}

asio::awaitable<Response> get_system_config(std::shared_ptr<RemoteState> state, Request&) {
    co_return api_ok(config_json(state->config()));
}

asio::awaitable<Response> put_system_config(std::shared_ptr<RemoteState> state, Request& request) {
    auto update = read_update(request);
    if (!update)
        co_return std::move(update.error());
    if (update->pin) {
        if (auto refused = co_await refuse_pin_change(*state, request, *update->pin))
            co_return std::move(*refused);
    }
    // The hash is made before the lock is taken: the guard reads the PIN on every request.
    std::optional<std::string> hash;
    if (update->pin && !update->pin->empty()) {
        if (update->pin->find('\0') != std::string::npos)
            co_return api_error(http::status::bad_request, "The PIN must not hold a NUL character");
        auto made = co_await hash_pin_async(*update->pin);
        if (!made)
            co_return api_error(http::status::internal_server_error, made.error());
        hash = std::move(*made);
    }
    const UpdateConfigRequest& change = *update;
    const ServerConfig config = state->update_config([&](ServerConfig& config) {
        if (change.port)
            config.port = *change.port;
        if (change.pin)
            config.pin = hash;
        if (change.mdns_enabled)
            config.mdns_enabled = *change.mdns_enabled;
        if (change.instance_name)
            config.instance_name = *change.instance_name;
    });
    co_return api_ok(config_json(config));
}

}  // namespace

void add_config_routes(Router& router) {
    router.add(http::verb::get, "/api/system/config", get_system_config);
    router.add(http::verb::put, "/api/system/config", put_system_config, true);
}

}  // namespace kestu::remote
