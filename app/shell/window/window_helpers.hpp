#pragma once

// Finding, showing and toggling the main window, for the single-instance hand-over and the tray.
// Each operation looks the window up by its label when it runs; none keeps a reference.

#include <map>
#include <string>
#include <string_view>

namespace kestu::app::shell {

// The operations of a top-level window that the helpers use.
class AppWindow {
public:
    virtual ~AppWindow() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    // The window system's visibility flag; a minimised window that was not hidden is visible.
    virtual bool is_visible() const = 0;
};

// The program's windows by label (main context only).
class WindowRegistry {
public:
    void add(std::string label, AppWindow* window) { windows_[std::move(label)] = window; }
    void remove(std::string_view label);
    AppWindow* find(std::string_view label) const;

    // The process's registry, which the shell fills.
    static WindowRegistry& shared();

private:
    std::map<std::string, AppWindow*, std::less<>> windows_;
};

// The window labelled "main", or null.
AppWindow* get_main_window(const WindowRegistry& windows);
// Shows, restores and focuses the main window, each step whatever the one before did; nothing
// without a main window.
void show_main_window(const WindowRegistry& windows);
// Hides the main window when it is visible, else shows it through show_main_window.
void toggle_main_window(const WindowRegistry& windows);

}  // namespace kestu::app::shell
