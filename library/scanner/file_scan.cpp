/*
 * Brings a list of single files into the library in phases. The pool first decides for each file
 * whether it needs reading and extracts its tags; the calling thread then links and stores the
 * results one by one in a single transaction. After that the recorder fills in album details and
 * hands over what was written. The pool tasks and the storing loop count into one
 * ScanProgressState, from which the closing record is made.
 */
#include "library/scanner/file_scan.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "library/database/database.hpp"
#include "library/metadata/extract_metadata.hpp"
#include "library/scanner/scan_internal.hpp"
#include "library/scanner/scanner.hpp"

namespace kestu::library {

namespace fs = std::filesystem;

namespace {

// Made only for a file whose tags were read in this run; cancelled, unchanged and failed files
// leave an empty optional instead.
struct ReadResult {
    Track track;
    bool is_new = false;
};

// Stored modified_at by path key, so "/a//b.flac" finds "/a/b.flac".
using StoredTimes = std::unordered_map<std::string, std::int64_t>;

// Whether the file lies in a place marked for reading again.
bool marked_for_reading(const fs::path& path, const std::vector<std::string>& reread) {
    return std::ranges::any_of(
        reread, [&](const std::string& place) { return path_is_within(path.native(), place); });
}

// Runs on several pool threads at once, so it gets no database: all it compares with was loaded
// beforehand. A marked file skips the time check but still counts as known, so storing it adds to
// the updated files, not to the added ones.
std::optional<ReadResult> process_individual_file(const fs::path& path,
                                                  const std::atomic<bool>* cancel_flag,
                                                  const StoredTimes& stored,
                                                  const std::vector<std::string>& reread,
                                                  ScanProgressState& state,
                                                  std::int64_t library_id) {
    if (cancel_flag && cancel_flag->load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    // With nothing stored there is no need to build a path key for each file.
    const auto known = stored.empty() ? stored.end() : stored.find(path_key(path.native()));
    if (known != stored.end() && !marked_for_reading(path, reread)) {
        std::error_code ec;
        const auto written = fs::last_write_time(path, ec);
        if (ec) {
            return std::nullopt;
        }
        // Both times are whole seconds, and equal counts as unchanged: with 1700 stored, a file
        // written at 1700 is skipped and one written at 1701 is read. A skipped file still counts
        // as updated, so of ten files with seven unchanged, two reread and one new, the record
        // says nine updated and one added.
        if (known->second >= unix_seconds_or_zero(written)) {
            state.files_scanned.fetch_add(1);
            state.files_updated.fetch_add(1);
            return std::nullopt;
        }
    }
    auto track = extract_metadata(path, library_id);
    if (!track) {
        const std::string error = track.error().text();
        KLOG_DEBUG(kScannerLogTarget, "Failed to process {}: {}", path_text(path), error);
        state.files_scanned.fetch_add(1);
        state.files_failed.fetch_add(1);
        state.record_failure(path, error);
        return std::nullopt;
    }
    state.files_scanned.fetch_add(1);
    return ReadResult{std::move(*track), known == stored.end()};
}

void report(const std::shared_ptr<ScanProgressSink>& progress,
            const ScanProgressSnapshot& snapshot) {
    if (progress) {
        progress->scan_progress(
            make_folder_scan_progress(std::string(kIndividualFilesLibrary), snapshot));
    }
}

}  // namespace

std::expected<FolderScanProgress, std::string> scan_files_task(
    const std::shared_ptr<ScanProgressSink>& progress, const fs::path& db_path,
    const std::vector<fs::path>& paths, const std::shared_ptr<std::atomic<bool>>& cancel_flag,
    std::optional<LibraryChanges>* changes) {
    auto opened = Database::open(db_path);
    if (!opened) {
        return std::unexpected(opened.error().text());
    }
    Database& db = *opened;
    auto library = db.get_or_create_named_library(kIndividualFilesLibrary);
    if (!library) {
        return std::unexpected(library.error().text());
    }
    const std::int64_t library_id = *library;
    // Also what tells which albums the files gave tracks, for their years and genres.
    ChangeRecorder recorder(db);
    if (changes != nullptr) {
        *changes = LibraryChanges{};  // nothing written, unless the files below are
    }
    if (cancel_flag) {
        cancel_flag->store(false);
    }
    const auto started = std::chrono::steady_clock::now();

    std::vector<fs::path> audio;
    for (const fs::path& path : paths) {
        if (is_audio_file(path)) {
            audio.push_back(path);
        }
    }
    KLOG_INFO(kScannerLogTarget, "Scanning {} individual audio files", audio.size());
    if (audio.empty()) {
        FolderScanProgress empty;
        empty.folder = std::string(kIndividualFilesLibrary);
        empty.is_complete = true;
        return empty;
    }

    ScanProgressState state(audio.size());
    report(progress, state.snapshot(false));

    StoredTimes stored;
    // When this read fails the map stays empty, so every file is read and counts as new. Of two
    // stored paths with the same key, emplace keeps the first one's time.
    if (auto times = db.get_path_mtimes()) {
        for (const auto& [text, modified_at] : *times) {
            stored.emplace(path_key(text), modified_at);
        }
    }

    // Single files marked for reading again are read whatever their times, and marked no more.
    std::vector<std::string> reread = db.get_reread_paths().value_or(std::vector<std::string>{});
    // One slot per file, and each task writes only its own, so no lock is needed. parallel_for
    // returns once all tasks have ended, and the loop below then stores the tracks in the order of
    // the list.
    std::vector<std::optional<ReadResult>> results(audio.size());
    tbb::parallel_for(std::size_t{0}, audio.size(), [&](std::size_t i) {
        results[i] = process_individual_file(audio[i], cancel_flag.get(), stored, reread, state,
                                             library_id);
    });
    const std::size_t marked = reread.size();
    // The arguments are the other way round from marked_for_reading: a mark goes only when it lies
    // within one of the scanned files. A mark on the folder "/m" survives a scan of "/m/a.flac",
    // as other files in that folder may still be waiting.
    std::erase_if(reread, [&](const std::string& place) {
        return std::ranges::any_of(
            audio, [&](const fs::path& path) { return path_is_within(place, path.native()); });
    });

    (void)db.execute_sql("BEGIN TRANSACTION");
    // Counted apart from the shared state until the commit succeeds, because a rollback must not
    // leave tracks reported as added or updated.
    std::uint64_t added = 0;
    std::uint64_t updated = 0;
    std::vector<fs::path> written;
    for (auto& result : results) {
        if (!result) {
            continue;
        }
        scan_detail::link_track(db, result->track);
        if (auto stored_id = db.upsert_track(result->track); !stored_id) {
            const std::string error = stored_id.error().text();
            KLOG_WARN(kScannerLogTarget, "Failed to store {}: {}", path_text(result->track.path),
                      error);
            state.files_failed.fetch_add(1);
            state.record_failure(result->track.path, error);
            continue;
        }
        ++(result->is_new ? added : updated);
        written.push_back(result->track.path);
    }
    if (auto committed = db.execute_sql("COMMIT"); committed) {
        state.files_added.fetch_add(added);
        state.files_updated.fetch_add(updated);
        // Written back only when a mark was taken out. After a cancellation the marks stay, since
        // some of the marked files may not have been read.
        if (reread.size() != marked && !(cancel_flag && cancel_flag->load())) {
            (void)db.set_reread_paths(reread);
        }
    } else {
        // Left open, the transaction would swallow later writes of this connection and vanish
        // with it; the tracks in it are not in the library, so they count as failed.
        (void)db.execute_sql("ROLLBACK");
        const std::string error = committed.error().text();
        KLOG_WARN(kScannerLogTarget, "Failed to commit {} individual files: {}", written.size(),
                  error);
        for (const fs::path& path : written) {
            state.files_failed.fetch_add(1);
            state.record_failure(path, error);
        }
    }

    // Must come before collect, which drops the table of touched albums; afterwards this call
    // would go over the whole library. The album rows it changes are also recorded that way. After
    // a rollback the rows recorded during the transaction are gone too, as SQLite rolls back
    // temporary tables with the rest.
    if (auto derived = recorder.derive_album_details(); !derived) {
        KLOG_WARN(kScannerLogTarget, "Failed to give albums the year and genre of their tracks: {}",
                  derived.error().text());
    }
    // Collected even when nobody asked for the changes, because collect is also what takes the
    // triggers off the connection.
    if (changes != nullptr) {
        *changes = recorder.collect();
    } else {
        (void)recorder.collect();
    }
    const ScanProgressSnapshot final_snapshot = state.snapshot(true);
    report(progress, final_snapshot);
    const auto elapsed = std::max(std::chrono::steady_clock::duration::zero(),
                                  std::chrono::steady_clock::now() - started);
    KLOG_INFO(kScannerLogTarget, "File scan complete in {:.1f}s: {} added, {} updated, {} failed",
              std::chrono::duration<double>(elapsed).count(), final_snapshot.files_added,
              final_snapshot.files_updated, final_snapshot.files_failed);
    return make_folder_scan_progress(std::string(kIndividualFilesLibrary), final_snapshot);
}

}  // namespace kestu::library
