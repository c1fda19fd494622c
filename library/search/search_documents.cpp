// The documents: what each record and folder is indexed as, and the writes of single documents
// through the writer's kept statements.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/expected.hpp"
#include "base/path.hpp"
#include "library/search/search_internal.hpp"
#include "library/search/search_tokenizer.hpp"

namespace kestu::library {

using namespace search_detail;

namespace {

// The docs table is addressed by rowid alone, so a document is found by looking up its rowid here
// first.
constexpr std::string_view find_rowid_sql = "SELECT fts_rowid FROM doc_ids WHERE doc_id = ?1";
constexpr std::string_view find_entry_sql =
    "SELECT fts_rowid, digest FROM doc_ids WHERE doc_id = ?1";
constexpr std::string_view delete_document_sql = "DELETE FROM docs WHERE rowid = ?1";
// Parameter numbers follow the column order: the column at place n, counting doc_type as 0, is
// bound as n + 2, so track_title (2) is ?4 and folder_name (12) is ?14. insert_row computes the
// numbers that way, so a column moved here must move in SearchField too.
constexpr std::string_view insert_document_sql =
    "INSERT INTO docs (rowid, doc_type, id, track_title, track_artist, track_album, "
    "track_genre, track_path, album_title, album_artist, artist_name, artist_sort_name, "
    "folder_path, folder_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14)";
// map_pending appends further value groups to this text, numbered from ?4 on, so the statement has
// to end with its VALUES group.
constexpr std::string_view map_rowid_sql =
    "INSERT OR REPLACE INTO doc_ids (doc_id, fts_rowid, digest) VALUES (?1, ?2, ?3)";
constexpr std::string_view unmap_rowid_sql = "DELETE FROM doc_ids WHERE doc_id = ?1";
// A rebuild's mappings go in this many to a statement: one step each would cost about as much
// as the b-tree insert itself.
constexpr std::size_t mappings_per_statement = 64;

// Binds and runs a cached statement, leaving it reset.
template <class... P>
sql::Result<void> run_with(sql::Statement& statement, const P&... params) {
    auto bound = statement.bind_all(params...);
    if (!bound) {
        return bound;
    }
    auto ran = statement.run();
    // The reset comes before the error is passed on, so a statement whose run failed can be bound
    // again by the next caller.
    statement.reset();
    KESTU_TRY(ran);
    return {};
}

// The first column of the first row of a cached statement, none without a row.
template <class... P>
sql::Result<std::optional<std::int64_t>> first_integer(sql::Statement& statement,
                                                       const P&... params) {
    auto bound = statement.bind_all(params...);
    KESTU_TRY(bound);
    auto step = statement.step();
    // Stays none when the step gives no row; a NULL in the column reads as none as well.
    sql::Result<std::optional<std::int64_t>> value = std::optional<std::int64_t>{};
    if (!step) {
        value = std::unexpected(std::move(step.error()));
    } else if (*step == sql::Step::row) {
        value = statement.row().get<std::optional<std::int64_t>>(0);
    }
    // The column is readable only until the reset, so the value is taken out above; an error, a
    // row and no row all pass through here.
    statement.reset();
    return value;
}

// Prepares the statement on first use and keeps it in its slot. The text is looked at only while
// the slot is empty, so a slot must be used with one text throughout. A failed prepare leaves the
// slot empty and the next call tries again. The pointer leads into the slot and is good only while
// that statement stays there.
sql::Result<sql::Statement*> prepared(sql::Connection& connection,
                                      std::optional<sql::Statement>& slot, std::string_view text) {
    if (!slot) {
        auto made = connection.prepare(text);
        KESTU_TRY(made);
        slot = std::move(*made);
    }
    return &*slot;
}

}  // namespace

// Climbs from the path to its parent folder again and again, nearest first; the path itself is not
// in the list. The loop ends when folder_of_path gives none or an empty text.
std::vector<std::string> ancestor_folders(std::string_view path) {
    std::vector<std::string> folders;
    for (auto folder = folder_of_path(path); folder && !folder->empty();
         folder = folder_of_path(*folder)) {
        folders.push_back(*folder);
    }
    return folders;
}

// A folder without a last component of its own, such as a root, is shown by its whole text.
std::string folder_display_name(std::string_view folder) {
    auto name = file_name_of_path(folder);
    return name ? *name : std::string(folder);
}

// The distinct folders above the track paths with their display names, in the order the tracks
// first reach them (each track's nearest first).
namespace search_detail {

// A folder in the set has its parents in the set as well, which is what lets the climb stop at the
// first known one. With m/a/1, m/a/2 and m/b/3 the first track adds m/a and m, the second stops at
// m/a, and the third adds m/b and stops at m.
std::vector<std::pair<std::string, std::string>> track_folders(
    std::span<const TrackSearchText> tracks) {
    std::vector<std::pair<std::string, std::string>> folders;
    std::unordered_set<std::string> seen_folders;
    for (const TrackSearchText& track : tracks) {
        // The ancestors, nearest first, made one at a time: most tracks share their folder with
        // the track before them.
        std::optional<std::string> folder = folder_of_path(track.path);
        while (folder && !folder->empty()) {
            if (!seen_folders.insert(*folder).second) {
                break;  // its parents were handled with it
            }
            // The parent and the name are both made from the folder's text, so they come before
            // the line that moves that text away.
            std::optional<std::string> parent = folder_of_path(*folder);
            std::string name = folder_display_name(*folder);
            folders.emplace_back(std::move(*folder), std::move(name));
            folder = std::move(parent);
        }
    }
    return folders;
}

}  // namespace search_detail

// Packs kind, word count and position into one integer, so that within a kind the rowids rise with
// the document's length and then with its position. An album with a three-word title and a
// two-word artist has length 2 + 3 + 2 = 7, and 5 without the artist.
std::int64_t SearchIndex::Document::rowid(std::int64_t position) const {
    std::int64_t length = 2;  // doc_type and id
    for (std::size_t field = 2; field < search_field_count; ++field) {
        // A folder's path is left out of the count: a folder with a two-word name has length 4
        // however deep it lies.
        if (text[field] && field != static_cast<std::size_t>(SearchField::folder_path)) {
            length += static_cast<std::int64_t>(count_words(*text[field]));
        }
    }
    // The length is capped so that a very long text cannot spill into the bits of the kind.
    return kind_first_rowid(kind) | (std::min(length, max_length) << length_shift) |
           (position & position_mask);
}

// Hands out positions from a counter that is read from the table once. The mask strips kind and
// length, so the maximum runs over documents of every kind: with 41 as the highest, this call
// gives 42 and the next 43. An empty table starts at 1.
SearchResult<std::int64_t> SearchIndex::take_position() {
    if (!next_position_) {
        // Rowids still waiting in the list are not in doc_ids yet; without this the maximum would
        // miss them and their positions would be given out twice.
        KESTU_TRY(map_pending());
        auto highest = writer_.query_row(
            fmt::format("SELECT coalesce(max(fts_rowid & {}), 0) FROM doc_ids", position_mask),
            [](const sql::Row& row) { return row.get<std::int64_t>(0); });
        if (!highest) {
            return std::unexpected(engine_error(highest.error()));
        }
        next_position_ = *highest + 1;
    }
    return (*next_position_)++;
}

SearchResult<std::int64_t> SearchIndex::position_for(std::optional<std::int64_t> stored_rowid) {
    if (stored_rowid) {
        return *stored_rowid & position_mask;  // a changed document keeps its place
    }
    return take_position();
}

// The old row has to be deleted by its old rowid, because the new rowid changes with the word
// count and the insert would not land on it: a title growing from two words to three keeps its
// position but gets another rowid. The old mapping needs no delete, as the new one replaces it.
// Pass `fresh` only when the table cannot hold the document, since the lookup is then skipped.
SearchResult<void> SearchIndex::write_document(const Document& document, bool fresh) {
    // The document this one replaces; a table made afresh in this transaction holds none.
    std::optional<std::int64_t> old_rowid;
    if (!fresh) {
        auto current = current_rowid(document.id);
        KESTU_TRY(current);
        old_rowid = *current;
        if (old_rowid) {
            if (auto removed = remove_row(*old_rowid); !removed) {
                return removed;
            }
        }
    }
    auto position = position_for(old_rowid);
    KESTU_TRY(position);
    return insert_document(document, document.rowid(*position),
                           document.digest(statements_->scratch));
}

// None means the document is not indexed. Pending mappings are stored first, or a document just
// written by a rebuild would look absent and be added a second time.
SearchResult<std::optional<std::int64_t>> SearchIndex::current_rowid(std::int64_t doc_id) {
    KESTU_TRY(map_pending());
    auto find = prepared(writer_, statements_->find_rowid, find_rowid_sql);
    if (!find) {
        return std::unexpected(engine_error(find.error()));
    }
    return from_sql(first_integer(**find, doc_id));
}

// Deletes the docs row only. The mapping stays behind, to be replaced by insert_document or
// deleted by unmap.
SearchResult<void> SearchIndex::remove_row(std::int64_t rowid) {
    auto remove = prepared(writer_, statements_->remove, delete_document_sql);
    if (!remove) {
        return std::unexpected(engine_error(remove.error()));
    }
    return from_sql(run_with(**remove, rowid));
}

// Deletes the mapping only, and with it the way to the docs row, so the rowid for remove_row must
// be read beforehand. Reading it through current_rowid also stores any mapping still pending,
// which this delete would not reach.
SearchResult<void> SearchIndex::unmap(std::int64_t doc_id) {
    auto unmap = prepared(writer_, statements_->unmap_rowid, unmap_rowid_sql);
    if (!unmap) {
        return std::unexpected(engine_error(unmap.error()));
    }
    return from_sql(run_with(**unmap, doc_id));
}

// Writes the docs row without its mapping; until that is stored, the document cannot be found by
// its id.
SearchResult<void> SearchIndex::insert_row(const Document& document, std::int64_t rowid) {
    auto insert = prepared(writer_, statements_->insert, insert_document_sql);
    if (!insert) {
        return std::unexpected(engine_error(insert.error()));
    }
    // The texts are bound without a copy: they outlive the statement's run, and every
    // parameter is bound afresh before the next one.
    sql::Statement& statement = **insert;
    // A 64-bit integer takes at most 20 characters with its sign, so neither number is cut short.
    // That matters because format_to_n reports the full length even when it truncates, and that
    // length is used for the view.
    std::array<char, 24> kind_text{};
    std::array<char, 24> id_text{};
    const auto kind_end = fmt::format_to_n(kind_text.data(), kind_text.size() - 1, "{}",
                                           static_cast<std::int64_t>(document.kind));
    const auto id_end = fmt::format_to_n(id_text.data(), id_text.size() - 1, "{}", document.id);
    auto bound = statement.bind(1, rowid);
    if (bound) {
        bound = statement.bind_in_place(2, std::string_view(kind_text.data(), kind_end.size));
    }
    if (bound) {
        bound = statement.bind_in_place(3, std::string_view(id_text.data(), id_end.size));
    }
    for (std::size_t field = 2; bound && field < search_field_count; ++field) {
        const int index = static_cast<int>(field) + 2;
        const auto& value = document.text[field];
        // An absent field is bound as NULL, not as an empty text.
        bound = value ? statement.bind_in_place(index, *value) : statement.bind(index, nullptr);
    }
    auto inserted =
        bound ? statement.run() : sql::Result<std::int64_t>(std::unexpected(bound.error()));
    // Runs after a failed bind or insert too: the kept statement must not go on pointing at the
    // two local buffers or at the document's texts once this call returns.
    statement.clear_bindings();
    if (!inserted) {
        return std::unexpected(engine_error(inserted.error()));
    }
    return {};
}

// The mapping statement is prepared first, so that a failure there leaves docs untouched. A
// failure of the mapping itself comes after the row is in, so both writes belong in one
// transaction that the caller can roll back.
SearchResult<void> SearchIndex::insert_document(const Document& document, std::int64_t rowid,
                                                std::int64_t digest) {
    auto map = prepared(writer_, statements_->map_rowid, map_rowid_sql);
    if (!map) {
        return std::unexpected(engine_error(map.error()));
    }
    KESTU_TRY(insert_row(document, rowid));
    if (auto mapped = run_with(**map, document.id, rowid, digest); !mapped) {
        return std::unexpected(engine_error(mapped.error()));
    }
    return {};
}

// Stores the mappings collected in unmapped_. The lookups by document id and the first
// take_position call this before they read doc_ids, and it costs next to nothing when the list is
// empty.
SearchResult<void> SearchIndex::map_pending() {
    if (unmapped_.empty()) {
        return {};
    }
    // Built once: the group at k = 1 gets ?4 to ?6 and the last, at k = 63, gets ?190 to ?192.
    static const std::string map_rowids_sql = [] {
        std::string text(map_rowid_sql);
        for (std::size_t k = 1; k < mappings_per_statement; ++k) {
            text += fmt::format(", (?{}, ?{}, ?{})", 3 * k + 1, 3 * k + 2, 3 * k + 3);
        }
        return text;
    }();
    auto map = prepared(writer_, statements_->map_rowid, map_rowid_sql);
    auto map_many = prepared(writer_, statements_->map_rowids, map_rowids_sql);
    for (const auto* made : {&map, &map_many}) {
        if (!*made) {
            return std::unexpected(engine_error(made->error()));
        }
    }
    // Sorted so that the inserts reach the table in id order instead of jumping about in it. The
    // sort does not keep equal ids in their order, so the list must hold an id once for the
    // outcome to be certain.
    std::ranges::sort(unmapped_, {}, &Mapping::doc_id);
    // The part that fills whole statements: of 150 mappings, 128 go in two statements and the
    // other 22 one at a time below.
    const std::size_t whole = unmapped_.size() / mappings_per_statement * mappings_per_statement;
    sql::Statement& many = **map_many;
    for (std::size_t first = 0; first < whole; first += mappings_per_statement) {
        sql::Result<void> bound;
        for (std::size_t k = 0; k < mappings_per_statement && bound; ++k) {
            const Mapping& mapping = unmapped_[first + k];
            const int at = static_cast<int>(3 * k);
            bound = many.bind(at + 1, mapping.doc_id);
            if (bound) {
                bound = many.bind(at + 2, mapping.rowid);
            }
            if (bound) {
                bound = many.bind(at + 3, mapping.digest);
            }
        }
        auto ran = bound ? many.run() : sql::Result<std::int64_t>(std::unexpected(bound.error()));
        many.reset();
        // An error leaves the list as it was, so a later call starts again from its first mapping;
        // OR REPLACE lets it repeat those already written.
        if (!ran) {
            return std::unexpected(engine_error(ran.error()));
        }
    }
    for (std::size_t i = whole; i < unmapped_.size(); ++i) {
        const Mapping& mapping = unmapped_[i];
        if (auto mapped = run_with(**map, mapping.doc_id, mapping.rowid, mapping.digest); !mapped) {
            return std::unexpected(engine_error(mapped.error()));
        }
    }
    unmapped_ = std::vector<Mapping>{};  // a large rebuild's list is not kept for the next
    return {};
}

// Takes the writer lock for the whole write; the helpers it calls take none and count on it being
// held. The add is counted even if it then fails. Nothing is committed here: the document joins
// the transaction that begin_if_needed opened or found open.
SearchResult<void> SearchIndex::add_document(const Document& document) {
    std::lock_guard lock(writer_mutex_);
    ++single_adds_;
    if (auto begun = begin_if_needed(); !begun) {
        return begun;
    }
    return write_document(document, false);
}

// Documents of all kinds share doc_ids, so the id is made from the kind together with the row id;
// otherwise track 5 and album 5 would replace each other.
SearchIndex::Document SearchIndex::track_document(const TrackSearchText& track) {
    Document document(DocumentKind::track, document_id(DocumentKind::track, track.id));
    document.set(SearchField::track_title, track.title);
    document.set(SearchField::track_path, track.path);
    document.set(SearchField::track_artist, track.artist);
    document.set(SearchField::track_album, track.album);
    document.set(SearchField::track_genre, track.genre);
    return document;
}

// A folder has no row id, so its document id comes from its path: adding the same path again
// replaces the document, while a renamed folder becomes another one.
SearchIndex::Document SearchIndex::folder_document(std::string_view folder, std::string_view name) {
    Document document(DocumentKind::folder, folder_document_id(folder));
    document.set(SearchField::folder_path, folder);
    document.set(SearchField::folder_name, name);
    return document;
}

// Treats the four lists as one numbered run, so any document can be made from its number alone.
// With 3 tracks, 2 albums and 1 artist, 0 to 2 are tracks, 3 and 4 albums, 5 the artist, and 6 the
// first folder. `i` must be below the sum of the four sizes; it is not checked.
SearchIndex::Document SearchIndex::library_document(
    std::size_t i, std::span<const TrackSearchText> tracks, std::span<const AlbumSearchText> albums,
    std::span<const ArtistSearchText> artists,
    std::span<const std::pair<std::string, std::string>> folders) {
    const std::size_t album_start = tracks.size();
    const std::size_t artist_start = album_start + albums.size();
    const std::size_t folder_start = artist_start + artists.size();
    if (i < album_start) {
        return track_document(tracks[i]);
    }
    if (i < artist_start) {
        const AlbumSearchText& album = albums[i - album_start];
        return album_document(album.id, album.title, album.artist);
    }
    if (i < folder_start) {
        const ArtistSearchText& artist = artists[i - artist_start];
        return artist_document(artist.id, artist.name, artist.sort_name);
    }
    const auto& [folder, name] = folders[i - folder_start];
    return folder_document(folder, name);
}

SearchIndex::Document SearchIndex::album_document(std::int64_t id, const std::string& title,
                                                  const std::optional<std::string>& artist) {
    Document document(DocumentKind::album, document_id(DocumentKind::album, id));
    document.set(SearchField::album_title, title);
    document.set(SearchField::album_artist, artist);
    return document;
}

SearchIndex::Document SearchIndex::artist_document(std::int64_t id, const std::string& name,
                                                   const std::optional<std::string>& sort_name) {
    Document document(DocumentKind::artist, document_id(DocumentKind::artist, id));
    document.set(SearchField::artist_name, name);
    document.set(SearchField::artist_sort_name, sort_name);
    return document;
}

// Writes the track's own document only; the folders above it get none from this call. The text is
// held in a local so that it outlives the write of the document made from it.
SearchResult<void> SearchIndex::add_track(const Track& track) {
    const TrackSearchText text = TrackSearchText::of(track);
    return add_document(track_document(text));
}

SearchResult<void> SearchIndex::add_album(const Album& album) {
    return add_document(album_document(album.id, album.title, album.artist_name));
}

SearchResult<void> SearchIndex::add_artist(const Artist& artist) {
    return add_document(artist_document(artist.id, artist.name, artist.sort_name));
}

// Like current_rowid, but with the stored digest beside the rowid. None means not indexed.
SearchResult<std::optional<SearchIndex::StoredEntry>> SearchIndex::stored_entry(
    std::int64_t doc_id) {
    KESTU_TRY(map_pending());
    auto find = prepared(writer_, statements_->find_entry, find_entry_sql);
    if (!find) {
        return std::unexpected(engine_error(find.error()));
    }
    sql::Statement& statement = **find;
    if (auto bound = statement.bind_all(doc_id); !bound) {
        return std::unexpected(engine_error(bound.error()));
    }
    auto step = statement.step();
    SearchResult<std::optional<StoredEntry>> entry = std::optional<StoredEntry>{};
    if (!step) {
        entry = std::unexpected(engine_error(step.error()));
    } else if (*step == sql::Step::row) {
        const sql::Row row = statement.row();
        auto rowid = row.get<std::int64_t>(0);
        auto digest = row.get<std::int64_t>(1);
        // A row with an unreadable column is an error, not none, so it is not taken for a document
        // that is missing. If both fail, the rowid's error is the one reported.
        if (rowid && digest) {
            entry = StoredEntry{*rowid, *digest};
        } else {
            entry = std::unexpected(engine_error(!rowid ? rowid.error() : digest.error()));
        }
    }
    statement.reset();
    return entry;
}

}  // namespace kestu::library
