/*
 * Connects the shell's feature commands to GTK, GIO and the process itself. register_features()
 * gives the bridge one handler per key; each takes the page's JSON arguments and answers through
 * its reply, either at once or, for the file dialogs, later from the dialog's response signal.
 * Arguments come from the page, so they are read through helpers that replace a missing or wrongly
 * typed value with a fallback. The handlers keep plain pointers to the window, which must
 * therefore outlive them.
 */
#include "app/shell/window/features.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "app/shell/config.hpp"
#include "app/shell/fatal.hpp"
#include "app/shell/window/bridge.hpp"
#include "app/shell/window/window.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kestu::app::shell {

namespace {

constexpr std::string_view kTarget = "kestu_app_lib::shell";

// A missing key and a value of another type both give the fallback, so a malformed argument does
// not throw: {"title": 5} with fallback "Open" yields "Open".
std::string string_or(const json::Json& object, std::string_view key, std::string fallback) {
    if (!object.is_object())
        return fallback;
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Only a JSON boolean counts; 1 or "true" gives the fallback.
bool bool_or(const json::Json& object, std::string_view key, bool fallback) {
    if (!object.is_object())
        return fallback;
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// The result refers into args or to a shared empty object, so it must not be kept longer than
// args. The empty object is allocated once and not freed, which keeps the reference valid for the
// life of the process.
const json::Json& options_of(const json::Json& args) {
    static const json::Json* empty = new json::Json(json::Json::object());
    if (!args.is_object())
        return *empty;
    auto found = args.find("options");
    return found != args.end() && found->is_object() ? *found : *empty;
}

void add_filters(GtkFileChooser* chooser, const json::Json& options) {
    auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array())
        return;
    for (const auto& entry : *filters) {
        if (!entry.is_object())
            continue;
        // A new filter has a floating reference, which the chooser takes over when it is added
        // below; it needs no unref here.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, string_or(entry, "name", "").c_str());
        if (auto extensions = entry.find("extensions");
            extensions != entry.end() && extensions->is_array()) {
            for (const auto& extension : *extensions) {
                if (!extension.is_string())
                    continue;
                const std::string ext = extension.get<std::string>();
                // GTK's patterns match case-sensitively; offer both common spellings.
                const std::string pattern = ext == "*" ? "*" : "*." + ext;
                // "PNG" adds "*.PNG" and "*.png". A bare "*" stays as it is, because "*.*" would
                // leave out names without a dot.
                gtk_file_filter_add_pattern(filter, pattern.c_str());
                if (ext != "*")
                    gtk_file_filter_add_pattern(filter, ("*." + base::to_lower_ascii(ext)).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

void set_default_path(GtkFileChooser* chooser, const json::Json& options, bool save) {
    const std::string path = string_or(options, "defaultPath", "");
    if (path.empty())
        return;
    // An existing directory is opened as the starting folder in either mode. Any other path is a
    // proposed name when saving, where the file need not exist yet, and a file to preselect when
    // opening.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
        g_autofree char* folder = g_path_get_dirname(path.c_str());
        g_autofree char* name = g_path_get_basename(path.c_str());
        // The directory part of a bare name such as "notes.txt" is ".", which would point the
        // dialog at the process's working directory. The folder is therefore set only if the path
        // has a slash: "/tmp/notes.txt" gives folder "/tmp" and name "notes.txt".
        if (path.find('/') != std::string::npos)
            gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
    } else {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
}

// The chosen file names as JSON texts; one that is not UTF-8 cannot reach the page.
json::OrderedJson chosen_paths(GtkFileChooser* chooser) {
    json::OrderedJson paths = json::OrderedJson::array();
    // The caller owns both the list and its strings, hence the full free below, after each name
    // has been copied.
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) {
        const std::string name = static_cast<const char*>(n->data);
        if (base::is_valid_utf8(name))
            paths.push_back(name);
        else
            KLOG_WARN(kTarget, "Chosen path is not valid UTF-8: {}", base::quote_for_log(base::utf8_lossy(name)));
    }
    g_slist_free_full(names, g_free);
    return paths;
}

// What a dialog needs to answer its call. It lives on the heap because run_dialog() returns as
// soon as the dialog is shown, before the user has chosen.
struct DialogCall {
    GtkFileChooserNative* dialog;
    bool multiple;
    FeatureReply reply;
};

// Takes back ownership of the DialogCall and frees it on return, so it may run only once per
// dialog.
void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    auto* chooser = GTK_FILE_CHOOSER(native);
    // Null is the answer for a cancelled dialog, and it is sent as a success, not an error. After
    // acceptance, a multiple choice gives an array even for one file, a single choice gives a
    // plain string, and a single choice whose name was dropped as invalid UTF-8 stays null.
    json::OrderedJson answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        json::OrderedJson paths = chosen_paths(chooser);
        if (call->multiple)
            answer = std::move(paths);
        else if (!paths.empty())
            answer = paths.front();
    }
    call->reply(FeatureAnswer{true, std::move(answer)});
    // Drops the reference run_dialog() got when it created the dialog; it comes last because the
    // chooser is read above.
    g_object_unref(native);
}

void run_dialog(GtkWindow* parent, const json::Json& args, bool save, FeatureReply reply) {
    const json::Json& options = options_of(args);
    // Saving ignores "directory" and "multiple": GTK's save action names exactly one file and does
    // not allow multiple selection.
    const bool directory = !save && bool_or(options, "directory", false);
    const bool multiple = !save && bool_or(options, "multiple", false);
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = string_or(options, "title", save ? "Save" : "Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options);
    set_default_path(chooser, options, save);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Ownership passes to the response handler, which is connected before the dialog is shown so
    // that no response can be missed.
    auto* call = new DialogCall{dialog, multiple, std::move(reply)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The value is captured at registration and copied into each answer, so this suits only values
// that stay fixed while the process runs.
FeatureHandler answer_with(json::OrderedJson value) {
    return [value](const json::Json&, FeatureReply reply) { reply(FeatureAnswer{true, value}); };
}

json::OrderedJson size_of(int width, int height) {
    return json::OrderedJson{{"width", width}, {"height", height}};
}

json::OrderedJson position_of(int x, int y) {
    return json::OrderedJson{{"x", x}, {"y", y}};
}

}  // namespace

std::string restart_process(const std::vector<std::string>& argv,
                            const std::filesystem::path& program,
                            const std::function<void()>& before) {
    KLOG_INFO(kTarget, "Restarting");
    // Runs even if the exec then fails, so whatever it releases is already gone when the error
    // comes back.
    if (before)
        before();
    // A successful exec discards the process's memory, including text still in stdio buffers, so
    // it is written out first.
    std::fflush(nullptr);
    // These pointers borrow the strings in argv, which must stay unchanged until the exec. The
    // cast is needed only because execv takes non-const pointers, and the list must end with a
    // null.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), args.data());
    // Reached only when execv failed. The text is built before logging, since later calls may
    // overwrite errno.
    const std::string error = fmt::format("cannot restart: {}", std::strerror(errno));
    KLOG_ERROR(kTarget, "{}", error);
    return error;
}

void register_features(Bridge& bridge, ShellWindow& window, FeatureOptions options) {
    const std::string version(kVersion);
    bridge.add_feature("plugin:app|version", answer_with(version));
    bridge.add_feature("plugin:app|shell_version", answer_with(version));
    bridge.add_feature("plugin:app|name", answer_with(std::string(kProductName)));
    bridge.add_feature("plugin:app|identifier", answer_with(std::string(kIdentifier)));
    // The About tab names it only when the build has one.
    bridge.add_feature("plugin:app|support_address", answer_with(std::string(support_address())));

    GtkWindow* parent = window.window();
    bridge.add_feature("plugin:dialog|open", [parent](const json::Json& args, FeatureReply reply) {
        run_dialog(parent, args, false, std::move(reply));
    });
    bridge.add_feature("plugin:dialog|save", [parent](const json::Json& args, FeatureReply reply) {
        run_dialog(parent, args, true, std::move(reply));
    });

    bridge.add_feature("plugin:shell|open", [launch = options.launch_link](const json::Json& args,
                                                                          FeatureReply reply) {
        const std::string path = string_or(args, "path", "");
        // A missing or non-string "path" becomes the empty string, which the link pattern refuses,
        // so the page gets an error and nothing is launched.
        if (auto opened = open_link(path, launch); !opened) {
            KLOG_WARN(kTarget, "{}", opened.error());
            reply(feature_error(opened.error()));
            return;
        }
        reply(FeatureAnswer{true, nullptr});
    });

    bridge.add_feature("plugin:process|restart",
                       [argv = options.argv, before = options.before_restart,
                        program = options.executable](const json::Json&, FeatureReply reply) {
                           // Successful replacement does not return, so the only answer the page
                           // can receive here is the failure.
                           reply(feature_error(restart_process(argv, program, before)));
                       });
    bridge.add_feature("plugin:process|exit", [exit = options.exit](const json::Json& args,
                                                                    FeatureReply reply) {
        // The exit code stays 0 unless the page sends an integer; {"code": "3"} and {"code": 3.5}
        // both exit with 0.
        int code = 0;
        if (auto found = args.find("code"); args.is_object() && found != args.end() &&
                                            found->is_number_integer())
            code = found->get<int>();
        if (!exit) {
            reply(feature_error("plugin:process|exit is not supported on this platform"));
            return;
        }
        exit(code);
    });

    // Queries of the window, and the maximise toggle; the page may not move, resize or hide it.
    ShellWindow* w = &window;
    // Wraps a function without arguments as a feature. It is called anew for each request, so the
    // page sees the window's current state, unlike the values given to answer_with().
    const auto query = [&bridge](std::string key, std::function<json::OrderedJson()> answer) {
        bridge.add_feature(std::move(key), [answer = std::move(answer)](const json::Json&,
                                                                         FeatureReply reply) {
            reply(FeatureAnswer{true, answer()});
        });
    };
    // GTK reports sizes and positions in logical pixels, while the page is answered in device
    // pixels: an 800 by 600 view at scale 2 answers 1600 by 1200. The factor is read per call
    // because it changes when the window moves to another monitor.
    const auto scale = [w] { return gtk_widget_get_scale_factor(GTK_WIDGET(w->window())); };
    query("plugin:window|inner_size", [w, scale] {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(w->view()), &a);
        return size_of(a.width * scale(), a.height * scale());
    });
    query("plugin:window|outer_size", [w, scale] {
        int width = 0, height = 0;
        gtk_window_get_size(w->window(), &width, &height);
        return size_of(width * scale(), height * scale());
    });
    query("plugin:window|inner_position", [w, scale] {
        int x = 0, y = 0;
        gtk_window_get_position(w->window(), &x, &y);
        return position_of(x * scale(), y * scale());
    });
    query("plugin:window|outer_position", [w, scale] {
        int x = 0, y = 0;
        gtk_window_get_position(w->window(), &x, &y);
        return position_of(x * scale(), y * scale());
    });
    query("plugin:window|scale_factor", [scale] { return json::OrderedJson(double(scale())); });
    query("plugin:window|title",
          [w] { return json::OrderedJson(std::string(gtk_window_get_title(w->window()))); });
    query("plugin:window|is_maximized", [w] { return json::OrderedJson(w->is_maximized()); });
    query("plugin:window|is_minimized", [w] { return json::OrderedJson(w->is_minimized()); });
    query("plugin:window|is_fullscreen", [w] { return json::OrderedJson(w->is_fullscreen()); });
    query("plugin:window|is_focused", [w] { return json::OrderedJson(w->is_focused()); });
    query("plugin:window|is_visible", [w] { return json::OrderedJson(w->is_visible()); });
    query("plugin:window|is_decorated",
          [w] { return json::OrderedJson(bool(gtk_window_get_decorated(w->window()))); });
    query("plugin:window|is_resizable",
          [w] { return json::OrderedJson(bool(gtk_window_get_resizable(w->window()))); });
    // Fixed answers, given without asking the window.
    for (const char* key : {"plugin:window|is_maximizable", "plugin:window|is_minimizable",
                            "plugin:window|is_closable", "plugin:window|is_enabled"})
        query(key, [] { return json::OrderedJson(true); });
    query("plugin:window|is_always_on_top", [] { return json::OrderedJson(false); });
    bridge.add_feature("plugin:window|internal_toggle_maximize",
                       [w](const json::Json&, FeatureReply reply) {
                           w->toggle_maximize();
                           reply(FeatureAnswer{true, nullptr});
                       });
}

}  // namespace kestu::app::shell
