// Filling an index made anew beside a first scan, on the index's own thread.

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include "base/expected.hpp"
#include "library/search/search_internal.hpp"

namespace kestu::library {

using namespace search_detail;

SearchResult<std::optional<SearchIndex::FillStart>> SearchIndex::begin_fill(
    std::uint64_t marks_seen) {
    std::lock_guard lock(writer_mutex_);
    if (!needs_rebuild_) {
        return std::nullopt;
    }
    const FillStart start{single_adds_, marks_seen};
    next_position_.reset();  // read again once the fill has written its documents
    if (auto begun = begin_if_needed(); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    if (auto saved = writer_.execute_batch("SAVEPOINT rebuild"); !saved) {
        return std::unexpected(engine_error(saved.error()));
    }
    // Pending single adds count as documents: a fill starts from nothing.
    auto held = writer_.query_row("SELECT EXISTS (SELECT 1 FROM doc_ids)",
                                  [](const sql::Row& row) { return row.get<bool>(0); });
    sql::Result<void> cached;
    if (held && !*held) {
        rewrite_cache_ = true;  // restore_writer_cache restores it
        cached = writer_.execute_batch(rewrite_cache_sql);
    }
    if (!held || *held || !cached) {
        abandon_rebuild();
        if (!held || !cached) {
            return std::unexpected(engine_error(!held ? held.error() : cached.error()));
        }
        return std::nullopt;
    }
    return start;
}

SearchResult<bool> SearchIndex::fill_documents(
    std::size_t count, const std::function<Document(std::size_t)>& document_at,
    const FillStart& start) {
    const DocumentPlan plan = plan_documents(count, document_at);
    // In rowid order, so that FTS5 writes one run instead of a segment per document.
    std::vector<std::size_t> order;
    order.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!plan.documents[i].replaced) {
            order.push_back(i);
        }
    }
    std::ranges::sort(order, {}, [&](std::size_t i) { return plan.documents[i].rowid; });
    for (const std::size_t i : order) {
        const PlannedDocument& document = plan.documents[i];
        std::lock_guard lock(writer_mutex_);
        if (single_adds_ != start.adds_seen) {
            return false;  // it may have written a document of this fill's
        }
        KESTU_TRY(insert_row(document_at(i), document.rowid));
        unmapped_.push_back({document.id, document.rowid, document.digest});
    }
    std::lock_guard lock(writer_mutex_);
    KESTU_TRY(map_pending());
    return true;
}

SearchResult<bool> SearchIndex::finish_fill(std::span<const TrackSearchText> tracks,
                                            std::span<const std::int64_t> track_ids,
                                            std::span<const AlbumSearchText> albums,
                                            std::span<const ArtistSearchText> artists,
                                            const FillStart& start) {
    // A change made past the scan, or a track the scan wrote that is gone (or one it did not
    // write), and the documents would not be the rebuild's.
    if (marks_.load() != start.marks_seen ||
        !std::ranges::equal(tracks, track_ids, {}, &TrackSearchText::id)) {
        return false;
    }
    const std::vector<std::pair<std::string, std::string>> folders = track_folders(tracks);
    auto filled = fill_documents(
        albums.size() + artists.size() + folders.size(),
        [&](std::size_t i) { return library_document(i, {}, albums, artists, folders); }, start);
    if (!filled || !*filled) {
        return filled;
    }
    {
        std::lock_guard lock(writer_mutex_);
        if (single_adds_ != start.adds_seen) {
            return false;
        }
        if (auto cleared = writer_.execute_batch(clear_unfilled_sql); !cleared) {
            return std::unexpected(engine_error(cleared.error()));
        }
    }
    KESTU_TRY(commit_rebuild());
    needs_rebuild_ = false;
    return true;
}

void SearchIndex::abandon_fill() {
    {
        std::lock_guard lock(writer_mutex_);
        abandon_rebuild();
    }
    restore_writer_cache();
}

bool SearchIndex::run_on_worker(std::function<void()> job) {
    {
        std::lock_guard lock(worker_mutex_);
        if (!worker_.joinable() || worker_stopping_) {
            return false;
        }
        worker_jobs_.push_back(std::move(job));
    }
    worker_wake_.notify_one();
    return true;
}

