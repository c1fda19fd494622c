/*
 * Fills in missing artwork on a background thread in two phases, sharing one locked database and
 * one set of progress counters. ArtworkTask::start lists the albums and artists without a picture
 * and hands them to a detached thread. Phase 1 looks for covers beside or inside the music files
 * on the TBB pool and saves them in one batch. Phase 2 lists the albums still lacking a cover,
 * then fetches albums and artists from the web in two parallel loops that save in batches.
 * Cancellation is checked between items, and the finished mark is set last.
 */
#include "library/artwork/job.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <exception>
#include <system_error>
#include <thread>

#include "base/crypto.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "library/artwork/cache_folder.hpp"
#include "library/metadata/local_artwork.hpp"

namespace kestu::library {

namespace fs = std::filesystem;

namespace {

using PathPairs = std::vector<std::pair<std::int64_t, fs::path>>;

// Marks the job ended however its body leaves.
struct FinishedMark {
    ArtworkProgress& progress;
    // Watchers poll this flag, so it is set in a destructor, which also runs on an early return or
    // an exception.
    ~FinishedMark() { progress.finished.store(true); }
};

// Leaves the clock when the loop ends, however it ends.
struct ClockLeave {
    JobClock& clock;
    ~ClockLeave() { clock.leave(); }
};

// One album of phase 1, on a pool thread: a cover beside the first track, used where it lies,
// else the track's embedded picture copied into the cache.
std::optional<fs::path> extract_local_artwork(const ArtworkJobContext& job, std::int64_t album_id,
                                              const std::optional<fs::path>& track_path) {
    // Once cancelled, the albums still waiting in the pool return here at once, so the parallel
    // loop drains quickly.
    if (job.cancel_token.cancelled())
        return std::nullopt;
    // Counted before the work, so albums that turn out to have no cover move the progress too.
    job.progress->local_current.fetch_add(1);
    if (!track_path || !track_path->has_parent_path())
        return std::nullopt;
    // An exception leaving this function would stop the parallel loop for the other albums; here
    // it costs only this album its cover.
    try {
        // Only a file can be shown as a cover; a folder of that name is passed over.
        if (auto cover = find_folder_cover(track_path->parent_path());
            cover && fs::is_regular_file(*cover)) {
            job.progress->local_found.fetch_add(1);
            return cover;
        }
        auto picture = extract_embedded_cover(*track_path);
        // An empty picture is nothing to show.
        if (!picture || picture->empty())
            return std::nullopt;
        const fs::path cached =
            job.cache_dir / fmt::format("album_{}_embedded.{}", album_id, cover_extension(*picture));
        // A picture that could not be written is not reported as found, so the database never gets
        // a path for it.
        if (!write_cached_picture(cached, *picture))
            return std::nullopt;
        job.progress->local_found.fetch_add(1);
        return cached;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Phase 1; none when the job was cancelled during it.
std::optional<std::uint64_t> extract_local_phase(const ArtworkJobContext& job,
                                                 const std::vector<Album>& albums) {
    KLOG_INFO(kArtworkTaskLogTarget, "Phase 1: Extracting local artwork for {} albums",
              albums.size());
    std::vector<std::optional<fs::path>> tracks(albums.size());
    {
        // The first tracks are read in one go before the pool starts, so the pool threads need
        // neither the database nor its lock.
        std::lock_guard lock(job.db->mutex);
        for (std::size_t i = 0; i < albums.size(); ++i) {
            // The result has two layers: the query may fail, or succeed without a track. Both
            // leave the slot empty, and the album is then passed over.
            auto first = query_first_track_of_album(job.db->db, albums[i].id);
            if (first && *first)
                tracks[i] = (*first)->path;
        }
    }

    // Sized in advance and never resized while the pool runs. Iteration i writes slot i alone, so
    // the slots need no lock.
    std::vector<std::optional<fs::path>> found(albums.size());
    std::atomic<std::size_t> done{0};
    tbb::parallel_for(std::size_t{0}, albums.size(), [&](std::size_t i) {
        found[i] = extract_local_artwork(job, albums[i].id, tracks[i]);
        done.fetch_add(1, std::memory_order_release);
    });
    (void)done.load(std::memory_order_acquire);

    // Covers found before the cancellation are not saved to the database; copies already in the
    // cache folder stay there.
    if (job.cancel_token.cancelled()) {
        KLOG_INFO(kArtworkTaskLogTarget, "Artwork task cancelled during local extraction");
        return std::nullopt;
    }
    PathPairs pairs;
    for (std::size_t i = 0; i < albums.size(); ++i)
        if (found[i])
            pairs.emplace_back(albums[i].id, std::move(*found[i]));
    if (!pairs.empty()) {
        std::lock_guard lock(job.db->mutex);
        if (auto updated = update_album_artwork_batch(job.db->db, pairs); !updated)
            KLOG_WARN(kArtworkTaskLogTarget, "Failed to batch update local album artwork: {}",
                      updated.error().text());
        KLOG_INFO(kArtworkTaskLogTarget, "Phase 1 complete: Found {} albums with local artwork",
                  pairs.size());
    }
    return pairs.size();
}

using BatchWriter = DbResult<void> (*)(Database&,
                                       std::span<const std::pair<std::int64_t, fs::path>>);

// The pending rows of one phase-2 loop, written in batches.
class PendingWrites {
  public:
    // The writer is a plain function pointer, so one class serves both the album and the artist
    // loop.
    PendingWrites(JobDatabase& db, BatchWriter write) : db_(db), write_(write) {}

    // Adds a row; a full batch is written, and dropped when that fails.
    void add(std::int64_t id, fs::path path, std::string_view failure_message) {
        pending_.emplace_back(id, std::move(path));
        if (pending_.size() >= kArtworkBatchSize)
            flush(failure_message);
    }

    // Writes what is pending; an empty message drops a failure silently.
    void flush(std::string_view failure_message) {
        if (pending_.empty())
            return;
        // Held for the write alone and not during downloads, so the two loops hold each other up
        // only briefly.
        std::lock_guard lock(db_.mutex);
        if (auto written = write_(db_.db, pending_); !written && !failure_message.empty())
            KLOG_WARN(kArtworkTaskLogTarget, "{}: {}", failure_message, written.error().text());
        // Cleared after a failure as well, so a batch that cannot be written is not tried again
        // and does not pile up.
        pending_.clear();
    }

  private:
    JobDatabase& db_;
    BatchWriter write_;
    PathPairs pending_;
};

}  // namespace

void ArtworkProgress::set_current_item(std::string text) {
    std::lock_guard lock(item_mutex_);
    current_item_ = std::move(text);
}

std::optional<std::string> ArtworkProgress::current_item() const {
    std::lock_guard lock(item_mutex_);
    return current_item_;
}

LoopCounts fetch_remote_albums(const ArtworkJobContext& job, ArtworkFetcher& fetcher,
                               std::span<const Album> albums) {
    LoopCounts counts;
    PendingWrites pending(*job.db, update_album_artwork_batch);
    for (const Album& album : albums) {
        if (job.cancel_token.cancelled()) {
            // Rows fetched before the cancellation are still saved; the empty message keeps a
            // failure out of the log.
            pending.flush({});
            return counts;
        }
        job.progress->set_current_item(fmt::format("Album: {}", album.title));
        // The search needs an artist name. No request is made, so the album moves the progress
        // without a pause and counts as neither stored nor failed.
        if (!album.artist_name || album.artist_name->empty()) {
            KLOG_DEBUG(kArtworkTaskLogTarget, "Skipping album '{}' with no artist", album.title);
            job.progress->albums_current.fetch_add(1);
            continue;
        }
        auto fetched =
            fetcher.fetch_album_artwork(album.id, album.title, *album.artist_name, job.cache_dir);
        if (fetched) {
            ++counts.stored;
            pending.add(album.id, std::move(*fetched), "Failed to batch update album artwork");
        } else {
            KLOG_DEBUG(kArtworkTaskLogTarget, "Failed to fetch artwork for '{}': {}", album.title,
                       fetched.error().text());
            ++counts.failed;
        }
        job.progress->albums_current.fetch_add(1);
        // Follows failed look-ups too, since they also used the services. A cancellation during
        // the pause is noticed at the top of the next round.
        fetcher.clock().sleep_for(kAlbumLookupPause);
    }
    pending.flush("Failed to batch update remaining album artwork");
    return counts;
}

// Works like the album loop with its own writer and pause, and may run at the same time as it on
// another thread.
LoopCounts fetch_artist_images(const ArtworkJobContext& job, ArtworkFetcher& fetcher,
                               std::span<const Artist> artists) {
    LoopCounts counts;
    PendingWrites pending(*job.db, update_artist_images_batch);
    for (const Artist& artist : artists) {
        if (job.cancel_token.cancelled()) {
            pending.flush({});
            return counts;
        }
        job.progress->set_current_item(fmt::format("Artist: {}", artist.name));
        auto fetched = fetcher.fetch_artist_image(artist.id, artist.name, job.cache_dir);
        if (fetched) {
            ++counts.stored;
            pending.add(artist.id, std::move(*fetched), "Failed to batch update artist images");
        } else {
            KLOG_DEBUG(kArtworkTaskLogTarget, "Failed to fetch image for artist '{}': {}",
                       artist.name, fetched.error().text());
            ++counts.failed;
        }
        job.progress->artists_current.fetch_add(1);
        fetcher.clock().sleep_for(kArtistLookupPause);
    }
    pending.flush("Failed to batch update remaining artist images");
    return counts;
}

void run_artwork_job(const ArtworkJobContext& job, std::vector<Album> albums,
                     std::vector<Artist> artists) {
    std::error_code created;
    fs::create_directories(job.cache_dir, created);
    // The second test catches a path that is not a folder though no error was reported; it then
    // gets an error of its own for the log.
    if (created || !fs::is_directory(job.cache_dir)) {
        if (!created)
            created = std::make_error_code(std::errc::not_a_directory);
        KLOG_WARN(kArtworkTaskLogTarget, "Failed to create artwork cache directory: {}",
                  base::os_error_text(created));
        return;
    }

    const auto local = extract_local_phase(job, albums);
    if (!local)
        return;

    std::vector<Album> remote_albums;
    {
        // Asked again because phase 1 has just saved covers; the list taken at the start would
        // fetch those albums from the web needlessly. If the query fails, the list stays empty and
        // only artists are fetched.
        std::lock_guard lock(job.db->mutex);
        if (auto listed = query_albums_without_artwork(job.db->db))
            remote_albums = std::move(*listed);
    }

    auto fetcher = ArtworkFetcher::create(job.settings, job.services);
    // Without a client only phase 2 is lost; the covers of phase 1 are already saved.
    if (!fetcher) {
        KLOG_WARN(kArtworkTaskLogTarget, "Skipping remote artwork: {}", fetcher.error());
        return;
    }
    job.progress->albums_total.store(remote_albums.size());
    job.progress->artists_total.store(artists.size());
    KLOG_INFO(kArtworkTaskLogTarget, "Phase 2: Fetching remote artwork - {} albums, {} artists",
              remote_albums.size(), artists.size());

    // The two loops run side by side, each with its own pause; they share the fetcher.
    JobClock& clock = *job.services.clock;
    // Both loops are announced before either starts; otherwise a simulated clock could take one
    // waiting loop for all of them and move on too early.
    clock.enter(2);
    // Written by the artist thread through a reference, so it is read only after the join.
    LoopCounts artist_counts;
    std::thread artist_loop;
    try {
        artist_loop = std::thread([&] {
            ClockLeave leave{clock};
            artist_counts = fetch_artist_images(job, **fetcher, artists);
        });
    } catch (const std::system_error& error) {
        // Leaves in place of the loop that never ran, so the count of two still comes out even.
        // The album loop goes on alone.
        clock.leave();
        KLOG_WARN(kArtworkTaskLogTarget, "Failed to start the artist loop: {}", error.what());
    }
    LoopCounts album_counts;
    {
        ClockLeave leave{clock};
        album_counts = fetch_remote_albums(job, **fetcher, remote_albums);
    }
    // The artist thread uses the fetcher, the artists and the counts of this function, so it must
    // end before they do.
    if (artist_loop.joinable())
        artist_loop.join();

    if (job.cancel_token.cancelled())
        return;
    KLOG_INFO(kArtworkTaskLogTarget,
              "Artwork task complete: {} local, {} albums remote, {} artists remote", *local,
              album_counts.stored, artist_counts.stored);
}

ArtworkTask::ArtworkTask(Database db, fs::path cache_dir, ArtworkFetchSettings settings,
                         ArtworkServices services)
    : settings_(std::move(settings)),
      cache_dir_(std::move(cache_dir)),
      services_(std::move(services)),
      db_(std::make_shared<JobDatabase>(std::move(db))) {}

// Callable on an rvalue only, because it uses the task up: the database, settings and services
// move into the job and the handle to the caller.
ArtworkFetchJob ArtworkTask::start(std::function<void()> ended) && {
    std::vector<Album> albums;
    std::vector<Artist> artists;
    {
        std::lock_guard lock(db_->mutex);
        // A failed query leaves its list empty, and the job then has nothing of that sort to do.
        if (auto listed = query_albums_without_artwork(db_->db))
            albums = std::move(*listed);
        if (auto listed = query_artists_without_image(db_->db))
            artists = std::move(*listed);
    }
    // Set before the thread starts, so the total is in place when the first album is counted.
    handle_.progress->local_total.store(albums.size());

    // The token and the progress are copied, not moved, because the handle returned at the end
    // still needs them.
    auto job = std::make_shared<ArtworkJobContext>(ArtworkJobContext{
        std::move(db_), std::move(cache_dir_), std::move(settings_), std::move(services_),
        handle_.cancel_token, handle_.progress});
    try {
        // Never joined: the handle only watches the finished mark.
        std::thread([job, albums = std::move(albums), artists = std::move(artists),
                     ended = std::move(ended)]() mutable {
            // Its own share of the progress keeps it alive after job.reset(). The mark is declared
            // after it and so destroyed first, while the progress still exists.
            const std::shared_ptr<ArtworkProgress> progress = job->progress;
            FinishedMark mark{*progress};
            try {
                run_artwork_job(*job, std::move(albums), std::move(artists));
            } catch (const std::exception& error) {
                KLOG_ERROR(kArtworkTaskLogTarget, "Artwork task failed: {}", error.what());
            }
            if (ended)
                ended();
            // Everything the job held goes before it counts as ended, the TLS library's
            // per-thread state included, so nothing of it outlives the mark.
            job.reset();
            base::crypto::release_thread_state();
        }).detach();
    } catch (const std::system_error& error) {
        KLOG_ERROR(kArtworkTaskLogTarget, "Failed to create runtime: {}", error.what());
        // No thread exists to set the mark, so it is set here; otherwise a watcher of the handle
        // would wait forever.
        handle_.progress->finished.store(true);
    }
    return std::move(handle_);
}

}  // namespace kestu::library
