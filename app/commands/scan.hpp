#pragma once

// The scan-failure report of the scan commands, with the seam that opens it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "base/runtime.hpp"

namespace kestu::app::commands {

// Scans one folder as the scan command does (the folder text already checked as a path
// argument): the library's derived data are refreshed and the folder watched afterwards.
base::asio::awaitable<Result> scan_folder(std::shared_ptr<AppState> state, std::string path);

// Opens a file with the user's default application for it.
using ScanFailuresOpener =
    std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Registers `open_scan_failures` with the given way of opening the report.
void register_open_scan_failures(Registry& registry, ScanFailuresOpener open);

// Writes the report text to a new file of its own in the temporary folder and answers its path,
// or the system's error text.
std::expected<std::filesystem::path, std::string> write_scan_failures_report(std::string_view text);

}  // namespace kestu::app::commands
