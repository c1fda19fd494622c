// The full rebuild: every document the library gives, of which only those that differ from what
// the index holds are written, all in one commit.

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "library/search/search_internal.hpp"

namespace kestu::library {

using namespace search_detail;

namespace {

// A rebuild that finds more than this share of the documents changed writes the index afresh:
// inserting into empty tables costs less than replacing most documents one by one.
constexpr double rewrite_share = 0.5;

constexpr std::string_view stored_digests_sql = "SELECT doc_id, fts_rowid, digest FROM doc_ids";

}  // namespace

void SearchIndex::abandon_rebuild() {
    unmapped_.clear();
    next_position_.reset();  // the positions taken may be rolled back
    if (sql::in_transaction(writer_)) {
        // Fails only when SQLite already rolled the whole transaction back.
        (void)writer_.execute_batch("ROLLBACK TO rebuild; RELEASE rebuild");
    }
}

SearchResult<void> SearchIndex::rebuild(std::span<const Track> tracks,
                                        std::span<const Album> albums,
                                        std::span<const Artist> artists) {
    std::vector<TrackSearchText> track_texts;
    track_texts.reserve(tracks.size());
    for (const Track& track : tracks) {
        track_texts.push_back(TrackSearchText::of(track));
    }
    std::vector<AlbumSearchText> album_texts;
    album_texts.reserve(albums.size());
    for (const Album& album : albums) {
        album_texts.push_back(AlbumSearchText::of(album));
    }
    std::vector<ArtistSearchText> artist_texts;
    artist_texts.reserve(artists.size());
    for (const Artist& artist : artists) {
        artist_texts.push_back(ArtistSearchText::of(artist));
    }
    return rebuild_from_texts(track_texts, album_texts, artist_texts);
}

SearchResult<void> SearchIndex::commit_rebuild() {
    if (options_.before_rebuild_commit) {
        options_.before_rebuild_commit();
    }
    std::lock_guard lock(writer_mutex_);
    // Not checkpointed in the commit, as SQLite would once the log is past its limit: a full
    // rebuild's log is the size of the index, and copying it with its syncs is no part of what
    // the caller waits for.
    (void)writer_.wal_autocheckpoint(0);
    auto committed = writer_.execute_batch("RELEASE rebuild; COMMIT");
    (void)writer_.wal_autocheckpoint(wal_autocheckpoint_pages);
    if (!committed) {
        const SearchError error = engine_error(committed.error());
        next_position_.reset();  // the positions taken are rolled back with the rest
        if (sql::in_transaction(writer_)) {
            (void)writer_.execute_batch("ROLLBACK");
        }
        return std::unexpected(error);
    }
    checkpoint_in_background();
    return {};
}

SearchResult<void> SearchIndex::rebuild_from_texts(std::span<const TrackSearchText> tracks,
                                                   std::span<const AlbumSearchText> albums,
                                                   std::span<const ArtistSearchText> artists) {
    std::lock_guard rebuild(rebuild_mutex_);
    auto rebuilt = rebuild_documents(tracks, albums, artists);
    restore_writer_cache();
    needs_rebuild_ = !rebuilt;
    return rebuilt;
}

void SearchIndex::restore_writer_cache() {
    std::lock_guard lock(writer_mutex_);
    if (!rewrite_cache_) {
        return;
    }
    rewrite_cache_ = false;
    if (auto restored = writer_.execute_batch(writer_cache_sql); !restored) {
        KLOG_WARN(kSearchLogTarget, "Failed to restore the search index's page cache: {}",
                  restored.error().text());
    }
}

// A rebuild in its steps: the plan of what the index must hold, what it holds now, the changes
// between them, then their writes. Each step that fails undoes the rebuild's writes itself.
struct SearchIndex::Rebuild {
    struct Stored {
        std::int64_t rowid;
        std::int64_t digest;
    };
    struct Removal {
        std::int64_t rowid;
        std::int64_t doc_id;
        bool unmap;  // stale: no new document takes its id
    };
    struct Insertion {
        std::int64_t rowid;  // as planned; without `planned`, its position is taken when written
        std::size_t index;
        bool planned = true;                  // the tables are new: the plan's position
        std::optional<std::int64_t> kept;     // the position of the document it replaces
    };

