#pragma once

// The main window: a GTK window holding the web view, built from the window configuration. It
// keeps its page on the app's origin, turns files dropped on it into the page's drag-and-drop
// events, and offers the few window operations the rest of the program needs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/config.hpp"
#include "app/shell/window/window_helpers.hpp"

namespace kestu::app::shell {

class ShellWindow final : public AppWindow {
public:
    // Sends a drag-and-drop event ("kestu://drag-enter" ...) with its JSON payload.
    using DragSink = std::function<void(std::string_view event, std::string payload)>;
    // Asked when the user closes the window; true keeps it open.
    using CloseHandler = std::function<bool()>;

    // `automated`: the view is made for a WebDriver session to drive (it cannot become one
    // later).
    ShellWindow(const WindowConfig& config, WebKitWebContext* context,
                WebKitUserContentManager* content, bool automated = false);
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    const std::string& label() const { return label_; }
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    // Loads the entry document and shows the window, centred when the configuration says so.
    void open();
    // Sets the window's icon from square RGBA rows of `size` pixels (kept by the caller for the
    // window's life).
    void set_icon(std::span<const std::uint8_t> rgba, int size);

    void on_drag(DragSink sink) { drag_sink_ = std::move(sink); }
    void on_close_requested(CloseHandler handler) { close_handler_ = std::move(handler); }

    void show() override;
    void hide() override;
    void unminimize() override;
    void focus() override;
    bool is_visible() const override;
    bool is_maximized() const;
    bool is_minimized() const;
    bool is_fullscreen() const;
    bool is_focused() const;
    void toggle_maximize();

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                   guint time, gpointer self);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time,
                              gpointer self);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer self);
    static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                             GtkSelectionData* data, guint info, guint time, gpointer self);
    void send_drag(std::string_view event, std::string payload);

    std::string label_;
    const WindowConfig& config_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    DragSink drag_sink_;
    CloseHandler close_handler_;

    // The file drag over the window now: entered once its paths have arrived.
    struct FileDrag {
        GdkDragContext* context = nullptr;
        bool entered = false;
        bool dropping = false;
        int x = 0;
        int y = 0;
    } drag_;
};

// The JSON payloads of the drag-and-drop events.
std::string drag_payload(const std::vector<std::string>* paths, const int* x, const int* y);

}  // namespace kestu::app::shell
