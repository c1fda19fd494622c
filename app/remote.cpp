/*
 * Ties the remote server to the application state: it prepares the PIN hash, starts and stops the
 * supervisor task and hands library caches and scan requests across. The start fills the task slot
 * in AppState and spawns a supervisor, which reports back through hooks that publish its
 * RemoteState and its status there. Stopping goes the other way, signalling whatever the slots
 * hold and then emptying them. Each slot has its own lock, held briefly, and the hooks may find
 * the application already gone.
 */
#include "app/remote.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "app/commands/scan.hpp"
#include "app/page_cache.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "remote/auth.hpp"
#include "remote/mdns.hpp"
#include "remote/webui.hpp"
#include "remote/websocket/websocket.hpp"

namespace kestu::app {

// Gives no hash for a missing or empty setting, which is a success and not an error; the error
// side carries a failed hashing alone. A value that is already a bcrypt hash passes unchanged, so
// a later launch does not hash the hash. Plain text is hashed and written back under the same key;
// if that write fails, the next launch finds the plain text and hashes it again.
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
    // A variable set to an empty string counts as unset.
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
    // Set before the state is published, so that code taking it from the slot finds the flag in
    // place.
    remote_state->set_volume_in_exclusive(volume_in_exclusive);
    state.remote_state.replace(std::move(remote_state));
}

void set_remote_status(AppState& state, bool running, std::optional<std::string> error) {
    state.remote_running.replace(running);
    state.remote_error.replace(std::move(error));
    // Cleared last: a caller that sees the start as over then finds its outcome already stored.
    state.remote_starting.replace(false);
}

std::pair<bool, std::optional<std::string>> get_remote_status(AppState& state) {
    bool running = *state.remote_running.lock();
    std::optional<std::string> error = *state.remote_error.lock();
    return {running, std::move(error)};
}

bool remote_starting(AppState& state) { return *state.remote_starting.lock(); }

void stop_remote_server(AppState& state) {
    {
        auto attached = state.remote_state.lock();
        // The slot is empty until the attach hook has run, so a stop during the start has the
        // abort below to rely on.
        if (*attached)
            (*attached)->shutdown_tx.send(true);
    }
    std::optional<RemoteTask> task;
    {
        auto slot = state.remote_task.lock();
        // Swapping empties the slot, so a second stop finds no task to abort, and the signal is
        // sent after the slot's lock is released.
        task.swap(*slot);
    }
    if (task && task->abort)
        task->abort->set();
    set_remote_status(state, false, std::nullopt);
    state.remote_state.replace(nullptr);
}

void stop_remote_server_at_exit(AppState& state, std::chrono::steady_clock::duration limit) {
    // Copied before the stop, which empties the slot; the copy keeps the RemoteState alive for the
    // wait below.
    const std::shared_ptr<remote::RemoteState> attached = *state.remote_state.lock();
    stop_remote_server(state);
    if (attached && !attached->wait_for_websockets_closed(limit))
        KLOG_WARN("kestu_app_lib",
                  "Remote clients still connected at exit: they may not have been told");
}

// Each cache is copied under its own lock, released before the remote state is called; a cache not
// yet loaded is skipped. apply_library_caches calls this with the database lock still held, so
// state.db must not be locked in here.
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