void SearchIndex::work() {
    std::unique_lock lock(worker_mutex_);
    for (;;) {
        worker_wake_.wait(lock, [&] { return worker_stopping_ || !worker_jobs_.empty(); });
        if (worker_jobs_.empty()) {
            return;  // stopping; a job posted before runs first, so that it can end
        }
        std::function<void()> job = std::move(worker_jobs_.front());
        worker_jobs_.erase(worker_jobs_.begin());
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

// What the fill's owner and its job on the index's thread share; the job keeps it alive.
struct IndexFill::Shared {
    enum class Stage { collecting, tracks_done, completing, ended };
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::collecting;
    bool ascending = true;
    std::int64_t last_id = std::numeric_limits<std::int64_t>::min();
    // As given: joined on the index's thread, so that the scan never waits for the copy.
    std::vector<std::vector<TrackSearchText>> given;
    std::vector<TrackSearchText> tracks;  // the index's thread's alone
    std::span<const std::int64_t> track_ids;
    std::span<const AlbumSearchText> albums;
    std::span<const ArtistSearchText> artists;
    std::optional<SearchResult<bool>> result;
    // The index's marks when the fill was made: one made after that is past the scan.
    std::uint64_t marks_seen = 0;

    void end(SearchResult<bool> answer) {
        {
            std::lock_guard lock(mutex);
            stage = Stage::ended;
            result = std::move(answer);
        }
        changed.notify_all();
    }
};

IndexFill::IndexFill(std::shared_ptr<SearchIndex> index)
    : index_(std::move(index)), shared_(std::make_shared<Shared>()) {
    shared_->marks_seen = index_->marks_.load();
    // The job holds the index by reference: the index stops its thread, after the job, before
    // it goes.
    if (!index_->run_on_worker(
            [index = index_.get(), shared = shared_] { run(*index, *shared); })) {
        shared_->end(false);  // the caller rebuilds
    }
}

IndexFill::~IndexFill() {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->result) {
            shared_->stage = Shared::Stage::ended;
        }
    }
    shared_->changed.notify_all();
}

void IndexFill::add_tracks(std::vector<TrackSearchText> tracks) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stage != Shared::Stage::collecting || !shared_->ascending) {
        return;
    }
    for (const TrackSearchText& track : tracks) {
        if (track.id <= shared_->last_id) {
            shared_->ascending = false;  // a row written twice: its later texts are not known apart
            return;
        }
        shared_->last_id = track.id;
    }
    shared_->given.push_back(std::move(tracks));
}

void IndexFill::tracks_done() {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stage == Shared::Stage::collecting) {
            shared_->stage = Shared::Stage::tracks_done;
        }
    }
    shared_->changed.notify_all();
}

SearchResult<bool> IndexFill::complete(std::span<const std::int64_t> track_ids,
                                       std::span<const AlbumSearchText> albums,
                                       std::span<const ArtistSearchText> artists) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->stage == Shared::Stage::tracks_done) {
        shared_->track_ids = track_ids;
        shared_->albums = albums;
        shared_->artists = artists;
        shared_->stage = Shared::Stage::completing;
    } else if (shared_->stage == Shared::Stage::collecting) {
        shared_->stage = Shared::Stage::ended;  // the tracks were never all given
    }
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return shared_->result.has_value(); });
    return *shared_->result;
}

void IndexFill::run(SearchIndex& index, Shared& shared) {
    using Stage = Shared::Stage;
    const auto wait_past = [&](Stage stage) {
        std::unique_lock lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.stage > stage; });
        return shared.stage;
    };
    SearchResult<bool> result = false;
    // Never waits for a running rebuild: the fill only saves time, and the caller rebuilds.
    std::unique_lock rebuild(index.rebuild_mutex_, std::try_to_lock);
    std::optional<SearchIndex::FillStart> start;
    if (rebuild.owns_lock()) {
        if (auto begun = index.begin_fill(shared.marks_seen); !begun) {
            result = std::unexpected(std::move(begun.error()));
        } else {
            start = *begun;
        }
    }
    if (start) {
        const Stage stage = wait_past(Stage::collecting);
        bool filled = false;
        if (stage == Stage::tracks_done || stage == Stage::completing) {
            bool ascending = false;
            std::vector<std::vector<TrackSearchText>> given;
            {
                std::lock_guard lock(shared.mutex);
                ascending = shared.ascending;
                given = std::move(shared.given);
            }
            std::vector<TrackSearchText>& tracks = shared.tracks;
            std::size_t count = 0;
            for (const auto& part : given) {
                count += part.size();
            }
            tracks.reserve(count);
            for (auto& part : given) {
                std::ranges::move(part, std::back_inserter(tracks));
            }
            auto written =
                ascending
                    ? index.fill_documents(
                          tracks.size(),
                          [&](std::size_t i) { return SearchIndex::track_document(tracks[i]); },
                          *start)
                    : SearchResult<bool>(false);
            if (!written) {
                result = std::unexpected(std::move(written.error()));
            }
            filled = written && *written;
        }
        bool committed = false;
        if (filled && wait_past(Stage::tracks_done) == Stage::completing) {
            result = index.finish_fill(shared.tracks, shared.track_ids, shared.albums,
                                       shared.artists, *start);
            committed = result && *result;
        }
        if (committed) {
            index.restore_writer_cache();
        } else {
            index.abandon_fill();
        }
    }
    if (rebuild.owns_lock()) {
        rebuild.unlock();  // before the answer: the caller may rebuild at once
    }
    shared.end(std::move(result));
}

}  // namespace kestu::library
