#pragma once

// The background artwork job: phase 1 gives albums covers from the user's own files, phase 2
// asks the web services for album covers and artist images, two loops at once. Progress goes out
// through shared atomic counters, cancellation comes in through one token.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "library/artwork/fetcher.hpp"
#include "library/database/artwork_queries.hpp"
#include "library/database/database.hpp"
#include "library/database/records.hpp"

namespace kestu::library {

inline constexpr std::string_view kArtworkTaskLogTarget = "kestu_library::artwork_task";

// The album loop's pause after each lookup and the artist loop's after each artist.
inline constexpr std::chrono::milliseconds kAlbumLookupPause{1100};
inline constexpr std::chrono::milliseconds kArtistLookupPause{500};
// Rows written together in phase 2.
inline constexpr std::size_t kArtworkBatchSize = 10;

// A cancellation flag shared by its copies.
class CancelToken {
  public:
    void cancel() const { flag_->store(true); }
    bool cancelled() const { return flag_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

// What the job shares with its handle; every field can be read from any thread at any time.
struct ArtworkProgress {
    std::atomic<std::uint64_t> local_current{0};
    std::atomic<std::uint64_t> local_total{0};
    std::atomic<std::uint64_t> local_found{0};
    std::atomic<std::uint64_t> albums_current{0};
    std::atomic<std::uint64_t> albums_total{0};
    std::atomic<std::uint64_t> artists_current{0};
    std::atomic<std::uint64_t> artists_total{0};
    // Set once the job's thread has let go of the job.
    std::atomic<bool> finished{false};

    void set_current_item(std::string text);
    std::optional<std::string> current_item() const;

  private:
    mutable std::mutex item_mutex_;
    std::optional<std::string> current_item_;
};

// The handle of a started job. Releasing it neither cancels nor waits for the job.
struct ArtworkFetchJob {
    CancelToken cancel_token;
    std::shared_ptr<ArtworkProgress> progress = std::make_shared<ArtworkProgress>();

    bool finished() const { return progress->finished.load(); }
};

// The job's own connection, shared by its loops and taken only around database work.
struct JobDatabase {
    explicit JobDatabase(Database database) : db(std::move(database)) {}
    std::mutex mutex;
    Database db;
};

class ArtworkTask {
  public:
    ArtworkTask(Database db, std::filesystem::path cache_dir, ArtworkFetchSettings settings,
                ArtworkServices services = {});

    // Lists the albums without artwork and the artists without an image, starts the job on a
    // thread of its own and answers its handle. Database errors give empty lists. `ended`, when
    // given, runs on the job's thread once the job has stopped writing, before it counts as
    // finished.
    ArtworkFetchJob start(std::function<void()> ended = {}) &&;

  private:
    ArtworkFetchSettings settings_;
    std::filesystem::path cache_dir_;
    ArtworkServices services_;
    ArtworkFetchJob handle_;
    std::shared_ptr<JobDatabase> db_;
};

// Everything a running job uses.
struct ArtworkJobContext {
    std::shared_ptr<JobDatabase> db;
    std::filesystem::path cache_dir;
    ArtworkFetchSettings settings;
    ArtworkServices services;
    CancelToken cancel_token;
    std::shared_ptr<ArtworkProgress> progress;
};

// The job's body, on the calling thread: the cache folder, phase 1, the re-read, phase 2.
void run_artwork_job(const ArtworkJobContext& job, std::vector<Album> albums,
                     std::vector<Artist> artists);

struct LoopCounts {
    std::uint64_t stored = 0;
    std::uint64_t failed = 0;
};

// The two loops of phase 2.
LoopCounts fetch_remote_albums(const ArtworkJobContext& job, ArtworkFetcher& fetcher,
                               std::span<const Album> albums);
LoopCounts fetch_artist_images(const ArtworkJobContext& job, ArtworkFetcher& fetcher,
                               std::span<const Artist> artists);

}  // namespace kestu::library
