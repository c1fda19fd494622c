#include "app/shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "app/remote.hpp"
#include "app/setup.hpp"
#include "app/shell/config.hpp"
#include "app/shell/fatal.hpp"
#include "app/shell/gobject.hpp"
#include "app/shell/lifecycle.hpp"
#include "app/shell/updater/semver.hpp"
#include "app/shell/updater/updater_feature.hpp"
#include "app/shell/window/bridge.hpp"
#include "app/shell/window/features.hpp"
#include "app/shell/window/schemes.hpp"
#include "app/shell/window/window.hpp"
#include "app/shell/window/window_gl.hpp"
#include "app/shell/window/window_icon.hpp"
#include "app/state.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/runtime.hpp"
#include "decoder/ffmpeg/loader.hpp"

namespace kestu::app::shell {

namespace {

constexpr std::string_view kTarget = "kestu_app_lib";
// What the web process of our one page may grow to before it is asked hard to shed its caches
// (in MB); it sheds some from a third of it.
constexpr unsigned kWebMemoryLimitMb = 300;

struct Running {
    Bridge* bridge = nullptr;
    ShellWindow* window = nullptr;
    std::thread::id main_thread;
    std::function<void()> before_restart;
    // Main context only: whether the set-up has made the state, and what waits for that.
    bool set_up = false;
    std::vector<std::function<void()>> after_setup;
};

Running& running() {
    static Running* r = new Running;
    return *r;
}

void show_dialog(std::string_view text) {
    const std::string body(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", body.c_str());
    const std::string caption(kStartupErrorCaption);
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// Runs a dialog on the main thread, where GTK wants it, and waits there for it to be dismissed.
void on_main_and_wait(const std::function<void()>& dialog) {
    if (std::this_thread::get_id() == running().main_thread) {
        dialog();
        return;
    }
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        bool dismissed = false;
    };
    auto wait = std::make_shared<Wait>();
    run_on_main([wait, dialog] {
        dialog();
        std::lock_guard lock(wait->mutex);
        wait->dismissed = true;
        wait->done.notify_all();
    });
    std::unique_lock lock(wait->mutex);
    wait->done.wait(lock, [&] { return wait->dismissed; });
}

// The box once GTK has a display: shown on the main thread; another thread waits for it to be
// dismissed. Standard error while the main loop cannot show it.
void gtk_error_box(std::string_view text) {
    if (std::this_thread::get_id() != running().main_thread && gtk_main_level() == 0) {
        std::fprintf(stderr, "%s\n%.*s\n", std::string(kStartupErrorCaption).c_str(),
                     static_cast<int>(text.size()), text.data());
        return;
    }
    on_main_and_wait([body = std::string(text)] { show_dialog(body); });
}

// The question before a damaged library file is moved aside: nothing moves unless the user
// picks that button; closing the box, or no display, keeps the file where it is. `decline` names
// the other button.
bool gtk_move_aside_consent(std::string_view text, const char* decline) {
    if (!display_configured())
        return false;
    bool agreed = false;
    on_main_and_wait([&agreed, body = std::string(text), decline] {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                                   GTK_BUTTONS_NONE, "%s", body.c_str());
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), decline, GTK_RESPONSE_CANCEL,
                               "Move Aside and Start Afresh", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        const std::string caption(kStartupErrorCaption);
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        agreed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
        gtk_widget_destroy(dialog);
    });
    return agreed;
}

gboolean on_stop_signal(gpointer data) {
    const int sig = GPOINTER_TO_INT(data);
    KLOG_INFO(kTarget, kestu::log::Fields{kestu::log::val("signal", sig)}, "Shutting down");
    request_exit(0);
    return G_SOURCE_REMOVE;
}

[[noreturn]] void build_failed(std::string_view error) {
    const std::string text = build_failure_text(error);
    KLOG_ERROR(kTarget, "{}", text);
    show_startup_error(text);
    std::fflush(nullptr);
    ::_exit(1);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer window) {
    return static_cast<ShellWindow*>(window)->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer window) {
    KLOG_INFO(kTarget, "Automation session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    if (auto version = parse_semver(kVersion))
        webkit_application_info_set_version(info, static_cast<guint64>(version->major),
                                            static_cast<guint64>(version->minor),
                                            static_cast<guint64>(version->patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), window);
}

// A WebDriver session may drive the main window: WebKitWebDriver starts the program with the
// automation server's address in its environment; every browsing context the session asks for
// is the main window's view, and closing that context ends the program.
void allow_automation(WebKitWebContext* context, ShellWindow& window) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &window);
    g_signal_connect(window.view(), "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                         KLOG_INFO(kTarget, "Automation session closed the window");
                         request_exit(0);
                     }),
                     nullptr);
}

void setup_done() {
    running().set_up = true;
    for (auto& job : std::exchange(running().after_setup, {}))
        job();
}

// The set-up on a thread of its own. A failure is raised on the main context, where the error
// box is shown whether or not the loop runs yet.
void start_setup(SetupOptions setup, CaptureSender capture_sender, CaptureReceiver capture_receiver,
                 Bridge& bridge, std::filesystem::path executable, std::function<void()> before) {
    auto job = [setup = std::move(setup), capture_sender = std::move(capture_sender),
                capture_receiver = std::move(capture_receiver), &bridge,
                executable = std::move(executable), before = std::move(before)]() mutable {
        if (before)
            before();
        setup.fresh_start_consent = [](std::string_view text) {
            return gtk_move_aside_consent(text, "Quit");
        };
        // Damage found later: the library stays open until the user agrees.
        setup.damage_consent = [](std::string_view text) {
            return gtk_move_aside_consent(text, "Not Now");
        };
        auto state =
            setup_app(std::move(setup), std::move(capture_sender), std::move(capture_receiver));
        if (!state) {
            run_on_main([error = std::move(state.error())] {
                fatal_error(fmt::format("{}{}", kSetupHookPrefix, error));
            });
            return;
        }
        bridge.state_ready();
        run_on_main(setup_done);
        if (!executable.empty())
            forget_backup_once_started(executable);
    };
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error& error) {
        fatal_error(fmt::format("{}failed to spawn thread: {}", kSetupHookPrefix, error.what()));
    }
}

}  // namespace

