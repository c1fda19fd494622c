/*
 * Builds the GTK window around its web view and handles their signals in static functions, most of
 * which get the ShellWindow back through the data pointer. A file drag lives in one record, drag_,
 * shared by the four drag handlers. The first motion asks for the file list, its arrival becomes
 * the enter event, later motions become over events, and a leave or a drop clears the record.
 * Since the list arrives asynchronously, a drop can come before the enter event has been sent, and
 * the handlers allow for that.
 */
#include "app/shell/window/window.hpp"

#include <fmt/format.h>

#include "app/shell/window/bridge.hpp"
#include "app/shell/window/uri_list.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace kestu::app::shell {

namespace {

constexpr std::string_view kTarget = "kestu_app_lib::shell";

GdkAtom uri_list_atom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

// Interned atoms are unique for a name, so comparing them is enough. The list belongs to the drag
// context and is not freed.
bool offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom())
            return true;
    }
    return false;
}

// The GdkWindow exists only once the widget is realized. Before that the state is empty, so the
// window counts as neither minimized nor fullscreen.
GdkWindowState window_state(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

// Frames of the page may show only the app's own documents; a blank frame is the page's own.
bool allowed_in_view(std::string_view uri) {
    return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace

// A null argument leaves its key out, and the position needs both coordinates. Null paths with x 3
// and y 4 give an object holding only "position"; an empty list still writes "paths", as an empty
// array.
std::string drag_payload(const std::vector<std::string>* paths, const int* x, const int* y) {
    json::OrderedJson payload = json::OrderedJson::object();
    if (paths != nullptr)
        payload["paths"] = *paths;
    if (x != nullptr && y != nullptr)
        payload["position"] = json::OrderedJson{{"x", *x}, {"y", *y}};
    return json::to_text(payload);
}

// The configuration is kept by reference and read again in open, so it must still exist then.
ShellWindow::ShellWindow(const WindowConfig& config, WebKitWebContext* context,
                         WebKitUserContentManager* content, bool automated)
    : label_(config.label), config_(config) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    const std::string title(config.title);
    gtk_window_set_title(window_, title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, TRUE);
    if (config.center)
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    // These three properties can be set only while the view is constructed, which is why it is
    // made through g_object_new.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content,
                                         "is-controlled-by-automation", automated, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page's console on standard output: for developers, and for the window tests.
    if (const char* console = g_getenv("KESTU_WEB_CONSOLE"); console != nullptr && *console != '\0')
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // The container takes over the new view's floating reference, so destroying the window
    // releases the view too.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // The handlers keep this object's address, so it must stay where it is while the widgets can
    // emit signals.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&ShellWindow::on_decide_policy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&ShellWindow::on_delete), this);
    // When this is off, file drags are left to the view's own handling.
    if (config.drag_drop) {
        g_signal_connect(view_, "drag-motion", G_CALLBACK(&ShellWindow::on_drag_motion), this);
        g_signal_connect(view_, "drag-leave", G_CALLBACK(&ShellWindow::on_drag_leave), this);
        g_signal_connect(view_, "drag-drop", G_CALLBACK(&ShellWindow::on_drag_drop), this);
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(&ShellWindow::on_drag_data),
                         this);
    }
}

ShellWindow::~ShellWindow() {
    if (window_ != nullptr)
        gtk_widget_destroy(GTK_WIDGET(window_));
}

void ShellWindow::open() {
    const std::string uri = fmt::format("{}/{}", kAppOrigin, config_.url);
    webkit_web_view_load_uri(view_, uri.c_str());
    // This shows the view as well; show and hide later act on the top-level window alone.
    gtk_widget_show_all(GTK_WIDGET(window_));
}

void ShellWindow::set_icon(std::span<const std::uint8_t> rgba, int size) {
    // A buffer of the wrong length is ignored and the icon stays as it was. A size of 16 needs 16
    // * 16 * 4 = 1024 bytes; the cast makes the product a size_t and not an int.
    if (size <= 0 || rgba.size() != static_cast<std::size_t>(size) * size * 4)
        return;
    // Wraps the pixels without copying them. The pixbuf takes its own reference on the wrapper,
    // not on the caller's memory.
    GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
}

void ShellWindow::show() {
    gtk_widget_show(GTK_WIDGET(window_));
}

void ShellWindow::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
}

void ShellWindow::unminimize() {
    gtk_window_deiconify(window_);
}

void ShellWindow::focus() {
    gtk_window_present(window_);
}

