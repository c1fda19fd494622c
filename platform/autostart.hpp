#pragma once

// Starting with the desktop session: an XDG autostart entry, kestu.desktop in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart). The entry is the registration; the
// program keeps no copy of the state and asks again every time.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestu::platform {

class Autostart {
  public:
    // The entry file for `executable` (the program started at log-in).
    Autostart(std::filesystem::path entry_file, std::filesystem::path executable);

    // The current user's entry for the running program. The folders are read from the
    // environment now; without XDG_CONFIG_HOME or HOME (absolute) every operation fails.
    static Autostart for_current_user();

    // The entry file, or none when the configuration folder cannot be found.
    const std::optional<std::filesystem::path>& entry_file() const { return entry_file_; }

    // The entry exists and is not marked Hidden=true.
    std::expected<bool, std::string> is_enabled() const;
    // Writes the entry (replacing an existing one at once, never half-written).
    std::expected<void, std::string> enable() const;
    // Removes the entry; without one there is nothing to do.
    std::expected<void, std::string> disable() const;

    // The desktop entry's text.
    std::string entry_text() const;

  private:
    Autostart() = default;

    std::optional<std::filesystem::path> entry_file_;
    std::filesystem::path executable_;
};

// The Exec= value running `executable` without arguments: quoted as desktop entries require.
std::string desktop_exec_value(std::string_view executable);

}  // namespace kestu::platform
