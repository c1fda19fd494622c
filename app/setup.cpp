#include "app/setup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <utility>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "app/diagnostic.hpp"
#include "app/page_cache.hpp"
#include "app/remote.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "library/scanner/scanner.hpp"

namespace kestu::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = kAppLogTarget;

std::optional<std::string> setting(library::Database& db, std::string_view key) {
    return stored_text(db.get_setting(key));
}

}  // namespace

fs::path resolve_data_dir() {
    if (const char* dir = std::getenv("KESTU_DATA_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
        return fs::path(xdg) / "kestu";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return fs::path(home) / ".local" / "share" / "kestu";
    return ".";
}

std::optional<fs::path> app_data_folder() {
    fs::path dir = resolve_data_dir();
    const char* explicit_dir = std::getenv("KESTU_DATA_DIR");
    if (dir == "." && (explicit_dir == nullptr || *explicit_dir == '\0'))
        return std::nullopt;
    return dir;
}

std::optional<double> parse_volume(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size() || errno == ERANGE)
        return std::nullopt;
    // Sent on as it is, out of range too: the engine clamps it, and the start-up line shows what
    // was stored (1.5 as 150%). NaN and infinity ("nan", "inf") are no volume at all.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    // Leading zeros are allowed in any number.
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

StartupSettings read_startup_settings(library::Database& db) {
    StartupSettings settings;
    if (auto text = setting(db, "volume"))
        settings.volume = parse_volume(*text).value_or(1.0);
    if (auto text = setting(db, "remote_enabled"))
        settings.remote_enabled = *text == "true";
    if (auto text = setting(db, "remote_port"))
        settings.remote_port = parse_port(*text).value_or(8080);
    if (auto text = setting(db, "remote_pin"); text && !text->empty())
        settings.remote_pin = std::move(*text);
    if (auto text = setting(db, "ffmpeg_path"); text && !text->empty())
        settings.ffmpeg_path = std::move(*text);
    return settings;
}

AudioConfig read_stored_audio_config(library::Database& db) {
    auto text = setting(db, "audio_config");
    if (!text)
        return AudioConfig::defaults();
    auto config = read_audio_config(*text);
    return config ? std::move(*config) : AudioConfig::defaults();
}

namespace {

// The load of the FFmpeg step; answers the folder the search found, to be saved.
std::optional<fs::path> load_ffmpeg(const std::optional<std::string>& saved_folder,
                                    const decoder::ffmpeg::FfmpegSearchPlaces& places) {
    namespace ff = decoder::ffmpeg;
    if (saved_folder) {
        if (ff::FfmpegLibrary::load(*saved_folder).available) {
            KLOG_INFO(kTarget, "FFmpeg loaded from saved path: {}", *saved_folder);
            return std::nullopt;
        }
    }
    const ff::FfmpegStatus found = ff::auto_detect_ffmpeg(places);
    if (!found.available)
        return std::nullopt;
    KLOG_INFO(kTarget, "FFmpeg auto-detected: {}",
              found.path ? fmt::format("Some(\"{}\")", library::path_text(*found.path))
                         : std::string("None"));
    return found.path;
}

void save_found_ffmpeg(AppState& state, const std::optional<fs::path>& found) {
    if (!found)
        return;
    auto db = state.db.lock();
    if (auto saved = db->set_setting("ffmpeg_path", library::path_text(*found)); !saved) {
        KLOG_WARN(kTarget, "Failed to save auto-detected FFmpeg path: {}", saved.error().text());
    }
}

}  // namespace

void load_ffmpeg_at_startup(AppState& state, const std::optional<std::string>& saved_folder,
                            const decoder::ffmpeg::FfmpegSearchPlaces& places) {
    save_found_ffmpeg(state, load_ffmpeg(saved_folder, places));
}

void start_ffmpeg_step(AppState& state, std::optional<std::string> saved_folder,
                       decoder::ffmpeg::FfmpegSearchPlaces places) {
    auto found = std::make_shared<std::optional<fs::path>>();
    std::shared_future<void> step = decoder::ffmpeg::load_ffmpeg_in_background(
        [found, saved_folder = std::move(saved_folder), places = std::move(places)] {
            if (!decoder::ffmpeg::wait_while_background_load_held()) {
                KLOG_DEBUG(kTarget, "FFmpeg not loaded: nothing needed it");
                return;  // nor a scan pool made for a scan that may never come
            }
            // While FFmpeg's libraries load (100 ms or more), the dynamic loader's lock keeps
            // every new thread from starting: the scan pool is made ready first.
            library::prepare_scan_pool();
            *found = load_ffmpeg(saved_folder, places);
        },
        // The state outlives the step: releasing it waits for the step (AppState::ffmpeg_step).
        [found, &state] { save_found_ffmpeg(state, *found); });
    state.ffmpeg_step.replace(std::move(step));
}

void wait_for_ffmpeg_step(AppState& state) {
    std::shared_future<void> step = *state.ffmpeg_step.lock();
    if (step.valid()) {
        decoder::ffmpeg::wait_for_background_load();  // a held-back load goes on now
        step.wait();
    }
}

// ---- The sequence ----

std::expected<InstanceLock, std::string> lock_data_dir(const fs::path& data_dir) {
    const fs::path path = data_dir / "kestu.lock";
    InstanceLock lock;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // No lock file (a read-only folder, say): the database's own locks still keep it whole.
    if (fd < 0)
        return lock;
    lock = InstanceLock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return std::unexpected(fmt::format("Kestu is already running with the data folder {}",
                                           library::path_text(data_dir)));
    }
    return lock;
}

void close_databases(AppState& state) {
    cancel_every_scan(state);
    // The index and the library are files of their own, each folded back on its own
    // connection: the two wait for the disk side by side, and the index's fold also beside the
    // FFmpeg step. Its thread is made first: one made while FFmpeg's libraries load waits for
    // them.
    const auto fold_index = [&state] {
        if (auto done = state.search_index->checkpoint(); !done)
            KLOG_WARN(kTarget, "Failed to checkpoint the search index: {}", done.error().text());
    };
    std::future<void> index_folded;
    if (state.search_index) {
        try {
            index_folded = std::async(std::launch::async, fold_index);
        } catch (const std::system_error&) {
            fold_index();  // no thread to be had: folded here first
        }
    }
    // The step may still have a found folder to save.
    wait_for_ffmpeg_step(state);
    auto db = state.db.lock();
    if (!db->path())
        return;
    // The pragma answers a busy checkpoint in its row, not as an error: the closing connection
    // below then gets a second chance at it.
    if (auto done = db->checkpoint(); !done)
        KLOG_WARN(kTarget, "Failed to checkpoint the database: {}", done.error().text());
    // Closing the file's connection; whoever locks the database after this gets an empty one
    // that stores nothing.
    if (auto closed = library::Database::open_in_memory())
        *db = std::move(*closed);
    if (index_folded.valid())
        index_folded.get();
}

void refill_search_index(library::Database& db, library::SearchIndex& index) {
    // A failed read is not an empty library: the index stays empty until the next scan fills it.
    auto texts = db.get_search_texts();
    if (!texts) {
        KLOG_WARN(kTarget, "Failed to read the library for the search index: {}",
                  texts.error().text());
        return;
    }
    if (texts->tracks.empty())
        return;  // nothing to find yet: the first scan fills it
    if (auto rebuilt = index.rebuild_from_texts(texts->tracks, texts->albums, texts->artists);
        !rebuilt) {
        KLOG_WARN(kTarget, "Failed to rebuild search index: {}", rebuilt.error().text());
        return;
    }
    KLOG_INFO(kTarget, "Search index refilled from the library: {} tracks", texts->tracks.size());
}

namespace {

// Set once every album has been given the year and genre of its tracks.
constexpr std::string_view kAlbumDetailsDerived = "album_details_derived";

bool album_details_derived(library::Database& db) {
    auto done = db.get_setting(kAlbumDetailsDerived);
    return done && *done;
}

// What a library stored by an earlier run may lack, mended before anything reads it;
// `details_derived` when the albums already carry their tracks' year and genre (the stored note).
void tidy_stored_library(library::Database& db, library::SearchIndex& index, bool details_derived) {
    // A scan that was killed before its end leaves the albums it split unmerged (merging runs
    // once a scan completes): they are merged here, before anything reads them.
    if (auto merged = db.consolidate_albums(); !merged) {
        KLOG_WARN(kTarget, "Failed to consolidate albums: {}", merged.error().text());
    } else if (*merged > 0) {
        KLOG_INFO(kTarget, "Consolidated {} duplicate albums", *merged);
        index.mark_needs_rebuild();
    }
    // Albums take their year and genre from their tracks; those of a library stored before they
    // did are given them here, once, and their stored list (which shows them) is then built anew.
    // Every scan derives them for the albums it touched, so once done this stays true, and the
    // whole-library pass (a tenth of a second at 20,000 tracks) stays off later start-ups.
    if (details_derived)
        return;
    if (auto derived = db.derive_album_details(); !derived) {
        KLOG_WARN(kTarget, "Failed to give albums the year and genre of their tracks: {}",
                  derived.error().text());
        return;
    } else if (*derived > 0) {
        KLOG_INFO(kTarget, "Gave {} albums the year and genre of their tracks", *derived);
        (void)db.set_setting("album_cache", "");
    }
    if (auto marked = db.set_setting(kAlbumDetailsDerived, "1"); !marked)
        KLOG_WARN(kTarget, "Failed to note that albums have their tracks' details: {}",
                  marked.error().text());
}

}  // namespace

bool is_damaged_database(const library::DatabaseError& error) {
    return base::sqlite::is_damage(error);
}

std::string database_open_failure_text(const fs::path& db_path,
                                       const library::DatabaseError& error,
                                       const std::function<bool(const fs::path&)>& writable) {
    const auto may_write = [&](const fs::path& path) {
        if (writable)
            return writable(path);
        struct statvfs volume {};
        if (::statvfs(path.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0)
            return false;
        return ::access(path.c_str(), W_OK) == 0 || errno == ENOENT;
    };
    const std::string file = library::path_text(db_path);
    // SQLite's own words: how to start afresh follows below, once.
    library::DatabaseError plain = error;
    plain.file.clear();
    std::string text = fmt::format("Failed to open database at {}:\n{}", file, plain.text());
    if (error.kind != base::sqlite::ErrorKind::sqlite_failure)
        return text;
    const fs::path folder = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
    switch (error.code & 0xFF) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return text + "\n\n" + library::damaged_library_text(db_path);
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return text + fmt::format(
                              "\n\nAnother program holds the library file {}. Close that program "
                              "(or the other Kestu that uses this data folder) and start Kestu "
                              "again.",
                              file);
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_IOERR:
            if (!may_write(folder))
                return text + fmt::format(
                                  "\n\nThe folder {} is read-only: Kestu keeps its library there "
                                  "and must be able to write to it. Make it writable, or set "
                                  "KESTU_DATA_DIR to a folder that is, and start Kestu again.",
                                  library::path_text(folder));
            if (!may_write(db_path))
                return text + fmt::format(
                                  "\n\nThe library file {} is read-only: Kestu must be able to "
                                  "write to it. Make it writable and start Kestu again.",
                                  file);
            return text;
        default:
            return text;
    }
}

namespace {

// The first free name beside the damaged file: "library.db.damaged", then "-2", "-3", ...
fs::path damaged_file_name(const fs::path& db_path) {
    fs::path aside = db_path;
    aside += ".damaged";
    for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n) {
        aside = db_path;
        aside += fmt::format(".damaged-{}", n);
    }
    return aside;
}

// Moves the file and its log files aside, to `aside` and `aside`-wal, -shm: a new library must
// not take the damaged file's logs for its own.
std::expected<void, std::string> move_library_aside(const fs::path& db_path,
                                                    const fs::path& aside) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path from = db_path;
        from += suffix;
        fs::path to = aside;
        to += suffix;
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(fmt::format("It could not be moved aside to {}: {}",
                                               library::path_text(to), std::strerror(errno)));
    }
    KLOG_WARN(kTarget, "The damaged library file was moved aside to {}; starting with an empty "
                       "library",
              library::path_text(aside));
    return {};
}