bool ShellWindow::is_visible() const {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool ShellWindow::is_maximized() const {
    return gtk_window_is_maximized(window_);
}

bool ShellWindow::is_minimized() const {
    return (window_state(window_) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool ShellWindow::is_fullscreen() const {
    return (window_state(window_) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

bool ShellWindow::is_focused() const {
    return gtk_window_is_active(window_);
}

void ShellWindow::toggle_maximize() {
    if (is_maximized())
        gtk_window_unmaximize(window_);
    else
        gtk_window_maximize(window_);
}

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
    // This test has to come before the cast below: a response decision is of another type, while
    // navigations and new windows share the navigation type. FALSE leaves the decision to WebKit's
    // default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // New windows never open, and the view never leaves the app's page: not for a link, a
    // redirect, a dropped file or a script. Links reach the browser through the shell's open.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        allowed_in_view(uri))
        return FALSE;
    KLOG_DEBUG(kTarget, "Navigation refused: {}", uri != nullptr ? uri : "");
    webkit_policy_decision_ignore(decision);
    // TRUE says the decision has been made; otherwise WebKit would go on to its default handling.
    return TRUE;
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    // TRUE stops GTK's default for this event, which destroys the window. Without a handler the
    // window closes.
    if (window->close_handler_ && window->close_handler_())
        return TRUE;
    return FALSE;
}

void ShellWindow::send_drag(std::string_view event, std::string payload) {
    if (drag_sink_)
        drag_sink_(event, std::move(payload));
}

// File drags are ours from the first motion on: WebKit never sees them, so it never navigates
// to a dropped file. Other drags (text inside the page) stay WebKit's.
gboolean ShellWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                     guint time, gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    if (!offers_files(context))
        return FALSE;
    // Returning TRUE from a motion obliges the handler to report a status, so each motion over the
    // view is answered with a copy.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    auto& drag = window->drag_;
    drag.x = x;
    drag.y = y;
    // A new context means a new drag: the record starts afresh and the list is requested once.
    // Motions before its arrival send nothing but still move the position, so motions at (10, 10)
    // and (12, 15) give an enter event at (12, 15).
    if (drag.context != context) {
        drag = FileDrag{context, false, false, x, y};
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    } else if (drag.entered) {
        window->send_drag("kestu://drag-over", drag_payload(nullptr, &x, &y));
    }
    return TRUE;
}

void ShellWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint,
                                gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    if (window->drag_.context != context)
        return;
    // This signal has no return value to claim it with, so its emission is stopped by name. Leaves
    // of other drags have already gone through above.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave just before a drop: decide once the drop has had its turn.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* w = static_cast<ShellWindow*>(data);
            // With dropping set, the record is still needed by on_drag_data. A null context means
            // the drop's data has already come and cleared it.
            if (!w->drag_.dropping && w->drag_.context != nullptr) {
                // The page hears of a leave only if it was told of the enter.
                if (w->drag_.entered)
                    w->send_drag("kestu://drag-leave", "{}");
                w->drag_ = FileDrag{};
            }
            return G_SOURCE_REMOVE;
        },
        window);
}

gboolean ShellWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                   guint time, gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    if (!offers_files(context))
        return FALSE;
    window->drag_.context = context;
    // The flag makes on_drag_data treat the list requested below as the drop. The entered flag is
    // left alone, since it says whether the page has had its enter event.
    window->drag_.dropping = true;
    window->drag_.x = x;
    window->drag_.y = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void ShellWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                               GtkSelectionData* data, guint, guint time, gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    auto& drag = window->drag_;
    // Data for other drags passes on to the view's own handling.
    if (drag.context != context)
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(data);
    const gint length = gtk_selection_data_get_length(data);
    // A failed transfer has null data or a negative length. It gives an empty list, and the event
    // is still sent, with no paths.
    const std::string list = bytes != nullptr && length > 0
                                 ? std::string(reinterpret_cast<const char*>(bytes),
                                               static_cast<std::size_t>(length))
                                 : std::string();
    const auto paths = paths_from_uri_list(list);
    if (drag.dropping) {
        // A drop can overtake the first list; the page then gets the enter event now, so it always
        // precedes the drop.
        if (!drag.entered)
            window->send_drag("kestu://drag-enter", drag_payload(&paths, &drag.x, &drag.y));
        window->send_drag("kestu://drag-drop", drag_payload(&paths, &drag.x, &drag.y));
        // Reports success to the source and, with FALSE, does not ask it to delete the files as a
        // move would.
        gtk_drag_finish(context, TRUE, FALSE, time);
        drag = FileDrag{};
    } else if (!drag.entered) {
        // Set once for a drag, so a second list without a drop sends no second enter event. From
        // here on motions send over events.
        drag.entered = true;
        window->send_drag("kestu://drag-enter", drag_payload(&paths, &drag.x, &drag.y));
    }
}

}  // namespace kestu::app::shell
