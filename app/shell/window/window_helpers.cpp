/*
 * Maps labels to windows it does not own and runs the main window's operations through AppWindow,
 * doing nothing when that window is absent.
 */
#include "app/shell/window/window_helpers.hpp"

#include "app/shell/config.hpp"

namespace kestu::app::shell {

void WindowRegistry::remove(std::string_view label) {
    // Only the entry goes, not the window, so a window must be removed before it is destroyed.
    if (auto found = windows_.find(label); found != windows_.end())
        windows_.erase(found);
}

AppWindow* WindowRegistry::find(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
}

WindowRegistry& WindowRegistry::shared() {
    // Created on first use and never deleted, so it stays valid for destructors that run at
    // program exit.
    static WindowRegistry* registry = new WindowRegistry;
    return *registry;
}

AppWindow* get_main_window(const WindowRegistry& windows) {
    return windows.find(kMainWindowLabel);
}

void show_main_window(const WindowRegistry& windows) {
    AppWindow* window = get_main_window(windows);
    if (window == nullptr)
        return;
    window->show();
    window->unminimize();
    window->focus();
}

void toggle_main_window(const WindowRegistry& windows) {
    AppWindow* window = get_main_window(windows);
    if (window == nullptr)
        return;
    if (window->is_visible())
        window->hide();
    else
        show_main_window(windows);
}

}  // namespace kestu::app::shell