bool display_configured() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

Bridge* running_bridge() {
    return running().bridge;
}

ShellWindow* running_main_window() {
    return running().window;
}

void after_setup(std::function<void()> job) {
    if (running().set_up) {
        job();
        return;
    }
    running().after_setup.push_back(std::move(job));
}

void set_before_restart(std::function<void()> hook) {
    running().before_restart = std::move(hook);
}

void exit_process(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

void run_desktop(CaptureSender capture_sender, CaptureReceiver capture_receiver,
                 ShellOptions options) {
    install_fatal_hook();
    running().main_thread = std::this_thread::get_id();
    // Blocks of 256 KiB and more (the page's answers as JSON text and their copies) get pages of
    // their own, handed back when freed: glibc would raise that threshold at the first such free
    // and keep every later one in its arenas, some 2.5 MB of the window's memory at rest.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Before the single-instance guard starts the bus's thread: it sets the environment.
    const WindowGl gl = keep_window_process_off_gl();
    // Read before an update can replace the file: the restart starts the installed program.
    const std::filesystem::path executable = running_executable();
    const AppContext context = build_app_context(options.page);
    // The first facility: a later start hands over here and ends before anything else.
    take_single_instance_guard(options.argv);

    if (!display_configured())
        build_failed("no display: neither DISPLAY nor WAYLAND_DISPLAY is set (run kestu "
                     "--headless to start without a window)");
    g_set_prgname("kestu");
    g_set_application_name(std::string(kProductName).c_str());
    if (!gtk_init_check(nullptr, nullptr))
        build_failed("cannot open the display");
    gtk_started(gl);
    set_error_box(gtk_error_box);

    // The page's stored data (local storage and the like) lives beside the library.
    const std::filesystem::path web_data = resolve_data_dir() / "webview";
    const std::string data_dir = (web_data / "data").string();
    const std::string cache_dir = (web_data / "cache").string();
    auto* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
        nullptr);
    // One local page: the web process gives back what it can drop (decoded images, the script
    // heap's garbage, font and layout caches) once it grows past a small share of a limit sized
    // for such a page, instead of at a share of the whole machine's memory. Never a kill: the
    // thresholds only ask it to shed caches.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
    auto* web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
                                                        "website-data-manager", data_manager,
                                                        "memory-pressure-settings", pressure,
                                                        nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_schemes(web_context, *context.page);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto& runtime = base::Runtime::shared();
    auto* bridge = new Bridge(
        content, Bridge::Options{options.commands != nullptr ? options.commands
                                                              : &commands::program_commands(),
                                 &managed_state(), &runtime});
    auto* window =
        new ShellWindow(*context.main_window, web_context, content, options.allow_automation);
    window->set_icon(context.window_icon, kWindowIconSize);
    if (options.allow_automation)
        allow_automation(web_context, *window);
    bridge->attach(window->view(), window->label());
    window->on_drag([bridge](std::string_view event, std::string payload) {
        bridge->emit(event, std::move(payload));
    });
    // Whether a close hides the window or ends the program is a stored setting: a close asked
    // while the set-up runs is decided once the state exists.
    window->on_close_requested([window] {
        after_setup([window] { handle_main_window_close(*window); });
        return true;
    });
    register_features(*bridge, *window,
                      FeatureOptions{options.argv, options.launch_link,
                                     [] {
                                         if (running().before_restart)
                                             running().before_restart();
                                     },
                                     [](int code) { request_exit(code); }, executable});
    UpdaterOptions updater;
    updater.settings = product_updater_settings();
    updater.current_version = std::string(kVersion);
    updater.executable = executable;
    register_updater(*bridge, std::make_shared<const Updater>(std::move(updater)));
    running().bridge = bridge;
    running().window = window;
    WindowRegistry::shared().add(window->label(), window);

    g_unix_signal_add(SIGINT, on_stop_signal, GINT_TO_POINTER(SIGINT));
    g_unix_signal_add(SIGTERM, on_stop_signal, GINT_TO_POINTER(SIGTERM));

    window->open();
    build_tray(*window);

    // FFmpeg loads once something needs it (a file the built-in decoder does not play, the
    // FFmpeg settings): its libraries and theirs, some 130, would otherwise take several MB of
    // the window's memory in a library the built-in decoder plays whole. The hold is never let
    // go (no exit may start the load on its way out), and the exit does not wait for it.
    [[maybe_unused]] static const auto* const ffmpeg_held = new decoder::ffmpeg::BackgroundLoadHold;

    // The set-up runs beside the loop: the window maps and its page loads meanwhile, and the
    // bridge holds the page's commands that need the state until it is made.
    SetupOptions setup;
    if (options.audio != nullptr)
        setup.engine.audio = *options.audio;
    setup.remote_server = product_remote_server_options();
    setup.emit = [bridge](std::string_view event, std::string payload) {
        bridge->emit(event, std::move(payload));
    };
    setup.restart = [argv = options.argv, executable] {
        run_on_main([argv, executable] {
            (void)restart_process(argv, executable, running().before_restart);
        });
    };
    start_setup(std::move(setup), std::move(capture_sender), std::move(capture_receiver),
                *bridge, executable, std::move(options.before_setup));

    gtk_main();
    exit_process(0);
}

}  // namespace kestu::app::shell