// Keeps the requested paths that are existing directories equal to or below a library root,
// resolved and without duplicates. If the libraries cannot be read there are no roots, and nothing
// is accepted.
std::vector<std::string> remote_scan_folders(AppState& state,
                                             const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    std::vector<fs::path> roots;
    {
        auto db = state.db.lock();
        if (auto libraries = db->get_libraries()) {
            for (const library::Library& library : *libraries) {
                for (const fs::path& root : library.paths) {
                    std::error_code error;
                    // The weak form also resolves a root that does not exist at the moment; a
                    // requested folder below must exist.
                    fs::path canonical = fs::weakly_canonical(root, error);
                    if (!error)
                        roots.push_back(std::move(canonical));
                }
            }
        }
    }
    std::vector<std::string> folders;
    for (const std::string& text : paths) {
        const fs::path path(text);
        // A relative path would be resolved against the process's working directory, and a NUL
        // would cut the path short in system calls.
        if (text.empty() || text.find('\0') != std::string::npos || !path.is_absolute())
            continue;
        std::error_code error;
        // Links are resolved before the comparison, so a link inside a root that leads elsewhere
        // is judged by its target.
        const fs::path canonical = fs::canonical(path, error);
        if (error || !fs::is_directory(canonical, error) || error)
            continue;
        const bool inside = std::ranges::any_of(roots, [&](const fs::path& root) {
            // Compares whole path components, not characters: with the root /music, /music/rock
            // uses up the root and is inside, while /music2 differs at the first name and is not.
            auto [root_end, _] = std::mismatch(root.begin(), root.end(), canonical.begin(),
                                               canonical.end());
            return root_end == root.end();
        });
        std::string folder = canonical.string();
        if (inside && std::ranges::find(folders, folder) == folders.end())
            folders.push_back(std::move(folder));
    }
    return folders;
}

remote::RemoteState::ScanStarter remote_scan_starter(std::weak_ptr<AppState> weak,
                                                     base::Runtime& runtime) {
    // The starter is kept by the RemoteState, which AppState holds in turn; a strong pointer here
    // would make a cycle. The runtime is held by reference and must outlive the starter.
    return [weak = std::move(weak), &runtime](std::vector<std::string> paths) {
        std::shared_ptr<AppState> state = weak.lock();
        if (!state)
            return;
        std::vector<std::string> folders = remote_scan_folders(*state, paths);
        if (folders.size() < paths.size())
            KLOG_WARN(commands::kLogTarget,
                      "Remote scan request: {} of {} paths are not folders of the library",
                      paths.size() - folders.size(), paths.size());
        if (folders.empty())
            return;
        // The captures live in the closure, not in the coroutine's frame, so the closure itself is
        // given to spawn; calling it here would leave the coroutine with captures that end with
        // this function. The strong pointer keeps the state alive until the last folder is done.
        // Folders are scanned one after another, and a failed one is logged without stopping the
        // rest.
        auto scan = [state = std::move(state),
                     folders = std::move(folders)]() -> base::asio::awaitable<void> {
            for (const std::string& folder : folders) {
                auto scanned = co_await commands::scan_folder(state, folder);
                if (!scanned)
                    KLOG_WARN(commands::kLogTarget, "Remote scan of {} failed: {}",
                              base::quote_for_log(folder),
                              commands::to_answer(std::move(scanned)).text());
            }
        };
        runtime.spawn(std::move(scan));
    };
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
    // The hooks live with the supervisor, so they hold the state weakly and do nothing once it is
    // gone.
    std::weak_ptr<AppState> weak = state;
    remote::SupervisorHooks hooks;
    hooks.open_database = [db_path] {
        auto db = library::Database::open(db_path);
        if (db)
            (void)db->execute_sql(kServingPageCacheSql);
        return db;
    };
    hooks.attach = [weak, &runtime](std::shared_ptr<remote::RemoteState> remote_state) {
        if (auto app = weak.lock()) {
            // Installed before the state is published, while no one can yet reach it through the
            // slot.
            remote_state->set_scan_starter(remote_scan_starter(weak, runtime));
            attach_remote_state(*app, std::move(remote_state));
        }
    };
    hooks.set_status = [weak](bool running, std::optional<std::string> error) {
        if (auto app = weak.lock())
            set_remote_status(*app, running, std::move(error));
    };
    auto abort = std::make_shared<base::Notify>();
    // The slot and the starting flag are set before the spawn: the task may report its status at
    // once, and setting the flag afterwards would undo the false that set_remote_status stored.
    state->remote_task.replace(RemoteTask{abort, port});
    state->remote_starting.replace(true);
    auto task = remote::restart_remote_server_task(std::move(request), std::move(hooks), abort);
    runtime.spawn(std::move(task));
}

}  // namespace kestu::app
