#pragma once

// Adding single files to the library: the blocking work behind the command that scans a list of
// files. The audio files among them become tracks of the library "Individual Files" (created when
// missing, with no folders); tags are read on the data-parallel pool, everything is written in
// one transaction on the calling thread, and progress goes out once at the start and once at the
// end. No folder is walked, no CUE sheet read, nothing removed.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/scanner/library_changes.hpp"
#include "library/scanner/scan_progress.hpp"

namespace kestu::library {

inline constexpr std::string_view kIndividualFilesLibrary = "Individual Files";

// Answers the closing record (folder "Individual Files"), or the error text when the database
// cannot be opened or the library cannot be found or created. The cancel flag is cleared when the
// scan starts and read before each file. A file whose stored modified_at is not older than the
// file's is not read. A track that cannot be stored, or a commit that fails (then rolled back),
// counts its files as failed, never as added. `changes`, when given, receives what the task wrote
// (none when that is unknown or large).
std::expected<FolderScanProgress, std::string> scan_files_task(
    const std::shared_ptr<ScanProgressSink>& progress, const std::filesystem::path& db_path,
    const std::vector<std::filesystem::path>& paths,
    const std::shared_ptr<std::atomic<bool>>& cancel_flag,
    std::optional<LibraryChanges>* changes = nullptr);

}  // namespace kestu::library
