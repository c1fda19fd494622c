#include "app/shell/updater/updater_feature.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "app/shell/window/bridge.hpp"
#include "base/log.hpp"

namespace kestu::app::shell {

namespace {

constexpr std::string_view kTarget = "kestu_app_lib::updater";

// What the commands share: the last check's find and the package downloaded without install.
struct UpdaterState {
    std::shared_ptr<const Updater> updater;
    Bridge* bridge = nullptr;
    std::mutex mutex;
    std::optional<UpdateManifest> pending;
    std::optional<VerifiedPackage> downloaded;
    std::atomic<bool> busy{false};
};

// Runs `work` on a thread of its own; it answers through `reply`.
void in_background(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

// Takes the one download-or-install slot, or answers that it is taken.
bool take_slot(UpdaterState& state, FeatureReply& reply) {
    if (state.busy.exchange(true)) {
        reply(feature_error("an update is already being downloaded or installed"));
        return false;
    }
    return true;
}

ProgressSink progress_to_page(Bridge* bridge) {
    return [bridge](const UpdateProgress& progress) {
        bridge->emit(kUpdaterProgressEvent, progress_payload(progress));
    };
}

FeatureAnswer failed(const std::string& text) {
    KLOG_WARN(kTarget, "{}", text);
    return feature_error(text);
}

// What follows a finished download: an install, or keeping the package for a later one.
using AfterDownload =
    std::function<std::expected<void, std::string>(UpdaterState&, VerifiedPackage)>;

// The part both download commands share: the last check's find, the one slot, the download on a
// thread of its own with its progress sent to the page, then `after`; Finished is sent only when
// `after` has succeeded.
void download_then(const std::shared_ptr<UpdaterState>& state,
                   std::optional<UpdateManifest> manifest, std::string nothing_pending,
                   FeatureReply reply, AfterDownload after) {
    if (!manifest) {
        reply(feature_error(std::move(nothing_pending)));
        return;
    }
    if (!take_slot(*state, reply))
        return;
    in_background([state, manifest = std::move(*manifest), reply = std::move(reply),
                   after = std::move(after)] {
        const ProgressSink progress = progress_to_page(state->bridge);
        auto package = state->updater->download(manifest, progress);
        auto done = package ? after(*state, std::move(*package))
                            : std::expected<void, std::string>(std::unexpected(package.error()));
        state->busy = false;
        if (!done) {
            reply(failed(done.error()));
            return;
        }
        progress({UpdateProgress::Kind::Finished, std::nullopt});
        reply(FeatureAnswer{true, nullptr});
    });
}

}  // namespace

void register_updater(Bridge& bridge, std::shared_ptr<const Updater> updater) {
    auto state = std::make_shared<UpdaterState>();
    state->updater = std::move(updater);
    state->bridge = &bridge;

    // A build without an update address says so instead of reporting that it is up to date.
    bridge.add_feature("plugin:updater|enabled", [state](const json::Json&, FeatureReply reply) {
        reply(FeatureAnswer{true, state->updater->checks()});
    });

    bridge.add_feature("plugin:updater|check", [state](const json::Json&, FeatureReply reply) {
        in_background([state, reply = std::move(reply)] {
            auto found = state->updater->check();
            if (!found) {
                reply(failed(found.error()));
                return;
            }
            std::lock_guard lock(state->mutex);
            state->pending = *found;
            reply(FeatureAnswer{true, *found ? update_description(**found) : nullptr});
        });
    });

    const auto pending = [state]() -> std::optional<UpdateManifest> {
        std::lock_guard lock(state->mutex);
        return state->pending;
    };

    bridge.add_feature("plugin:updater|download_and_install", [state, pending](const json::Json&,
                                                                               FeatureReply reply) {
        download_then(state, pending(), "no update to install: check for updates first",
                      std::move(reply), [](UpdaterState& state, VerifiedPackage package) {
                          return state.updater->install(package);
                      });
    });

    bridge.add_feature(
        "plugin:updater|download", [state, pending](const json::Json&, FeatureReply reply) {
            download_then(state, pending(), "no update to download: check for updates first",
                          std::move(reply), [](UpdaterState& state, VerifiedPackage package) {
                              std::lock_guard lock(state.mutex);
                              state.downloaded = std::move(package);
                              return std::expected<void, std::string>{};
                          });
        });

    bridge.add_feature("plugin:updater|install", [state](const json::Json&, FeatureReply reply) {
        if (!take_slot(*state, reply))
            return;
        std::optional<VerifiedPackage> package;
        {
            std::lock_guard lock(state->mutex);
            package = std::exchange(state->downloaded, std::nullopt);
        }
        if (!package) {
            state->busy = false;
            reply(feature_error("no downloaded update to install: download it first"));
            return;
        }
        in_background([state, package = std::move(*package), reply = std::move(reply)] {
            auto installed = state->updater->install(package);
            if (!installed) {
                // Kept, so that another install can follow once the cause is mended.
                std::lock_guard lock(state->mutex);
                if (!state->downloaded)
                    state->downloaded = package;
            }
            state->busy = false;
            reply(installed ? FeatureAnswer{true, nullptr} : failed(installed.error()));
        });
    });
}

}  // namespace kestu::app::shell
