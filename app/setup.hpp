#pragma once

// The set-up sequence: the application data folder, the library database and search index, the
// start-up settings, diagnostic capture, the audio configuration and the engine, the application
// state, FFmpeg, the library caches, the folder watcher and the start-up scan.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.hpp"
#include "app/folder_watching.hpp"
#include "app/library_caches.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "base/runtime.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "engine/engine.hpp"
#include "library/watcher/file_watcher.hpp"
#include "remote/transport/server.hpp"

namespace kestu::app {

struct SetupOptions {
    // The application data folder; none resolves it (resolve_data_dir).
    std::optional<std::filesystem::path> data_dir;
    engine::EngineOptions engine;
    base::Runtime* runtime = nullptr;  // null: the shared runtime
    ManagedState* managed = nullptr;   // null: the process's registry
    library::InotifyWatcher::Options watcher;
    EventSink emit;
    // The FFmpeg folder search; none: the default places.
    std::optional<decoder::ffmpeg::FfmpegSearchPlaces> ffmpeg_search;
    // What the remote server serves beside its REST routes (web client, WebSocket, mDNS).
    remote::ServerOptions remote_server;
    // One-shot tools run the start-up without the remote server.
    bool start_remote_server = true;
    // Nor do they rescan every library at start: that scan would run beside the commands they
    // were asked to run, over the same folders and behind the same write lock.
    bool start_library_scan = true;
    // Nor, for a command or two, the folder watcher (a walk of every library folder, and its
    // thread, for changes no one would wait for) ...
    bool start_folder_watcher = true;
    // ... nor the album, artist and folder caches the window's views and the remote server are
    // answered from: the folder list's command builds its tree when none is loaded.
    bool load_library_caches = true;
    // Asks the user, showing the text, whether a damaged library file may be moved aside so
    // that the start goes on with a new, empty library. None (headless and one-shot runs):
    // the start ends with that text and nothing is moved.
    std::function<bool(std::string_view text)> fresh_start_consent;
    // Asked, showing the text, once a statement meets damage in the open library file (on a
    // thread of its own, so the call that met it goes on): agreed, the file is moved aside at
    // the next start, which `restart` then makes. None (headless and one-shot runs): the text is
    // logged, and every answer that met the damage carries it.
    std::function<bool(std::string_view text)> damage_consent;
    std::function<void()> restart;
};

// What keeps the library file from opening, in words that name the cause: the folder or the
// file is read-only, another program holds the file, or the file is damaged (with how to start
// afresh). After "Failed to open database at {}:\n{}". `writable` tells whether a path may be
// written (the system's answer by default; tests give their own).
std::string database_open_failure_text(
    const std::filesystem::path& db_path, const library::DatabaseError& error,
    const std::function<bool(const std::filesystem::path&)>& writable = {});

// Whether the error says the file is not a sound database (damaged, or not a database at all).
bool is_damaged_database(const library::DatabaseError& error);

// Notes that the user agreed to move the damaged library file aside (with its log files) while
// Kestu ran: the next start does so before it opens the library, and starts with an empty one.
std::expected<void, std::string> request_library_move_aside(const std::filesystem::path& db_path);

// Opens the library file. A damaged one is never deleted: with the user's consent it is moved
// aside (with its log files) to "library.db.damaged", or the first free "library.db.damaged-N",
// and a new library is made; without it the answer is the failure's text.
std::expected<library::Database, std::string> open_library_database(
    const std::filesystem::path& db_path,
    const std::function<bool(std::string_view text)>& fresh_start_consent);

// KESTU_DATA_DIR when set and not empty; else $XDG_DATA_HOME/kestu, else ~/.local/share/kestu;
// "." when none can be found.
std::filesystem::path resolve_data_dir();

// The same without the fall-back to the working folder: none when no folder can be found.
std::optional<std::filesystem::path> app_data_folder();

// Runs the whole sequence once and answers the registered state. Errors that end the start:
// "Failed to open database at {}:\n{}", "Failed to create search index at {}:\n{}", and the
// thread failures ("failed to spawn thread: {}", "Failed to spawn diag-writer thread: {}").
std::expected<std::shared_ptr<AppState>, std::string> setup_app(SetupOptions options,
                                                                CaptureSender capture_sender,
                                                                CaptureReceiver capture_receiver);

// The start-up settings, read with the key's default on any failure.
struct StartupSettings {
    double volume = 1.0;
    bool remote_enabled = true;
    std::uint16_t remote_port = 8080;
    std::optional<std::string> remote_pin;
    std::optional<std::string> ffmpeg_path;
};
StartupSettings read_startup_settings(library::Database& db);

// Parsers of the single settings values (nullopt: use the default).
std::optional<double> parse_volume(std::string_view text);
std::optional<std::uint16_t> parse_port(std::string_view text);

// The later steps, each on its own so tests can run them.
AudioConfig read_stored_audio_config(library::Database& db);
void load_ffmpeg_at_startup(AppState& state, const std::optional<std::string>& saved_folder,
                            const decoder::ffmpeg::FfmpegSearchPlaces& places);
// The same step on a thread of its own: the loader holds back whoever asks it meanwhile, and
// the found folder is saved after the load.
void start_ffmpeg_step(AppState& state, std::optional<std::string> saved_folder,
                       decoder::ffmpeg::FfmpegSearchPlaces places);
// Waits until the step is over (at once when none runs). Whatever reads or writes the setting
// `ffmpeg_path` calls this first, holding no lock: the step writes it under the database lock.
void wait_for_ffmpeg_step(AppState& state);
// For a clean exit: asks a running scan to stop, checkpoints the search index and the library
// database (PRAGMA wal_checkpoint(TRUNCATE)), so that library.db alone holds the library, and
// closes the database's file connection.
void close_databases(AppState& state);

// Takes the data folder's single-instance lock ("kestu.lock"); a folder another process holds
// fails with "Kestu is already running with the data folder {}".
std::expected<InstanceLock, std::string> lock_data_dir(const std::filesystem::path& data_dir);
// Fills an index that was made anew (created()) from the library; logs and goes on on failure.
void refill_search_index(library::Database& db, library::SearchIndex& index);

}  // namespace kestu::app
