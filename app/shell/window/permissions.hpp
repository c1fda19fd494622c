#pragma once

// Which feature commands of the shell ("plugin:<feature>|<command>") the page may call. The table
// is fixed when the program is built: every granted key is granted to the window "main" for the
// page of the app's own origin, and nothing is granted to any other window or origin.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestu::app::shell {

// True for a feature command's key; every other name is one of the program's own commands.
bool is_feature_command(std::string_view name);

// The granted keys, sorted.
std::span<const std::string_view> granted_feature_commands();

// Where a call comes from.
struct Caller {
    std::string_view window_label;
    bool app_origin = false;  // the top document is the page of kestu://localhost
};

// Passes a granted key from the window "main" on the app's origin; refuses every other feature
// command with a text that names it. Own commands are not checked here.
std::expected<void, std::string> check_feature_command(std::string_view key, const Caller& caller);

}  // namespace kestu::app::shell
