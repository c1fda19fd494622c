// The targeted update: the documents of what a scan changed, written as a small rebuild.

#include <optional>
#include <string>
#include <vector>

#include "library/search/search_internal.hpp"

namespace kestu::library {

using namespace search_detail;

// Holds rebuild_mutex_ for the whole call, so an update cannot overlap other work done under that
// mutex. Once needs_rebuild_ is set, an update answers false without touching the index.
SearchResult<bool> SearchIndex::update(const IndexUpdate& update) {
    std::lock_guard rebuild(rebuild_mutex_);
    if (needs_rebuild_) {
        return false;
    }
    auto applied = apply_update(update);
    // Tests for an error, not for a false answer: an update given up over a folder conflict passes
    // through as false and does not set the flag here.
    if (!applied) {
        needs_rebuild_ = true;
    }
    return applied;
}

// Builds the documents and removals first, so the writer lock is held only while the index is
// changed. The changes run inside a savepoint, removals before documents, and commit_rebuild
// follows once the writer lock is let go, still under the rebuild_mutex_ that update holds.
// Answers true once committed, false when a folder's id holds another folder's document, and an
// error otherwise.
SearchResult<bool> SearchIndex::apply_update(const IndexUpdate& update) {
    std::vector<std::string> folder_names;
    folder_names.reserve(update.folders.size());
    for (const std::string& folder : update.folders) {
        folder_names.push_back(folder_display_name(folder));
    }
    std::vector<Document> documents;
    documents.reserve(update.tracks.size() + update.albums.size() + update.artists.size() +
                      update.folders.size());
    for (const TrackSearchText& track : update.tracks) {
        documents.push_back(track_document(track));
    }
    for (const Album& album : update.albums) {
        documents.push_back(album_document(album.id, album.title, album.artist_name));
    }
    for (const Artist& artist : update.artists) {
        documents.push_back(artist_document(artist.id, artist.name, artist.sort_name));
    }
    for (std::size_t i = 0; i < update.folders.size(); ++i) {
        documents.push_back(folder_document(update.folders[i], folder_names[i]));
    }
    // A gone folder's document is removed only when it is that folder's: its digest tells.
    struct Removal {
        std::int64_t doc_id;
        // Empty for tracks, albums and artists, whose stored document goes whatever its content
        // is.
        std::optional<std::int64_t> digest;
    };
    std::vector<Removal> removals;
    for (const std::int64_t id : update.removed_tracks) {
        removals.push_back({document_id(DocumentKind::track, id), std::nullopt});
    }
    for (const std::int64_t id : update.removed_albums) {
        removals.push_back({document_id(DocumentKind::album, id), std::nullopt});
    }
    for (const std::int64_t id : update.removed_artists) {
        removals.push_back({document_id(DocumentKind::artist, id), std::nullopt});
    }
    std::string scratch;
    for (const std::string& folder : update.removed_folders) {
        const std::string name = folder_display_name(folder);
        const Document gone = folder_document(folder, name);
        removals.push_back({gone.id, gone.digest(scratch)});
    }

    {
        std::lock_guard lock(writer_mutex_);
        if (auto begun = begin_if_needed(); !begun) {
            return std::unexpected(begun.error());
        }
        if (auto saved = writer_.execute_batch("SAVEPOINT rebuild"); !saved) {
            return std::unexpected(engine_error(saved.error()));
        }
        // Failures after the savepoint leave this block through here, so that abandon_rebuild runs
        // before the answer. A failed argument is passed on as the error; a success, given as {},
        // marks a folder conflict and becomes false.
        const auto give_up = [&](SearchResult<void> failed) -> SearchResult<bool> {
            abandon_rebuild();
            if (!failed) {
                return std::unexpected(std::move(failed.error()));
            }
            return false;
        };
        // Removals go first: an id that is both removed and listed as a document is then still
        // stored at the end, where the opposite order would delete it.
        for (const Removal& removal : removals) {
            auto stored = stored_entry(removal.doc_id);
            if (!stored) {
                return give_up(std::unexpected(std::move(stored.error())));
            }
            // Nothing is stored under this id, so there is nothing to undo; an id never indexed is
            // no error.
            if (!*stored) {
                continue;
            }
            if (removal.digest && (*stored)->digest != *removal.digest) {
                return give_up({});  // another folder's document under this id
            }
            auto removed = remove_row((*stored)->rowid);
            if (removed) {
                removed = unmap(removal.doc_id);
            }
            if (!removed) {
                return give_up(std::move(removed));
            }
        }
        for (const Document& document : documents) {
            const std::int64_t digest = document.digest(scratch);
            auto stored = stored_entry(document.id);
            if (!stored) {
                return give_up(std::unexpected(std::move(stored.error())));
            }
            if (*stored && (*stored)->digest == digest) {
                continue;  // holds this content already
            }
            if (*stored && document.kind == DocumentKind::folder) {
                return give_up({});  // a folder's content follows from its text: another folder
            }
            // Starts as a success, so a document not stored yet skips the removal and goes
            // straight to the insert. For a changed one the old row goes first and its rowid is
            // handed to position_for.
            SearchResult<void> written;
            std::optional<std::int64_t> old_rowid;
            if (*stored) {
                old_rowid = (*stored)->rowid;
                written = remove_row(*old_rowid);
            }
            if (written) {
                auto position = position_for(old_rowid);
                written = position ? insert_document(document, document.rowid(*position), digest)
                                   : SearchResult<void>(std::unexpected(position.error()));
            }
            if (!written) {
                return give_up(std::move(written));
            }
        }
    }

    if (auto committed = commit_rebuild(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return true;
}

}  // namespace kestu::library
