/*
 * Carries what a running scan reports from shared state to JSON. The scan writes counters, a
 * current file and failures into one state object; a snapshot copies them out, a folder record is
 * made from the snapshot, and that record becomes the JSON text. Texts and lists are guarded by
 * mutexes and handed out as copies, so a reader holds no lock while it formats or sends them.
 */
#include "library/scanner/scan_progress.hpp"

#include <fmt/format.h>

#include "library/database/records.hpp"

namespace kestu::library {

void ScanProgressState::set_current_file(std::string text) {
    const std::lock_guard lock(current_file_mutex_);
    current_file_ = std::move(text);
}

void ScanProgressState::record_failure(std::filesystem::path path, std::string error) {
    const std::lock_guard lock(failures_mutex_);
    failures_.push_back(ScanFailure{std::move(path), std::move(error)});
}

// The counters are loaded one by one, outside the locks, so while files are still being worked on
// the numbers may come from slightly different moments. The two mutexes are taken one after the
// other and never together, so they need no lock order.
ScanProgressSnapshot ScanProgressState::snapshot(bool is_complete) const {
    ScanProgressSnapshot copy;
    copy.files_found = files_found;
    copy.files_scanned = files_scanned.load();
    copy.files_added = files_added.load();
    copy.files_updated = files_updated.load();
    copy.files_failed = files_failed.load();
    copy.is_complete = is_complete;
    // A finished scan has no current file: the field keeps its default, whatever text was set
    // last.
    if (!is_complete) {
        const std::lock_guard lock(current_file_mutex_);
        copy.current_file = current_file_;
    }
    {
        const std::lock_guard lock(failures_mutex_);
        copy.failures = failures_;
    }
    return copy;
}

void RefreshFailures::add(std::string text) {
    const std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
}

// None when nothing failed, which add_progress_notice accepts and ignores. The texts "a", "b" and
// "c" give "a; b; c".
std::optional<std::string> RefreshFailures::text() const {
    const std::lock_guard lock(mutex_);
    if (texts_.empty()) {
        return std::nullopt;
    }
    std::string joined = texts_.front();
    for (std::size_t k = 1; k < texts_.size(); ++k) {
        joined.append("; ").append(texts_[k]);
    }
    return joined;
}

// The text goes into the error field, after what is already there: "a" and then "b" give "a; b".
void add_progress_notice(FolderScanProgress& progress, std::optional<std::string> text) {
    if (!text) {
        return;
    }
    progress.error = progress.error ? fmt::format("{}; {}", *progress.error, *text)
                                    : std::move(*text);
}

// Leaves error and notice at their defaults, and does not carry files_updated over.
FolderScanProgress make_folder_scan_progress(std::string folder,
                                             const ScanProgressSnapshot& snapshot) {
    FolderScanProgress progress;
    progress.folder = std::move(folder);
    progress.files_found = snapshot.files_found;
    progress.files_scanned = snapshot.files_scanned;
    progress.files_added = snapshot.files_added;
    progress.files_failed = snapshot.files_failed;
    progress.current_file = snapshot.current_file;
    progress.is_complete = snapshot.is_complete;
    progress.failed_files.reserve(snapshot.failures.size());
    for (const ScanFailure& failure : snapshot.failures) {
        progress.failed_files.emplace_back(path_text(failure.path), failure.error);
    }
    return progress;
}

json::OrderedJson to_json(const FolderScanProgress& progress) {
    json::OrderedJson failed = json::OrderedJson::array();
    for (const auto& [path, error] : progress.failed_files) {
        // Each failure is a two-element array, the path first and then its error.
        failed.push_back(json::OrderedJson::array({path, error}));
    }
    json::OrderedJson object = json::OrderedJson::object();
    object["folder"] = progress.folder;
    object["files_found"] = progress.files_found;
    object["files_scanned"] = progress.files_scanned;
    object["files_added"] = progress.files_added;
    object["files_failed"] = progress.files_failed;
    object["current_file"] = json::optional_json(progress.current_file);
    object["is_complete"] = progress.is_complete;
    object["failed_files"] = std::move(failed);
    object["error"] = json::optional_json(progress.error);
    // The key is left out when there is no notice, while current_file and error are written every
    // time.
    if (progress.notice) {
        object["notice"] = *progress.notice;
    }
    return object;
}

std::string serialize_scan_progress(const FolderScanProgress& progress) {
    return json::to_text(to_json(progress));
}

// The callback shares ownership of the sink, which therefore lives at least as long as the
// callback does. A null sink is accepted, and the snapshots are then dropped. The folder is copied
// for each report, as the callback can run many times.
ProgressCallback report_scan_progress(std::string folder, std::shared_ptr<ScanProgressSink> sink) {
    return
        [folder = std::move(folder), sink = std::move(sink)](const ScanProgressSnapshot& snapshot) {
            if (sink) {
                sink->scan_progress(make_folder_scan_progress(folder, snapshot));
            }
        };
}

}  // namespace kestu::library
