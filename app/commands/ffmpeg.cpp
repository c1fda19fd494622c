// The FFmpeg commands: the status, choosing a folder, searching the usual places, forgetting the
// folder, and downloading and installing FFmpeg.
#include <fmt/format.h>

#include <cstdlib>

#include "app/commands/dispatcher.hpp"
#include "app/ffmpeg_install.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "library/database/records.hpp"

namespace kestu::app::commands {

namespace fs = std::filesystem;
namespace ff = decoder::ffmpeg;

namespace {

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool auto_installed(library::Database& db) {
    auto value = db.get_setting("ffmpeg_auto_installed");
    return value && *value && **value == "1";
}

// Writes the folder and the auto-installed mark; the first failure is answered.
std::expected<void, std::string> save_ffmpeg_settings(library::Database& db,
                                                      std::string_view folder,
                                                      std::string_view installed) {
    if (auto saved = db.set_setting("ffmpeg_path", folder); !saved)
        return std::unexpected(saved.error().text());
    if (auto saved = db.set_setting("ffmpeg_auto_installed", installed); !saved)
        return std::unexpected(saved.error().text());
    return {};
}

// The status, and whether this build can install FFmpeg itself (`can_install`): without a
// download address the page leads with the system's packages instead.
Result ffmpeg_get_status(AppState& state, const Args&, bool can_install) {
    const auto answer = [can_install](const ff::FfmpegStatus& status, bool installed) {
        json::OrderedJson status_answer = ffmpeg_status_response(status, installed);
        status_answer["can_install"] = can_install;
        return status_answer;
    };
    wait_for_ffmpeg_step(state);
    bool installed = false;
    {
        auto db = state.db.lock();
        installed = auto_installed(*db);
        auto saved = db->get_setting("ffmpeg_path");
        if (saved && *saved && !(*saved)->empty() && entry_exists(fs::path(**saved))) {
            const ff::FfmpegStatus reloaded = ff::FfmpegLibrary::load(fs::path(**saved));
            if (reloaded.available)
                return answer(reloaded, installed);
        }
    }
    // Whatever set is loaded; a failed reload's text is not part of the answer.
    return answer(ff::ffmpeg_status(), installed);
}

Result ffmpeg_set_path(AppState& state, const Args& args) {
    wait_for_ffmpeg_step(state);
    // An empty path is answered as a path that does not exist, not as a bad argument.
    auto path = args.required<std::string>("path");
    if (!path)
        return std::unexpected(path.error());
    if (!path->empty())
        KESTU_TRY(args.normalize_path("path", *path));
    if (path->empty() || !entry_exists(fs::path(*path)))
        return std::unexpected(to_command_error(fmt::format("Path does not exist: {}", *path)));
    const ff::FfmpegStatus status = ff::FfmpegLibrary::load(fs::path(*path));
    if (!status.available)
        return ffmpeg_status_response(status, false);
    auto db = state.db.lock();
    if (auto saved = save_ffmpeg_settings(*db, *path, "0"); !saved)
        return std::unexpected(to_command_error(std::move(saved.error())));
    return ffmpeg_status_response(status, false);
}

Result ffmpeg_auto_detect(AppState& state, const Args&,
                          const std::optional<ff::FfmpegSearchPlaces>& search) {
    wait_for_ffmpeg_step(state);
    const ff::FfmpegStatus status =
        ff::auto_detect_ffmpeg(search.value_or(ff::default_ffmpeg_search_places()));
    if (status.available && status.path) {
        auto db = state.db.lock();
        if (auto saved = save_ffmpeg_settings(*db, library::path_text(*status.path), "0"); !saved)
            return std::unexpected(to_command_error(std::move(saved.error())));
    }
    return ffmpeg_status_response(status, false);
}

// The chosen folder is forgotten; the system's FFmpeg (the distribution's libraries), which a
// start without a saved folder loads, then serves in its place, and the answer says so rather
// than "not installed" while those libraries play. Its folder is not saved: Remove leaves no
// path behind.
Result ffmpeg_clear_path(AppState& state, const Args&,
                         const std::optional<ff::FfmpegSearchPlaces>& search) {
    wait_for_ffmpeg_step(state);
    ff::unload_ffmpeg();
    {
        auto db = state.db.lock();
        if (auto saved = save_ffmpeg_settings(*db, "", "0"); !saved)
            return std::unexpected(to_command_error(std::move(saved.error())));
    }
    const ff::FfmpegStatus fallback =
        ff::auto_detect_ffmpeg(search.value_or(ff::default_ffmpeg_search_places()));
    // A search that found nothing answers as nothing loaded, without the search's own text.
    return ffmpeg_status_response(fallback.available ? fallback : ff::ffmpeg_status(), false);
}

// The whole install, run on the blocking pool: network, disk, load and the two settings.
Result install_and_load(AppState& state, const FfmpegInstallGuard& guard, const fs::path& data_dir,
                        const FfmpegCommandOptions& options) {
    wait_for_ffmpeg_step(state);
    const ProgressSink& progress = options.progress;
    auto bin = install_ffmpeg(guard, data_dir, options.install, progress);
    if (!bin)
        return std::unexpected(to_command_error(std::move(bin.error())));
    const ff::FfmpegStatus status = ff::FfmpegLibrary::load(*bin);
    if (!status.available)
        return std::unexpected(
            to_command_error(status.error.value_or("FFmpeg failed to load after install")));
    auto db = state.db.lock();
    if (auto saved = save_ffmpeg_settings(*db, library::path_text(*bin), "1"); !saved)
        return std::unexpected(to_command_error(std::move(saved.error())));
    return ffmpeg_status_response(status, true);
}

}  // namespace

void register_ffmpeg_commands(Registry& registry, FfmpegCommandOptions options) {
    if (!options.progress) {
        options.progress = [](const InstallProgress& progress) {
            emit_event(kFfmpegInstallEvent, progress_json(progress));
        };
    }
    auto shared = std::make_shared<const FfmpegCommandOptions>(std::move(options));

    registry.at_once("ffmpeg_get_status", [shared](AppState& state, const Args& args) {
        return ffmpeg_get_status(state, args, has_download_address(shared->install));
    });
    registry.at_once("ffmpeg_set_path", ffmpeg_set_path);
    registry.at_once("ffmpeg_auto_detect", [shared](AppState& state, const Args& args) {
        return ffmpeg_auto_detect(state, args, shared->search);
    });
    registry.at_once("ffmpeg_clear_path", [shared](AppState& state, const Args& args) {
        return ffmpeg_clear_path(state, args, shared->search);
    });
    registry.task(
        "ffmpeg_install_auto",
        [shared](std::shared_ptr<AppState> state, Args) -> base::asio::awaitable<Result> {
            const std::optional<fs::path> data_dir =
                shared->data_dir ? shared->data_dir : app_data_folder();
            if (!data_dir)
                co_return std::unexpected(to_command_error("app data dir: unknown path"));
            const std::optional<FfmpegInstallGuard> guard = FfmpegInstallGuard::try_acquire();
            if (!guard)
                co_return std::unexpected(to_command_error(std::string(kInstallRunningText)));
            AppState& app = *state;
            const FfmpegCommandOptions& command_options = *shared;
            auto job = [&app, &guard, &data_dir, &command_options] {
                return install_and_load(app, *guard, *data_dir, command_options);
            };
            co_return co_await base::Runtime::shared().run_blocking(std::move(job));
        });
}

}  // namespace kestu::app::commands
