#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestu::platform {

// Opens a file with the user's default application for it (xdg-open, started without a shell,
// its standard streams discarded) and waits for the launcher to exit. Answers the error text when
// the launcher cannot be started or exits with a failure status.
std::expected<void, std::string> open_with_default_application(const std::filesystem::path& file);

}  // namespace kestu::platform