fs::path move_aside_request_file(const fs::path& db_path) {
    fs::path request = db_path;
    request += ".move-aside";
    return request;
}

}  // namespace

std::expected<void, std::string> request_library_move_aside(const fs::path& db_path) {
    const fs::path request = move_aside_request_file(db_path);
    const int fd = ::open(request.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::close(fd) != 0)
        return std::unexpected(fmt::format("Failed to note the move aside in {}: {}",
                                           library::path_text(request), std::strerror(errno)));
    return {};
}

std::expected<library::Database, std::string> open_library_database(
    const fs::path& db_path, const std::function<bool(std::string_view text)>& fresh_start_consent) {
    // Damage found while Kestu ran, and the user agreed to start afresh: done before the open.
    const fs::path request = move_aside_request_file(db_path);
    if (fs::exists(fs::symlink_status(request))) {
        if (auto moved = move_library_aside(db_path, damaged_file_name(db_path)); !moved)
            return std::unexpected(fmt::format("{}\n\n{}", library::damaged_library_text(db_path),
                                               moved.error()));
        std::error_code ignored;
        fs::remove(request, ignored);
    }
    auto db = library::Database::open(db_path);
    if (db)
        return std::move(*db);
    std::string text = database_open_failure_text(db_path, db.error());
    if (!is_damaged_database(db.error()) || !fresh_start_consent)
        return std::unexpected(std::move(text));
    const fs::path aside = damaged_file_name(db_path);
    KLOG_ERROR(kTarget, "{}", text);
    if (!fresh_start_consent(fmt::format("{}\n\nMove it, with its -wal and -shm files, aside "
                                         "to {} and start with an empty library now?",
                                         text, library::path_text(aside))))
        return std::unexpected(std::move(text));
    if (auto moved = move_library_aside(db_path, aside); !moved)
        return std::unexpected(fmt::format("{}\n\n{}", text, moved.error()));
    auto fresh = library::Database::open(db_path);
    if (!fresh)
        return std::unexpected(database_open_failure_text(db_path, fresh.error()));
    return std::move(*fresh);
}

