#pragma once

// Helpers of the scanner tests: temporary trees, a database of their own, a reader that stands in
// for the tag reader and counts its calls, and a sink that records progress.

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "library/database/database.hpp"
#include "library/metadata/extract_metadata.hpp"
#include "library/scanner/scan_progress.hpp"
#include "library/scanner/scanner.hpp"
#include "library/tests/database/fixture_library.hpp"
#include "library/tests/test_support.hpp"

namespace kestu::library::testing {

namespace fs = std::filesystem;

// Writes the file (creating its folders) and, when given, sets its modification time.
inline fs::path write_file(const fs::path& path, std::string_view content = "",
                           std::optional<std::int64_t> mtime = std::nullopt) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    if (mtime) {
        const struct timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
            throw std::runtime_error("utimensat failed");
        }
    }
    return path;
}

inline std::shared_ptr<Database> open_shared(const fs::path& file) {
    return std::make_shared<Database>(must(Database::open(file), "open database"));
}

// Every object of the schema with its SQL, by name: what a first load must leave as it found.
inline std::vector<std::string> schema_objects(Database& db) {
    return texts(db,
                 "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
                 "ORDER BY name");
}

// A track of another folder, so that a scan finds the library not empty and writes chunk by
// chunk.
inline void seed_other_track(Database& db) {
    Track track;
    track.path = "/elsewhere/other.wav";
    track.title = "other";
    track.codec = "WAV";
    track.library_id = kDefaultLibraryId;
    must(db.upsert_track(track), "seed");
}

// Stands in for the tag reader: a track titled by the file's stem, with the tags set for its
// path; counts its calls; fails the paths it is told to; runs a hook before each read.
class FakeReader {
  public:
    struct Tags {
        std::optional<std::string> artist;
        std::optional<std::string> album;
        std::optional<std::string> album_artist;
        std::optional<std::int64_t> album_id;  // left as it comes when no artist is named
    };

    void tag(const fs::path& path, Tags tags) { tags_[path.native()] = std::move(tags); }
    void fail(const fs::path& path, std::string error) { failures_[path.native()] = error; }
    void before_read(std::function<void(const fs::path&)> hook) { hook_ = std::move(hook); }
    int calls() const { return calls_.load(); }

    FileReader reader() {
        return [this](const fs::path& path, std::int64_t library_id) -> MetadataResult<Track> {
            calls_.fetch_add(1);
            if (hook_) {
                hook_(path);
            }
            if (auto failure = failures_.find(path.native()); failure != failures_.end()) {
                return std::unexpected(MetadataError::parse_error(failure->second));
            }
            Track track;
            track.path = path;
            track.title = path.stem().string();
            track.duration = core::Duration::from_secs(1);
            track.sample_rate = 44100;
            track.bit_depth = 16;
            track.channels = 2;
            track.codec = "WAV";
            track.library_id = library_id;
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0) {
                track.file_size = static_cast<std::uint64_t>(info.st_size);
                track.modified_at = std::max<std::int64_t>(info.st_mtim.tv_sec, 0);
            }
            if (auto tags = tags_.find(path.native()); tags != tags_.end()) {
                track.artist = tags->second.artist;
                track.album = tags->second.album;
                track.album_artist = tags->second.album_artist;
                track.album_id = tags->second.album_id;
            }
            return track;
        };
    }

  private:
    std::map<std::string, Tags> tags_;
    std::map<std::string, std::string> failures_;
    std::function<void(const fs::path&)> hook_;
    std::atomic<int> calls_{0};
};

// The real tag reader, counting its calls.
class CountingReader {
  public:
    int calls() const { return calls_.load(); }
    FileReader reader() {
        return [this](const fs::path& path, std::int64_t library_id) {
            calls_.fetch_add(1);
            return extract_metadata(path, library_id);
        };
    }

  private:
    std::atomic<int> calls_{0};
};

class RecordingSink final : public ScanProgressSink {
  public:
    void scan_progress(const FolderScanProgress& progress) override {
        const std::lock_guard lock(mutex_);
        records_.push_back(progress);
    }
    std::vector<FolderScanProgress> records() const {
        const std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<FolderScanProgress> records_;
};

// Every snapshot a scan reports, in order.
struct SnapshotLog {
    std::vector<ScanProgressSnapshot> snapshots;
    ProgressCallback callback() {
        return [this](const ScanProgressSnapshot& snapshot) { snapshots.push_back(snapshot); };
    }
};

}  // namespace kestu::library::testing
