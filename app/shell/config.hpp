#pragma once

// The fixed description of the desktop program the shell starts from: product, version,
// identifier and the one main window. Nothing here changes while the program runs; the user's
// settings live in the library database.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/version.hpp"

namespace kestu::base {
class EmbeddedTable;
}

namespace kestu::app::shell {

inline constexpr std::string_view kProductName = "Kestu";
inline const std::string_view kVersion = base::version();
inline constexpr std::string_view kIdentifier = "org.kestu.player";
inline constexpr std::string_view kMainWindowLabel = "main";

// The page's one origin. Local storage is kept per origin, so it never changes between versions.
inline constexpr std::string_view kAppScheme = "kestu";
inline constexpr std::string_view kAppOrigin = "kestu://localhost";
// Local images for the page: "asset://localhost/" + the percent-encoded absolute path.
inline constexpr std::string_view kAssetScheme = "asset";

struct WindowConfig {
    std::string_view label;
    std::string_view url;  // the entry document, relative to the app origin
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    bool center;
    bool drag_drop;
};

inline constexpr WindowConfig kMainWindow{
    .label = kMainWindowLabel,
    .url = "index.html",
    .title = kProductName,
    .width = 1200,
    .height = 800,
    .min_width = 800,
    .min_height = 600,
    .center = true,
    .drag_drop = true,
};

// What the shell is built from: the configuration, the page's embedded files and the main
// window's default icon (16 x 16 RGBA rows).
struct AppContext {
    const WindowConfig* main_window = &kMainWindow;
    const base::EmbeddedTable* page = nullptr;
    std::span<const std::uint8_t> window_icon;
};

// The product's front end, compiled into the program.
const base::EmbeddedTable& product_page();

// The context for `page` (the product's when null), built on a thread of its own with an 8 MiB
// stack as the start-up has always done; a thread that cannot be created is a fatal error
// ("unable to create thread with 8MiB stack: {}").
AppContext build_app_context(const base::EmbeddedTable* page);

}  // namespace kestu::app::shell