namespace {

// Damage met in the open library by any statement: logged once, and offered to be moved aside
// where someone can be asked.
void watch_for_damage(const fs::path& db_path, std::string file,
                      std::function<bool(std::string_view text)> consent,
                      std::function<void()> restart) {
    base::sqlite::on_damage([=](const std::string& met) {
        if (met != file)
            return;  // the search index mends its own file
        const std::string text = library::damaged_library_text(db_path);
        KLOG_ERROR(kTarget, "{}", text);
        if (!consent)
            return;
        // The call that met the damage may hold the library's lock, which the window's own
        // answers wait for: the question waits on a thread of its own.
        try {
            std::thread([=] {
                if (!consent(fmt::format("{}\n\nMove it, with its -wal and -shm files, aside to "
                                         "{} and start again with an empty library now?",
                                         text, library::path_text(damaged_file_name(db_path)))))
                    return;
                if (auto noted = request_library_move_aside(db_path); !noted) {
                    KLOG_ERROR(kTarget, "{}", noted.error());
                    return;
                }
                if (restart)
                    restart();
            }).detach();
        } catch (const std::system_error& error) {
            KLOG_ERROR(kTarget, "The move aside cannot be offered: {}", error.what());
        }
    });
}

}  // namespace

std::expected<std::shared_ptr<AppState>, std::string> setup_app(SetupOptions options,
                                                                CaptureSender capture_sender,
                                                                CaptureReceiver capture_receiver) {
    base::Runtime& runtime = options.runtime ? *options.runtime : base::Runtime::shared();
    set_event_sink(options.emit);
    ManagedState& managed = options.managed ? *options.managed : managed_state();

    // 1-2. The data folder (created 0700; a failure shows when the database cannot be opened).
    const fs::path data_dir = options.data_dir.value_or(resolve_data_dir());
    std::error_code ignored;
    if (fs::create_directories(data_dir, ignored))
        ::chmod(data_dir.c_str(), 0700);
    const fs::path db_path = data_dir / "library.db";
    const fs::path index_path = data_dir / "search_index";
    auto instance = lock_data_dir(data_dir);
    KESTU_TRY(instance);

    // 3-4. Database and search index.
    auto db = open_library_database(db_path, options.fresh_start_consent);
    KESTU_TRY(db);
    watch_for_damage(db_path, library::detail::connection_of(*db).file_name(),
                     std::move(options.damage_consent), std::move(options.restart));
    (void)db->execute_sql(kServingPageCacheSql);  // a smaller cache only saves memory
    (void)db->execute_sql(kServingMapSql);
    (void)db->execute_sql(kReleaseCacheSql);
    auto index = library::SearchIndex::open_or_create(index_path);
    if (!index) {
        return std::unexpected(fmt::format("Failed to create search index at {}:\n{}",
                                           library::path_text(index_path), index.error().text()));
    }
    if ((*index)->created())
        refill_search_index(*db, **index);

    // The watches (a walk of every library folder) are set beside the rest of the start-up: what
    // changes meanwhile waits in the watcher's channel until the event loop starts, after the
    // caches.
    std::future<WatchedLibraries> watching;
    if (options.start_folder_watcher) {
        watching = std::async(
            std::launch::async,
            [libraries = db->get_libraries().value_or(std::vector<library::Library>{}),
             &watcher_options = options.watcher] {
                return watch_library_folders(libraries, watcher_options);
            });
    }

    // The stored caches are read (on a connection of their own) and parsed beside the rest of
    // the start-up, which writes none of them; they take effect at their own step, after
    // FFmpeg's. Without that connection they are read there, as the step reads them. The tidy
    // pass writes the album list's cache only while the albums still lack their tracks' details:
    // until then they are read after it, else beside it.
    const auto parse_caches = [&db_path] {
        return std::async(std::launch::async, [&db_path]() -> std::optional<StoredLibraryCaches> {
            auto texts = read_stored_cache_texts(db_path);
            if (!texts)
                return std::nullopt;
            return parse_stored_caches(std::move(*texts));
        });
    };
    std::future<std::optional<StoredLibraryCaches>> parsing_caches;
    const bool details_derived = album_details_derived(*db);
    if (details_derived && options.load_library_caches)
        parsing_caches = parse_caches();
    tidy_stored_library(*db, **index, details_derived);
    if (!parsing_caches.valid() && options.load_library_caches)
        parsing_caches = parse_caches();

    // 5-7. Settings and diagnostic capture.
    const StartupSettings settings = read_startup_settings(*db);
    // Only the hash travels on; a PIN that cannot be hashed keeps the server off this launch.
    auto remote_pin = prepare_remote_pin_hash(*db, settings.remote_pin);
    if (!remote_pin)
        KLOG_WARN(kTarget, "Remote server not started: {}", remote_pin.error());
    const fs::path diag_path = data_dir / "diag.tmp";
    std::optional<CaptureReceiver> receiver(std::move(capture_receiver));
    auto capturing = start_diagnostic_capture(*db, diag_path, capture_sender, receiver);
    if (!capturing)
        return std::unexpected(capturing.error());

    // 8-10. Audio configuration, engine, state.
    AudioConfig audio_config = read_stored_audio_config(*db);
    auto engine = engine::start_engine(std::move(options.engine));
    if (!engine)
        return std::unexpected(fmt::format("failed to spawn thread: {}", engine.error()));
    engine->set_output_config(audio_config.output_config());
    auto state = std::make_shared<AppState>(std::move(*engine), std::move(*db), std::move(*index),
                                            std::move(audio_config), diag_path);
    state->engine.set_volume(settings.volume);
    if (*capturing)
        state->diag_sender.replace(capture_sender);
    state->instance_lock = std::move(*instance);
    state->serves_remote = options.start_remote_server;
    managed.manage(state);
    state = managed.state();

    // 11. The remote-control server, in the background.
    if (options.start_remote_server && settings.remote_enabled && remote_pin) {
        KLOG_INFO(kTarget, "Starting remote control server on port {}", settings.remote_port);
        start_remote_server(state, runtime, db_path, settings.remote_port, *remote_pin,
                            RemoteStartOptions{std::move(options.remote_server), {},
                                               std::string(kTarget)});
    }

    // 12-15. FFmpeg, caches, watcher, start-up scan. The libraries load beside the later steps
    // and the first commands: whatever asks the loader meanwhile waits there for the load, and
    // whatever reads or writes the saved folder waits for the step (wait_for_ffmpeg_step).
    const decoder::ffmpeg::FfmpegSearchPlaces ffmpeg_places =
        options.ffmpeg_search.value_or(decoder::ffmpeg::default_ffmpeg_search_places());
    start_ffmpeg_step(*state, settings.ffmpeg_path, ffmpeg_places);
    if (options.load_library_caches) {
        std::optional<StoredLibraryCaches> stored_caches = parsing_caches.get();
        apply_library_caches(*state, stored_caches ? std::move(*stored_caches)
                                                   : read_library_caches(*state));
    }
    auto rescanner =
        std::make_shared<library::AutoRescanner>(runtime, make_watcher_host(state, emit_event));
    state->watcher_queue.replace(rescanner);
    if (watching.valid())
        run_folder_watcher(*state, watching.get(), rescanner);
    if (options.start_library_scan)
        start_startup_scan(state, rescanner, runtime);

    // 17.
    KLOG_INFO(kTarget, "Kestu desktop app initialized");
    KLOG_INFO(kTarget, "Database: {}", library::path_text(db_path));
    KLOG_INFO(kTarget, "Loaded volume: {:.0f}%", settings.volume * 100.0);
    return state;
}

}  // namespace kestu::app
