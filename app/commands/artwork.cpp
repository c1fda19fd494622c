#include "app/commands/artwork.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/diagnostic.hpp"
#include "app/json_record.hpp"
#include "app/page_cache.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "library/artwork/job.hpp"

namespace kestu::library {

// The `settings` argument: an object with its members by name (others ignored), or an array of
// exactly its four values.
std::expected<ArtworkFetchSettings, json::Error> read_json(json::Value value,
                                                           json::Tag<ArtworkFetchSettings>) {
    return app::read_record<ArtworkFetchSettings>(
        value, "ArtworkFetchSettings", app::RequiredMember<bool>{"enabled"},
        app::RequiredMember<std::string>{"contact_email"},
        app::OptionalMember<std::string>{"fanart_api_key"},
        app::OptionalMember<std::string>{"lastfm_api_key"});
}

}  // namespace kestu::library

namespace kestu::app::commands {

namespace fs = std::filesystem;
using library::ArtworkFetchSettings;

namespace {

constexpr std::string_view kEnabledKey = "artwork_fetch_enabled";
constexpr std::string_view kEmailKey = "artwork_fetch_email";
constexpr std::string_view kFanartKey = "artwork_fetch_fanart_key";
constexpr std::string_view kLastfmKey = "artwork_fetch_lastfm_key";

// A stored key: empty is none, sealed text is opened (none when it does not open: it is never
// sent as the key itself), anything else is a key stored before keys were sealed.
std::optional<std::string> read_key(const std::optional<std::string>& stored,
                                    const platform::SecretProtector& secrets,
                                    std::string_view key) {
    if (!stored || stored->empty())
        return std::nullopt;
    if (!platform::SecretProtector::is_protected(*stored))
        return *stored;
    auto opened = secrets.unprotect(*stored);
    if (!opened) {
        KLOG_WARN(kLogTarget, "Ignoring the stored {}: {}", key, opened.error());
        return std::nullopt;
    }
    return std::move(*opened);
}

json::OrderedJson to_json(const ArtworkFetchSettings& settings) {
    const auto optional_text = [](const std::optional<std::string>& text) -> json::OrderedJson {
        if (!text)
            return nullptr;
        return *text;
    };
    json::OrderedJson answer = json::OrderedJson::object();
    answer["enabled"] = settings.enabled;
    answer["contact_email"] = settings.contact_email;
    answer["fanart_api_key"] = optional_text(settings.fanart_api_key);
    answer["lastfm_api_key"] = optional_text(settings.lastfm_api_key);
    return answer;
}

// "image/png", "image/gif" or "image/webp" by the last component's extension; "image/jpeg" for
// every other extension and for none.
std::string_view image_mime_type(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (name == ".." || dot == std::string_view::npos || dot == 0)
        return "image/jpeg";
    const std::string extension = base::to_lower_ascii(name.substr(dot + 1));
    if (extension == "png")
        return "image/png";
    if (extension == "gif")
        return "image/gif";
    if (extension == "webp")
        return "image/webp";
    return "image/jpeg";
}

Result image_get_data(const Args& args) {
    auto path = args.required<std::string>("path");
    if (!path)
        return std::unexpected(path.error());
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0)
        return command_failed(fmt::format("Image file not found: {}", *path));
    auto data = base::read_regular_file(*path);
    if (!data)
        return command_failed(fmt::format("Failed to read image: {}",
                                          data.error().not_regular()
                                              ? data.error().text()
                                              : base::os_error_text(data.error().os_error)));
    json::OrderedJson answer = json::OrderedJson::object();
    answer["data"] = base::crypto::base64_encode(*data);
    answer["mime_type"] = image_mime_type(*path);
    return answer;
}

Result artwork_set_settings(AppState& state, const Args& args,
                            const platform::SecretProtector& secrets) {
    auto settings = args.required<ArtworkFetchSettings>("settings");
    if (!settings)
        return std::unexpected(settings.error());
    // Seal both keys before anything is written, so a failure leaves every setting as it was.
    const auto seal = [&](const std::optional<std::string>& key)
        -> std::expected<std::string, std::string> {
        if (!key || key->empty())
            return std::string();
        return secrets.protect(*key);
    };
    auto fanart = seal(settings->fanart_api_key);
    if (!fanart)
        return command_failed(fmt::format("Failed to protect the API key: {}", fanart.error()));
    auto lastfm = seal(settings->lastfm_api_key);
    if (!lastfm)
        return command_failed(fmt::format("Failed to protect the API key: {}", lastfm.error()));

    auto db = state.db.lock();
    for (const auto& [key, value] : {std::pair{kEnabledKey, std::string(settings->enabled
                                                                            ? "true"
                                                                            : "false")},
                                     std::pair{kEmailKey, settings->contact_email},
                                     std::pair{kFanartKey, *fanart},
                                     std::pair{kLastfmKey, *lastfm}}) {
        if (auto written = db->set_setting(key, value); !written)
            return command_failed(written.error().text());
    }
    return nullptr;
}

// What the status answers of a job: its counters, the phase they give, and whether it runs.
// The start asks the same question, so a status that says "not running" is always followed by
// a start that goes ahead.
struct JobStatus {
    std::uint64_t counters[7] = {};
    std::optional<std::string> current_item;
    std::string_view phase = "idle";
    bool running = false;
};

JobStatus job_status(const std::optional<library::ArtworkFetchJob>& job) {
    JobStatus status;
    if (!job)
        return status;
    const library::ArtworkProgress& progress = *job->progress;
    std::uint64_t* counters = status.counters;
    counters[0] = progress.local_current.load();
    counters[1] = progress.local_total.load();
    counters[2] = progress.local_found.load();
    counters[3] = progress.albums_current.load();
    counters[4] = progress.albums_total.load();
    counters[5] = progress.artists_current.load();
    counters[6] = progress.artists_total.load();
    status.current_item = progress.current_item();
    const bool finished = job->finished();
    const auto [local_current, local_total, local_found, albums_current, albums_total,
                artists_current, artists_total] = status.counters;
    status.phase = "complete";
    if (local_current < local_total)
        status.phase = "local";
    else if (albums_current < albums_total || artists_current < artists_total)
        status.phase = "fetching";
    else if (local_total == 0 && albums_total == 0 && artists_total == 0)
        status.phase = "idle";
    // A job that has ended runs no more, whatever its counters reached.
    status.running = (status.phase == "local" || status.phase == "fetching") && !finished;
    return status;
}

json::OrderedJson status_answer(const std::optional<library::ArtworkFetchJob>& job) {
    const JobStatus status = job_status(job);
    const auto [local_current, local_total, local_found, albums_current, albums_total,
                artists_current, artists_total] = status.counters;
    json::OrderedJson answer = json::OrderedJson::object();
    answer["running"] = status.running;
    answer["phase"] = status.phase;
    answer["local_current"] = local_current;
    answer["local_total"] = local_total;
    answer["local_found"] = local_found;
    answer["albums_current"] = albums_current;
    answer["albums_total"] = albums_total;
    answer["artists_current"] = artists_current;
    answer["artists_total"] = artists_total;
    if (status.current_item)
        answer["current_item"] = *status.current_item;
    else
        answer["current_item"] = nullptr;
    return answer;
}

Result artwork_get_status(AppState& state, const Args&) {
    auto slot = state.artwork_fetch.lock();
    return status_answer(*slot);
}

Result artwork_stop_fetch(AppState& state, const Args&) {
    auto slot = state.artwork_fetch.lock();
    std::optional<library::ArtworkFetchJob> job = std::move(*slot);
    slot->reset();
    if (job) {
        job->cancel_token.cancel();
        KLOG_INFO(kLogTarget, "Cancelled artwork fetch task");
    }
    return nullptr;
}

bool running(AppState& state) {
    auto slot = state.artwork_fetch.lock();
    return job_status(*slot).running;
}

// The start, off the runtime's workers: it opens a connection and runs the job's two queries.
Result start_fetch(AppState& state, const ArtworkCommandOptions& options) {
    if (running(state))
        return command_failed("Artwork fetch already running");
    const platform::SecretProtector secrets = options.secrets();
    ArtworkFetchSettings settings = load_artwork_fetch_settings(state, secrets);
    if (!settings.enabled)
        return command_failed("Artwork fetching is disabled in settings");
    if (settings.contact_email.empty())
        return command_failed("Contact email is required for MusicBrainz API");
    const std::optional<fs::path> data_folder = options.data_folder();
    if (!data_folder)
        return command_failed("unknown path");
    const fs::path cache_dir = *data_folder / "artwork_cache";
    std::optional<fs::path> db_path;
    {
        auto db = state.db.lock();
        db_path = db->path();
    }
    if (!db_path)
        return command_failed("Cannot fetch artwork with in-memory database");
    auto db = library::Database::open(*db_path);
    if (!db)
        return command_failed(db.error().text());
    (void)db->execute_sql(kServingPageCacheSql);

    // The job's writes (artwork paths, artist images) reach no scan's record of changes: the
    // marked index makes the next changed scan refresh the caches in full, as do writes that
    // land after a scan during the job.
    const std::weak_ptr<library::SearchIndex> index = state.search_index;
    const auto mark_index = [index] {
        if (auto held = index.lock())
            held->mark_needs_rebuild();
    };
    mark_index();
    library::ArtworkFetchJob job =
        library::ArtworkTask(std::move(*db), cache_dir, std::move(settings), options.services())
            .start(mark_index);
    {
        auto slot = state.artwork_fetch.lock();
        // Two starts can pass the first check together; the later one must not orphan the
        // earlier job, which could then never be stopped.
        if (job_status(*slot).running) {
            job.cancel_token.cancel();
            return command_failed("Artwork fetch already running");
        }
        // A job whose counters are done may still be storing its last results: it is told to
        // stop rather than left running where nobody can reach it. The new job covers the same
        // ground, from a fresh look at what lacks artwork.
        if (*slot)
            (*slot)->cancel_token.cancel();
        *slot = std::move(job);
    }
    KLOG_INFO(kLogTarget, "Started background artwork fetch task");
    return nullptr;
}

}  // namespace

