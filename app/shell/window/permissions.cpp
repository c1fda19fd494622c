/*
 * Decides whether a feature command from the page may run. A name is first recognised by its
 * prefix; then the caller's origin, its window and the exact key are checked in that order, and
 * the first failure gives the error text. The table is constant, so the checks share no changing
 * state and can run on any thread. Passing means only that the key is granted, not that a handler
 * is connected for it.
 */
#include "app/shell/window/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/shell/config.hpp"

namespace kestu::app::shell {

namespace {

constexpr std::string_view kPrefix = "plugin:";

// The default permission sets of the shell's core features (app, event, image, menu, path,
// resources, tray, webview, window: queries and the maximise toggle only) and of autostart,
// dialog, process, shell and updater. Nothing that moves, resizes, hides, shows, focuses or
// closes a window, creates a window or web view, or runs a program.
constexpr std::array<std::string_view, 105> kGranted{
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|support_address",
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:dialog|ask",
    "plugin:dialog|confirm",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|enabled",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
};

}  // namespace

// Looks at the prefix alone, so it sorts commands by kind without granting anything:
// "plugin:window|close" is a feature command, yet the check below refuses it.
bool is_feature_command(std::string_view name) {
    return name.starts_with(kPrefix);
}

// The span views static storage, so it stays valid for the whole run, and its keys come in the
// table's sorted order.
std::span<const std::string_view> granted_feature_commands() {
    return kGranted;
}

// The key is placed in the error texts as received, so a refusal names exactly what the page asked
// for.
std::expected<void, std::string> check_feature_command(std::string_view key, const Caller& caller) {
    if (!caller.app_origin)
        return std::unexpected(fmt::format("{} not allowed: the page is not Kestu's own", key));
    // A page of the right origin is still refused in another window, because the grants are meant
    // for the main window only; the message carries the label to tell this case from an ungranted
    // key.
    if (caller.window_label != kMainWindowLabel)
        return std::unexpected(
            fmt::format("{} not allowed on window \"{}\"", key, caller.window_label));
    // The search relies on the table being in ascending byte order; a key added out of place could
    // be refused although listed. The array's size must grow with it too, as a spare slot would
    // hold an empty key at the end and break the order. Matching is on the whole key:
    // "plugin:path|resolve" and "plugin:path|resolve_directory" each need their own entry, and no
    // wildcard exists.
    if (!std::ranges::binary_search(kGranted, key))
        return std::unexpected(fmt::format("{} not allowed", key));
    return {};
}

}  // namespace kestu::app::shell
