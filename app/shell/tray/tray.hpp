#pragma once

// The tray icon: a StatusNotifierItem on the session bus with its menu exported over the D-Bus
// menu interface (com.canonical.dbusmenu), the protocol that Linux desktops and their tray
// extensions speak. A left click on the icon reaches us as `Activate`; the menu is drawn by the
// tray host and its clicks come back as `Event` calls.
//
// The tray knows nothing of windows or the engine: every click becomes a TrayAction handed to one
// callback, on the thread whose main context was current when the tray was made (the GTK main
// thread in the program).

#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::app::shell {

// What a tray click asks for.
enum class TrayAction { ToggleWindow, PlayPause, Next, Previous, Quit };

// One entry of the tray menu: an item with its id and text, or a separator (both empty).
struct TrayMenuEntry {
    std::string_view id;
    std::string_view label;
    bool separator() const { return id.empty(); }
};

// The menu from top to bottom; it never changes.
inline constexpr std::array<TrayMenuEntry, 7> kTrayMenu{{
    {"show_hide", "Show/Hide"},
    {"", ""},
    {"play_pause", "Play/Pause"},
    {"next", "Next"},
    {"previous", "Previous"},
    {"", ""},
    {"quit", "Quit"},
}};

// The action of a menu item id (exact, case-sensitive); none for any other id.
std::optional<TrayAction> tray_menu_action(std::string_view id);

// What the tray host reports of the icon itself.
enum class TrayIconEvent { Activate, SecondaryActivate, ContextMenu, Scroll };

// Only a primary click (`Activate`, the host's left click) toggles the window; the host opens the
// menu itself on the context click.
std::optional<TrayAction> tray_icon_action(TrayIconEvent event);

// An icon image as the protocol carries it: ARGB32 pixels, each in network byte order.
struct TrayImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
};

// Converts RGBA rows (`stride` bytes apart, non-premultiplied) to the protocol's ARGB form.
TrayImage tray_image_from_rgba(std::int32_t width, std::int32_t height, std::size_t stride,
                               const std::uint8_t* rgba);

struct TrayOptions {
    std::string id = "kestu";
    std::string tooltip = "Kestu";
    std::optional<TrayImage> image;  // none: the themed icon `icon_name`, if any
    std::string icon_name;
    std::function<void(TrayAction)> on_action;
    // Told each time the item becomes registered with a watcher or loses it.
    std::function<void(bool registered)> on_registered_changed;
};

// The log target of the tray's few lines (the host coming and going).
inline constexpr std::string_view kTrayLogTarget = "kestu_app_lib::tray";

class Tray {
  public:
    // Exports the item and its menu on `connection` (the session bus when null) and registers
    // with the StatusNotifierWatcher as soon as one is on the bus. Fails only when there is no
    // bus or the objects cannot be exported.
    static std::expected<std::unique_ptr<Tray>, std::string> create(TrayOptions options,
                                                                    GDBusConnection* connection =
                                                                        nullptr);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Whether a watcher has accepted the item (so a hidden window can be brought back).
    bool registered() const { return registered_; }
    // Waits until everything sent on the bus has left, such as the answer to a click that ends
    // the program.
    void flush();
    // The bus name the item is registered under.
    const std::string& service_name() const { return service_name_; }

    // The object paths of the item and of its menu.
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";

  private:
    explicit Tray(TrayOptions options, GDBusConnection* connection);
    std::expected<void, std::string> start();
    void set_registered(bool registered);
    void register_with_watcher();

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
    static void on_register_done(GObject* source, GAsyncResult* result, gpointer self);
    static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self);
    static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer self);
    void dispatch(std::optional<TrayAction> action) const;

    TrayOptions options_;
    GDBusConnection* connection_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::string service_name_;
    bool name_owned_ = false;
    guint item_registration_ = 0;
    guint menu_registration_ = 0;
    guint watch_ = 0;
    bool registered_ = false;
    bool missing_logged_ = false;
};

}  // namespace kestu::app::shell