    SearchIndex& index;
    std::span<const TrackSearchText> tracks;
    std::span<const AlbumSearchText> albums;
    std::span<const ArtistSearchText> artists;
    // The folder texts, complete before any document points into them.
    std::vector<std::pair<std::string, std::string>> folders = track_folders(tracks);
    DocumentPlan plan;
    std::unordered_map<std::int64_t, Stored> stored;
    std::uint64_t adds_seen = 0;  // single adds made before `stored` was read
    bool rewrite = false;         // the tables are written afresh
    std::vector<Removal> removals;
    std::vector<Insertion> insertions;

    // Every document the index must hold, by its position in the order a fresh build adds them
    // (tracks, albums, artists, folders). Each is made from its record when it is needed: kept
    // whole, the documents of a large library would take tens of megabytes, and fresh memory is
    // a good part of a rebuild's cost.
    std::size_t total() const {
        return tracks.size() + albums.size() + artists.size() + folders.size();
    }
    Document document_at(std::size_t i) const {
        return library_document(i, tracks, albums, artists, folders);
    }

    void make_plan() {
        plan = plan_documents(total(), [&](std::size_t i) { return document_at(i); });
    }
    SearchResult<void> read_stored();
    void list_changes();
    SearchResult<void> start_afresh();
    SearchResult<void> remove_old();
    SearchResult<void> write_new();
    SearchResult<void> map_written();
};

// The changes are made inside the writer's transaction; the savepoint lets a failure restore
// what was pending before without committing anything of the rebuild.
SearchResult<void> SearchIndex::Rebuild::read_stored() {
    std::lock_guard lock(index.writer_mutex_);
    adds_seen = index.single_adds_;
    if (auto begun = index.begin_if_needed(); !begun) {
        return begun;
    }
    if (auto saved = index.writer_.execute_batch("SAVEPOINT rebuild"); !saved) {
        return std::unexpected(engine_error(saved.error()));
    }
    auto read = index.writer_.prepare(stored_digests_sql);
    sql::Result<void> outcome;
    if (!read) {
        outcome = std::unexpected(std::move(read.error()));
    }
    while (outcome) {
        auto step = read->step();
        if (!step) {
            outcome = std::unexpected(std::move(step.error()));
        } else if (*step == sql::Step::done) {
            break;
        } else {
            const sql::Row row = read->row();
            auto doc_id = row.get<std::int64_t>(0);
            auto rowid = row.get<std::int64_t>(1);
            auto digest = row.get<std::int64_t>(2);
            if (doc_id && rowid && digest) {
                stored.emplace(*doc_id, Stored{*rowid, *digest});
            }
        }
    }
    if (!outcome) {
        index.abandon_rebuild();
        return std::unexpected(engine_error(outcome.error()));
    }
    return {};
}

// FTS5 writes its pending terms out as a new segment whenever a row comes whose rowid is not
// above the last one written. So the old rows go first and the new ones after them, each in
// rowid order: written in list order, nearly every document would make a segment of its own and
// merging them would cost most of the rebuild.
void SearchIndex::Rebuild::list_changes() {
    const std::vector<PlannedDocument>& planned = plan.documents;
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        if (planned[i].replaced) {
            continue;
        }
        const auto found = stored.find(planned[i].id);
        if (found == stored.end() || found->second.digest != planned[i].digest) {
            changed.push_back(i);
        }
    }
    const auto wanted = [&](std::int64_t doc_id) {
        return std::ranges::binary_search(plan.by_id, doc_id, {},
                                          [&](std::uint32_t i) { return planned[i].id; });
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> stale;  // (document id, rowid)
    for (const auto& [doc_id, entry] : stored) {
        if (!wanted(doc_id)) {
            stale.emplace_back(doc_id, entry.rowid);
        }
    }

    rewrite = static_cast<double>(changed.size() + stale.size()) >
              rewrite_share * static_cast<double>(std::max(planned.size(), stored.size()));

    if (rewrite) {
        // The tables are made anew: every document goes in, the unchanged ones too.
        insertions.reserve(planned.size());
        for (std::size_t i = 0; i < planned.size(); ++i) {
            if (!planned[i].replaced) {
                insertions.push_back({planned[i].rowid, i});
            }
        }
    } else {
        // A changed document keeps its position; a new one takes the next when it is written.
        insertions.reserve(changed.size());
        for (const std::size_t i : changed) {
            Insertion insertion{planned[i].rowid, i, false, std::nullopt};
            if (const auto found = stored.find(planned[i].id); found != stored.end()) {
                removals.push_back({found->second.rowid, planned[i].id, false});
                insertion.kept = found->second.rowid & position_mask;
            }
            insertions.push_back(insertion);
        }

        for (const auto& [doc_id, rowid] : stale) {
            removals.push_back({rowid, doc_id, true});
        }
    }
    std::ranges::sort(removals, {}, &Removal::rowid);
    std::ranges::sort(insertions, {}, &Insertion::rowid);
}

// The rewrite's tables: made anew, unless the index holds no document (made anew, as a first
// scan finds it) and no single add has come since it was read.
SearchResult<void> SearchIndex::Rebuild::start_afresh() {
    std::lock_guard lock(index.writer_mutex_);
    const bool empty = stored.empty() && index.single_adds_ == adds_seen;
    adds_seen = index.single_adds_;
    sql::Result<void> replaced;
    if (!empty) {
        index.statements_->clear();
        replaced = index.writer_.execute_batch(drop_tables_sql);
        if (replaced) {
            replaced = index.writer_.execute_batch(create_tables_sql);
        }
    }
    if (replaced) {
        index.next_position_ = static_cast<std::int64_t>(plan.documents.size()) + 1;
        index.rewrite_cache_ = true;  // rebuild_from_texts restores it
        replaced = index.writer_.execute_batch(rewrite_cache_sql);
    }
    if (!replaced) {
        index.abandon_rebuild();
        return std::unexpected(engine_error(replaced.error()));
    }
    return {};
}

// The writer lock is taken per document, so single adds interleave. Once one has come, the
// rowids read before may be out of date and each document's current one is looked up.
SearchResult<void> SearchIndex::Rebuild::remove_old() {
    for (const Removal& removal : removals) {
        std::lock_guard lock(index.writer_mutex_);
        std::optional<std::int64_t> rowid = removal.rowid;
        SearchResult<void> removed;
        if (index.single_adds_ != adds_seen) {
            auto current = index.current_rowid(removal.doc_id);
            if (!current) {
                removed = std::unexpected(std::move(current.error()));
            } else {
                rowid = *current;
            }
        }
        if (removed && rowid) {
            removed = index.remove_row(*rowid);
        }
        if (removed && removal.unmap) {
            removed = index.unmap(removal.doc_id);
        }
        if (!removed) {
            index.abandon_rebuild();
            return removed;
        }
    }
    return {};
}

SearchResult<void> SearchIndex::Rebuild::write_new() {
    {
        std::lock_guard lock(index.writer_mutex_);
        index.unmapped_.reserve(insertions.size());
    }
    for (const Insertion& insertion : insertions) {
        std::lock_guard lock(index.writer_mutex_);
        const Document document = document_at(insertion.index);
        // Without single adds since the rows were read, the document's old row is gone (or the
        // tables are new) and it is inserted as it is.
        SearchResult<void> written;
        if (index.single_adds_ == adds_seen) {
            std::int64_t rowid = insertion.rowid;
            if (!insertion.planned) {
                auto position = insertion.kept ? SearchResult<std::int64_t>(*insertion.kept)
                                               : index.take_position();
                if (!position) {
                    index.abandon_rebuild();
                    return std::unexpected(std::move(position.error()));
                }
                rowid = (rowid & ~position_mask) | *position;
            }
            written = index.insert_row(document, rowid);
            if (written) {
                index.unmapped_.push_back(
                    {document.id, rowid, plan.documents[insertion.index].digest});
            }
        } else {
            written = index.write_document(document, false);
        }
        if (!written) {
            index.abandon_rebuild();
            return written;
        }
    }
    return {};
}

SearchResult<void> SearchIndex::Rebuild::map_written() {
    std::lock_guard lock(index.writer_mutex_);
    auto finished = index.map_pending();
    if (finished) {
        finished = from_sql(index.writer_.execute_batch(clear_unfilled_sql));
    }
    if (!finished) {
        index.abandon_rebuild();
    }
    return finished;
}

SearchResult<void> SearchIndex::rebuild_documents(std::span<const TrackSearchText> tracks,
                                                  std::span<const AlbumSearchText> albums,
                                                  std::span<const ArtistSearchText> artists) {
    Rebuild rebuild{.index = *this, .tracks = tracks, .albums = albums, .artists = artists};
    rebuild.make_plan();
    KESTU_TRY(rebuild.read_stored());
    rebuild.list_changes();
    if (rebuild.rewrite) {
        KESTU_TRY(rebuild.start_afresh());
    }
    KESTU_TRY(rebuild.remove_old());
    KESTU_TRY(rebuild.write_new());
    KESTU_TRY(rebuild.map_written());
    return commit_rebuild();
}

}  // namespace kestu::library
