#include "app/shell/lifecycle.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/remote.hpp"
#include "app/setup.hpp"
#include "app/shell/close_and_exit.hpp"
#include "app/shell/fatal.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray/tray.hpp"
#include "app/shell/tray/tray_actions.hpp"
#include "app/shell/window/window.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace kestu::app::shell {

namespace {

constexpr std::string_view kTarget = "kestu_app_lib";
// The desktop theme's standard player icon, should the window have no icon to copy.
constexpr const char* kTrayIconName = "multimedia-player";

// Both live until the process ends (their bus objects must outlive every event).
SingleInstance*& guard() {
    static SingleInstance* instance = nullptr;
    return instance;
}
Tray*& tray() {
    static Tray* icon = nullptr;
    return icon;
}

std::string current_folder() {
    std::error_code error;
    const auto cwd = std::filesystem::current_path(error);
    return error ? std::string() : cwd.string();
}

// A copy of the window's icon, when it has one.
std::optional<TrayImage> window_icon(ShellWindow& window) {
    GdkPixbuf* icon = gtk_window_get_icon(window.window());
    if (icon == nullptr || gdk_pixbuf_get_colorspace(icon) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(icon) != 8 || gdk_pixbuf_get_n_channels(icon) != 4)
        return std::nullopt;
    return tray_image_from_rgba(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon),
                                static_cast<std::size_t>(gdk_pixbuf_get_rowstride(icon)),
                                gdk_pixbuf_read_pixels(icon));
}

}  // namespace

void take_single_instance_guard(const std::vector<std::string>& argv) {
    std::error_code error;
    auto data_dir = std::filesystem::weakly_canonical(std::filesystem::absolute(resolve_data_dir()),
                                                      error);
    if (error)
        data_dir = resolve_data_dir();
    auto taken = SingleInstance::acquire(instance_bus_name(data_dir.string()),
                                         SecondStart{argv, current_folder()},
                                         [](SecondStart start) {
                                             on_second_instance(start.args, start.cwd);
                                         });
    if (!taken) {
        const std::string text = build_failure_text(taken.error());
        KLOG_ERROR(kTarget, "{}", text);
        show_startup_error(text);
        exit_process(1);
    }
    if ((*taken)->role() == SingleInstance::Role::HandedOver) {
        KLOG_INFO(kTarget, "Kestu is already running: handed this start over to it");
        exit_process(0);
    }
    guard() = taken->release();
    set_before_restart([] {
        if (guard() != nullptr)
            guard()->release();
    });
}

void on_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
    KLOG_INFO(kTarget,
              kestu::log::Fields{kestu::log::val("args", json::Json(args).dump()),
                                 kestu::log::val("cwd", cwd)},
              "Second start handed over");
    show_main_window(WindowRegistry::shared());
}

void build_tray(ShellWindow& main_window) {
    TrayOptions options;
    options.image = window_icon(main_window);
    if (!options.image)
        options.icon_name = kTrayIconName;
    options.on_action = [](TrayAction action) {
        handle_tray_action(action,
                           TrayTargets{[] { toggle_main_window(WindowRegistry::shared()); },
                                       // As the window's close: the exit clean-up needs the
                                       // state the set-up ends with.
                                       [](int code) {
                                           after_setup([code] { request_exit(code); });
                                       },
                                       [](TrayAction playback) {
                                           after_setup([playback] {
                                               spawn_tray_playback(playback, managed_state(),
                                                                   base::Runtime::shared());
                                           });
                                       }});
    };
    // A host that goes away while the window is hidden would leave no way back to it.
    options.on_registered_changed = [](bool registered) {
        AppWindow* window = get_main_window(WindowRegistry::shared());
        if (!registered && window != nullptr && !window->is_visible()) {
            KLOG_INFO(kTarget, "The tray host went away: showing the hidden main window");
            show_main_window(WindowRegistry::shared());
        }
    };
    auto made = Tray::create(std::move(options));
    if (!made) {
        KLOG_WARN(kTarget, "No tray icon: {}", made.error());
        return;
    }
    tray() = made->release();
}

bool tray_registered() {
    return tray() != nullptr && tray()->registered();
}

bool handle_main_window_close(ShellWindow& window) {
    if (on_close_requested(managed_state(), tray_registered()) == CloseOutcome::Hide) {
        window.hide();
        return true;
    }
    // The program has one window: closing it is closing the last one.
    request_exit(std::nullopt);
    // Refused: the tray brings the window back.
    window.hide();
    return true;
}

void request_exit(std::optional<int> exit_code) {
    if (refuse_exit_request(exit_code, managed_state(), tray_registered()))
        return;
    if (auto state = managed_state().try_state())
        stop_remote_server_at_exit(*state);
    on_exit(managed_state());
    // The answer to the click that asked for this is still on its way to the tray host.
    if (tray() != nullptr)
        tray()->flush();
    exit_process(exit_code.value_or(0));
}

}  // namespace kestu::app::shell
