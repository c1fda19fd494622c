#pragma once

// The progress of one running scan: counters, the file read last and the files that failed,
// shared by the scanning thread and the pool threads that read files; the plain copy of it that
// reports and results carry; and the record the front end receives.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace kestu::library {

// One file whose reading or storing failed: its path and the display text of the error.
struct ScanFailure {
    std::filesystem::path path;
    std::string error;

    bool operator==(const ScanFailure&) const = default;
};

// A plain copy of the progress. `current_file` is none in the copy that closes a scan.
struct ScanProgressSnapshot {
    std::vector<ScanFailure> failures;
    std::optional<std::string> current_file;
    std::uint64_t files_found = 0;
    std::uint64_t files_scanned = 0;
    std::uint64_t files_added = 0;
    std::uint64_t files_updated = 0;
    std::uint64_t files_failed = 0;
    bool is_complete = false;

    bool operator==(const ScanProgressSnapshot&) const = default;
};

// What a scan reports after each step: called on the scanning thread only.
using ProgressCallback = std::function<void(const ScanProgressSnapshot&)>;

// The shared progress of one scan. The counters are raised with atomic increments by whichever
// thread decides; the current file and the failure list each have their own lock, never held
// together. A thread that throws while holding one simply releases it: nothing is left half
// written, so there is no broken state to guard against.
class ScanProgressState {
  public:
    explicit ScanProgressState(std::uint64_t files_found) : files_found(files_found) {}
    ScanProgressState(const ScanProgressState&) = delete;
    ScanProgressState& operator=(const ScanProgressState&) = delete;

    const std::uint64_t files_found;
    std::atomic<std::uint64_t> files_scanned{0};
    std::atomic<std::uint64_t> files_added{0};
    std::atomic<std::uint64_t> files_updated{0};
    std::atomic<std::uint64_t> files_failed{0};

    void set_current_file(std::string text);
    // Appends one failure; the list keeps the order in which the appends took the lock.
    void record_failure(std::filesystem::path path, std::string error);

    // The counters are read one by one, not as one consistent cut. A complete snapshot carries no
    // current file.
    ScanProgressSnapshot snapshot(bool is_complete) const;

  private:
    mutable std::mutex current_file_mutex_;
    std::optional<std::string> current_file_;
    mutable std::mutex failures_mutex_;
    std::vector<ScanFailure> failures_;
};

// The progress record the front end receives (event "scan-progress") and the scan commands
// answer. It has no files_updated: only the completion logs show that.
struct FolderScanProgress {
    std::string folder;
    std::uint64_t files_found = 0;
    std::uint64_t files_scanned = 0;
    std::uint64_t files_added = 0;
    std::uint64_t files_failed = 0;
    std::optional<std::string> current_file;
    bool is_complete = false;
    // (path text, error text), in the order the failures were recorded.
    std::vector<std::pair<std::string, std::string>> failed_files;
    // In the closing record: what could not be brought up to date once the files were stored
    // (the search index, the folder tree, the album and artist lists), so that a scan whose
    // results cannot be found is not reported as a plain success. None when all went well.
    std::optional<std::string> error;
    // In the closing record: the folders whose tracks were kept although the scan did not find
    // their files (empty, unreadable or not mounted); a notice, not a failure. In the JSON form
    // only when there is one.
    std::optional<std::string> notice;

    bool operator==(const FolderScanProgress&) const = default;
};

// What a refresh after a scan could not bring up to date, each as its warning says it; appended
// to from the threads of one refresh.
class RefreshFailures {
  public:
    void add(std::string text);
    // The texts joined by "; ", none when nothing failed.
    std::optional<std::string> text() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// Adds a text to what the closing record tells (its `error`), after what it tells already,
// joined by "; "; none adds nothing.
void add_progress_notice(FolderScanProgress& progress, std::optional<std::string> text);

// The record of one snapshot for the folder text; failure paths are written as text, each
// ill-formed UTF-8 sequence replaced by U+FFFD.
FolderScanProgress make_folder_scan_progress(std::string folder,
                                             const ScanProgressSnapshot& snapshot);

// The object with the keys folder, files_found, files_scanned, files_added, files_failed,
// current_file (null when absent), is_complete, failed_files ([path, error] pairs) and error
// (null when none), in that order.
json::OrderedJson to_json(const FolderScanProgress& progress);
// Its compact text.
std::string serialize_scan_progress(const FolderScanProgress& progress);

// Where a scan's progress records go: the application sends them to the front end. Called from
// the thread that runs the scan; a record that cannot be delivered is the sink's affair.
class ScanProgressSink {
  public:
    virtual ~ScanProgressSink() = default;
    virtual void scan_progress(const FolderScanProgress& progress) = 0;
};

// The progress callback of a folder scan: each snapshot becomes a record for `folder` and goes to
// the sink. A null sink drops them.
ProgressCallback report_scan_progress(std::string folder, std::shared_ptr<ScanProgressSink> sink);

}  // namespace kestu::library
