// The start-with-the-system and close-behaviour commands, and the registration of this file's,
// the FFmpeg and the diagnostic commands.
#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "app/ffmpeg_install.hpp"
#include "app/state.hpp"
#include "platform/autostart.hpp"

namespace kestu::app::commands {

void register_diagnostic_commands(Registry& registry);

namespace {

// The two values close_behavior_set accepts. kQuit is also the answer of close_behavior_get when
// no stored value can be read.
constexpr std::string_view kQuit = "quit";
constexpr std::string_view kMinimizeToTray = "minimize_to_tray";

Result autostart_get_enabled(const Args&) {
    auto enabled = platform::Autostart::for_current_user().is_enabled();
    if (!enabled)
        return std::unexpected(
            to_command_error(fmt::format("Failed to get autostart status: {}", enabled.error())));
    return *enabled;
}

// An argument error returns before autostart is touched, and a failed enable or disable returns
// before the state is read, so an answer of true or false means that every step succeeded.
Result autostart_set_enabled(const Args& args) {
    auto enabled = args.required<bool>("enabled");
    if (!enabled)
        return std::unexpected(enabled.error());
    const platform::Autostart autostart = platform::Autostart::for_current_user();
    if (*enabled) {
        if (auto done = autostart.enable(); !done)
            return std::unexpected(
                to_command_error(fmt::format("Failed to enable autostart: {}", done.error())));
    } else {
        if (auto done = autostart.disable(); !done)
            return std::unexpected(
                to_command_error(fmt::format("Failed to disable autostart: {}", done.error())));
    }
    // The state read back, not the one asked for.
    auto now = autostart.is_enabled();
    if (!now)
        return std::unexpected(
            to_command_error(fmt::format("Failed to get autostart status: {}", now.error())));
    return *now;
}

Result close_behavior_get(AppState& state, const Args&) {
    std::optional<std::string> stored;
    {
        // The lock lasts for this block only; the text is moved into `stored` so that the answer
        // is built after its release.
        auto db = state.db.lock();
        // Two layers are tested: the read must have succeeded and the setting must exist. A failed
        // read therefore ends in the same default as a setting never stored, not in an error.
        if (auto value = db->get_setting("close_behavior"); value && *value)
            stored = std::move(**value);
    }
    return stored ? *stored : std::string(kQuit);
}

Result close_behavior_set(AppState& state, const Args& args) {
    auto behavior = args.required<std::string>("behavior");
    if (!behavior)
        return std::unexpected(behavior.error());
    // Tested before the lock is taken, so a refused text is never stored. The comparison is exact:
    // "Quit" is refused.
    if (*behavior != kQuit && *behavior != kMinimizeToTray)
        return std::unexpected(
            to_command_error(fmt::format("Invalid close behavior: {}", *behavior)));
    auto db = state.db.lock();
    if (auto saved = db->set_setting("close_behavior", *behavior); !saved)
        return std::unexpected(to_command_error(
            fmt::format("Failed to save close behavior: {}", saved.error().text())));
    return *behavior;
}

}  // namespace

// The autostart handlers take only the arguments and are registered as stateless; the
// close-behaviour handlers need AppState for its database.
void register_system_commands(Registry& registry) {
    registry.stateless("autostart_get_enabled", autostart_get_enabled);
    registry.stateless("autostart_set_enabled", autostart_set_enabled);
    registry.at_once("close_behavior_get", close_behavior_get);
    registry.at_once("close_behavior_set", close_behavior_set);
    register_ffmpeg_commands(registry, FfmpegCommandOptions{});
    register_diagnostic_commands(registry);
}

}  // namespace kestu::app::commands
