#include "app/remote.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "remote/auth.hpp"
#include "remote/mdns.hpp"
#include "remote/webui.hpp"
#include "remote/websocket.hpp"

namespace kestu::app {

std::expected<std::optional<std::string>, std::string> prepare_remote_pin_hash(
    library::Database& db, const std::optional<std::string>& stored) {
    if (!stored || stored->empty())
        return std::optional<std::string>{};
    if (remote::is_bcrypt_hash(*stored))
        return std::optional<std::string>(*stored);
    auto hash = remote::hash_pin(*stored);
    if (!hash)
        return std::unexpected(hash.error());
    // A failed write does not stop the start: the hash serves this launch all the same.
    (void)db.set_setting("remote_pin", *hash);
    return std::optional<std::string>(std::move(*hash));
}

remote::ServerOptions product_remote_server_options() {
    remote::ServerOptions options;
    options.web = remote::web_client_routes(remote::websocket_route());
    options.register_mdns = remote::mdns_registrar();
    return options;
}

std::string remote_bind_address() {
    if (const char* bind = std::getenv("KESTU_REMOTE_BIND_ADDRESS"); bind && *bind)
        return bind;
    return "0.0.0.0";
}

void attach_remote_state(AppState& state, std::shared_ptr<remote::RemoteState> remote_state) {
    bool volume_in_exclusive = false;
    {
        auto config = state.audio_config->lock();
        volume_in_exclusive = config->volume_in_exclusive;
    }
    remote_state->set_volume_in_exclusive(volume_in_exclusive);
    state.remote_state.replace(std::move(remote_state));
}

void set_remote_status(AppState& state, bool running, std::optional<std::string> error) {
    state.remote_running.replace(running);
    state.remote_error.replace(std::move(error));
}

std::pair<bool, std::optional<std::string>> get_remote_status(AppState& state) {
    bool running = *state.remote_running.lock();
    std::optional<std::string> error = *state.remote_error.lock();
    return {running, std::move(error)};
}

void stop_remote_server(AppState& state) {
    {
        auto attached = state.remote_state.lock();
        if (*attached)
            (*attached)->shutdown_tx.send(true);
    }
    std::optional<RemoteTask> task;
    {
        auto slot = state.remote_task.lock();
        task.swap(*slot);
    }
    if (task && task->abort)
        task->abort->set();
    set_remote_status(state, false, std::nullopt);
    state.remote_state.replace(nullptr);
}

void push_remote_caches(AppState& state) {
    std::shared_ptr<remote::RemoteState> remote_state = *state.remote_state.lock();
    if (!remote_state)
        return;
    if (auto tree = *state.folder_tree_cache.lock())
        remote_state->set_folder_cache(std::move(*tree));
    if (auto albums = *state.album_cache.lock())
        remote_state->set_album_cache(std::move(*albums));
    if (auto artists = *state.artist_cache.lock())
        remote_state->set_artist_cache(std::move(*artists));
}

void start_remote_server(std::shared_ptr<AppState> state, base::Runtime& runtime,
                         std::filesystem::path db_path, std::uint16_t port,
                         std::optional<std::string> pin_hash, RemoteStartOptions options) {
    // One supervisor at a time (a second start ends the first).
    std::optional<RemoteTask> previous;
    {
        auto slot = state->remote_task.lock();
        previous.swap(*slot);
    }
    if (previous && previous->abort) {
        previous->abort->set();
        auto attached = state->remote_state.lock();
        if (*attached)
            (*attached)->shutdown_tx.send(true);
    }

    remote::SupervisorRequest request{.port = port,
                                      .pin_hash = std::move(pin_hash),
                                      .bind_address = remote_bind_address(),
                                      .engine = state->engine,
                                      .search_index = state->search_index,
                                      .server = std::move(options.server),
                                      .timings = options.timings,
                                      .log_target = options.log_target,
                                      .runtime = &runtime};
    std::weak_ptr<AppState> weak = state;
    remote::SupervisorHooks hooks;
    hooks.open_database = [db_path] { return library::Database::open(db_path); };
    hooks.attach = [weak](std::shared_ptr<remote::RemoteState> remote_state) {
        if (auto app = weak.lock())
            attach_remote_state(*app, std::move(remote_state));
    };
    hooks.set_status = [weak](bool running, std::optional<std::string> error) {
        if (auto app = weak.lock())
            set_remote_status(*app, running, std::move(error));
    };
    auto abort = std::make_shared<remote::Notify>();
    state->remote_task.replace(RemoteTask{abort});
    auto task = remote::restart_remote_server_task(std::move(request), std::move(hooks), abort);
    runtime.spawn(std::move(task));
}

}  // namespace kestu::app