ArtworkCommandOptions ArtworkCommandOptions::defaults() {
    return {app_data_folder, platform::SecretProtector::for_current_user,
            [] { return library::ArtworkServices{}; }};
}

ArtworkFetchSettings load_artwork_fetch_settings(AppState& state,
                                                 const platform::SecretProtector& secrets) {
    std::optional<std::string> enabled, email, fanart, lastfm;
    {
        auto db = state.db.lock();
        const auto read = [&](std::string_view key) {
            return db->get_setting(key).value_or(std::nullopt);
        };
        enabled = read(kEnabledKey);
        email = read(kEmailKey);
        fanart = read(kFanartKey);
        lastfm = read(kLastfmKey);
    }
    return ArtworkFetchSettings{enabled == std::optional<std::string>("true"), email.value_or(""),
                                read_key(fanart, secrets, kFanartKey),
                                read_key(lastfm, secrets, kLastfmKey)};
}

void register_artwork_commands(Registry& registry, ArtworkCommandOptions options) {
    auto shared = std::make_shared<const ArtworkCommandOptions>(std::move(options));
    registry.stateless("image_get_data", image_get_data);
    registry.at_once("artwork_get_settings", [shared](AppState& state, const Args&) -> Result {
        return to_json(load_artwork_fetch_settings(state, shared->secrets()));
    });
    registry.at_once("artwork_set_settings", [shared](AppState& state, const Args& args) {
        return artwork_set_settings(state, args, shared->secrets());
    });
    registry.at_once("artwork_get_status", artwork_get_status);
    registry.at_once("artwork_stop_fetch", artwork_stop_fetch);
    registry.task("artwork_start_fetch",
                  [shared](std::shared_ptr<AppState> state, Args) -> base::asio::awaitable<Result> {
                      AppState& app = *state;
                      const ArtworkCommandOptions& options = *shared;
                      auto job = [&app, &options] { return start_fetch(app, options); };
                      co_return co_await base::Runtime::shared().run_blocking(std::move(job));
                  });
}

void register_artwork_commands(Registry& registry) {
    register_artwork_commands(registry, ArtworkCommandOptions::defaults());
}

}  // namespace kestu::app::commands
