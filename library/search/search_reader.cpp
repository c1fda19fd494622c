// The searches: each on a read connection of its own, taken from the idle ones.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "library/search/search_internal.hpp"

namespace kestu::library {

using namespace search_detail;

namespace {

constexpr SearchField track_fields[] = {SearchField::track_title, SearchField::track_artist,
                                        SearchField::track_album, SearchField::track_genre,
                                        SearchField::track_path};
constexpr SearchField album_fields[] = {SearchField::album_title, SearchField::album_artist};
constexpr SearchField artist_fields[] = {SearchField::artist_name, SearchField::artist_sort_name};
constexpr SearchField folder_fields[] = {SearchField::folder_name};
// A search of every kind at once names every kind's own fields. Each kind's documents fill only
// their own kind's (beside the type and the id, left out), so a document matches it as it
// matches its own kind's search, and the ranking weighs it by the rows of its kind alone.
constexpr SearchField every_kind_fields[] = {
    SearchField::track_title,  SearchField::track_artist, SearchField::track_album,
    SearchField::track_genre,  SearchField::track_path,   SearchField::album_title,
    SearchField::album_artist, SearchField::artist_name,  SearchField::artist_sort_name,
    SearchField::folder_name};

// A text for FTS5, searched as the user types it (the last word may be the start of one): none
// when the query language refuses the text, or when it is blank or nothing could match.
struct TypedMatch {
    bool refused = false;
    std::optional<Fts5Query> match;
};

TypedMatch typed_match(std::string_view text, std::span<const SearchField> fields) {
    auto parsed = parse_search_query(text, {.open_last_word = true});
    if (!parsed) {
        return {.refused = true, .match = std::nullopt};
    }
    return {.refused = false, .match = to_fts5_query(*parsed, fields)};
}

}  // namespace

SearchResult<std::unique_ptr<SearchIndex::Reader>> SearchIndex::take_reader() const {
    {
        std::lock_guard lock(readers_mutex_);
        if (!idle_readers_.empty()) {
            auto reader = std::move(idle_readers_.back());
            idle_readers_.pop_back();
            return reader;
        }
    }
    auto connection = open_connection(database_path_, true);
    if (!connection) {
        return std::unexpected(engine_error(connection.error()));
    }
    return std::make_unique<Reader>(Reader{std::move(*connection), {}});
}

void SearchIndex::give_back(std::unique_ptr<Reader> reader) const {
    std::lock_guard lock(readers_mutex_);
    idle_readers_.push_back(std::move(reader));
}

// A reader with the search's snapshot taken: the whole search reads one snapshot. A rebuild that
// writes the tables afresh changes the schema, and the statement is then prepared again; outside
// a transaction SQLite reads the new schema in one snapshot and FTS5 its own tables in the next,
// so a rebuild committing in between made the search fail ("vtable constructor failed: docs").
// The schema version is read to take the snapshot before anything is prepared.
SearchResult<std::unique_ptr<SearchIndex::Reader>> SearchIndex::begin_search() const {
    auto reader = take_reader();
    KESTU_TRY(reader);
    if (auto begun = (*reader)->connection.execute_batch("BEGIN; PRAGMA schema_version"); !begun) {
        end_search(std::move(*reader));
        return std::unexpected(engine_error(begun.error()));
    }
    return reader;
}

void SearchIndex::end_search(std::unique_ptr<Reader> reader) const {
    sql::Connection& connection = reader->connection;
    if (sql::in_transaction(connection) && !connection.execute_batch("COMMIT")) {
        (void)connection.execute_batch("ROLLBACK");
    }
    give_back(std::move(reader));
}

// The hits found by rowid, to their document ids: read from the rows of the answer only, in
// the search's snapshot. A hit whose row cannot be read is left out.
SearchResult<void> SearchIndex::find_ids(Reader& reader, std::vector<Hit>& hits) {
    if (!reader.find_id) {
        auto prepared =
            reader.connection.prepare("SELECT CAST(id AS INTEGER) FROM docs WHERE rowid = ?1");
        if (!prepared) {
            return std::unexpected(engine_error(prepared.error()));
        }
        reader.find_id = std::move(*prepared);
    }
    sql::Statement& find = *reader.find_id;
    std::size_t kept = 0;
    for (Hit& hit : hits) {
        auto bound = find.bind_all(hit.id);
        auto step = bound ? find.step() : sql::Result<sql::Step>(std::unexpected(bound.error()));
        std::optional<std::int64_t> id;
        if (step && *step == sql::Step::row) {
            if (auto read = find.row().get<std::int64_t>(0)) {
                id = *read;
            }
        }
        find.reset();
        if (!step) {
            return std::unexpected(engine_error(step.error()));
        }
        if (id) {
            hits[kept++] = Hit{*id, std::nullopt};
        }
    }
    hits.resize(kept);
    return {};
}

SearchResult<std::vector<SearchIndex::Hit>> SearchIndex::search(
    DocumentKind kind, std::span<const SearchField> default_fields, std::string_view text,
    std::uint64_t limit, bool want_folder_path) const {
    std::vector<Hit> hits;
    if (limit == 0) {
        return hits;
    }
    auto [refused, match] = typed_match(text, default_fields);
    if (!refused && !match) {
        return hits;  // blank, or nothing that could match
    }
    // A refused text leaves `match` empty: every document of the kind matches alike.

    auto reader = begin_search();
    KESTU_TRY(reader);
    sql::Connection& connection = (*reader)->connection;
    const auto finish = [&] { end_search(std::move(*reader)); };
    auto& slot = (*reader)->statements[match ? 1 : 0][want_folder_path ? 1 : 0];
    if (!slot) {
        const std::string_view columns = want_folder_path ? "rowid, folder_path" : "rowid";
        // The ranking function rather than the rank column, so that SQLite sees the LIMIT and
        // keeps only the best rows instead of sorting every match. Equal scores come in the
        // order the index took the documents in (a rebuild's tracks by album, disc and number),
        // which the rowid's position gives: a key from the stored texts would read every
        // match's row, most of the time of a common word. Folders, whose paths are read in any
        // case, come by path.
        const std::string tie_break = want_folder_path
                                          ? std::string("folder_path")
                                          : fmt::format("rowid & {}", position_mask);
        const std::string statement =
            match ? fmt::format(
                        "SELECT {} FROM docs WHERE docs MATCH ?1 AND rowid BETWEEN ?2 "
                        "AND ?3 ORDER BY kestu_rank(docs, ?5), {} LIMIT ?4",
                        columns, tie_break)
                  : fmt::format("SELECT {} FROM docs WHERE rowid BETWEEN ?1 AND ?2 LIMIT ?3",
                                columns);
        auto prepared = connection.prepare(statement);
        if (!prepared) {
            finish();
            return std::unexpected(engine_error(prepared.error()));
        }
        slot = std::move(*prepared);
    }
    sql::Statement& query = *slot;
    const std::int64_t first = kind_first_rowid(kind);
    const std::int64_t last = kind_last_rowid(kind);
    const auto bounded = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
    const auto bound = match ? query.bind_all(match->match, first, last, bounded,
                                              static_cast<std::int64_t>(match->open_prefix_phrases))
                             : query.bind_all(first, last, bounded);
    SearchResult<void> outcome;
    if (!bound) {
        outcome = std::unexpected(engine_error(bound.error()));
    }
    while (outcome) {
        auto step = query.step();
        if (!step) {
            outcome = std::unexpected(engine_error(step.error()));
            break;
        }
        if (*step == sql::Step::done) {
            break;
        }
        const sql::Row row = query.row();
        auto rowid = row.get<std::int64_t>(0);
        if (!rowid) {
            continue;  // an unreadable hit is left out
        }
        Hit hit{*rowid, std::nullopt};
        if (want_folder_path) {
            auto path = row.get<std::optional<std::string>>(1);
            if (!path || !*path) {
                continue;
            }
            hit.folder_path = std::move(**path);
        }
        hits.push_back(std::move(hit));
    }
    query.reset();
    if (outcome && !want_folder_path) {
        outcome = find_ids(**reader, hits);
    }
    finish();
    KESTU_TRY(outcome);
    return hits;
}

// One statement over every asked kind's range of rows, the best of each kind kept by the ranking
// function as it scores them: four searches, one a kind, went through the lists of the query's
// words four times over, and counted the rows that hold each word (which its weight needs) over
// the whole index four times.
SearchResult<std::optional<SearchHits>> SearchIndex::search_every_kind(
    std::string_view text, const SearchCounts& counts) const {
    SearchHits hits;
    BestMatches best;
    best.limits[static_cast<std::size_t>(DocumentKind::track)] = counts.tracks;
    best.limits[static_cast<std::size_t>(DocumentKind::album)] = counts.albums;
    best.limits[static_cast<std::size_t>(DocumentKind::artist)] = counts.artists;
    best.limits[static_cast<std::size_t>(DocumentKind::folder)] = counts.folders;
    std::optional<DocumentKind> first_kind;
    std::optional<DocumentKind> last_kind;
    for (std::size_t k = 1; k < best.limits.size(); ++k) {
        if (best.limits[k] > 0) {
            last_kind = static_cast<DocumentKind>(k);
            first_kind = first_kind.value_or(*last_kind);
        }
    }
    if (!first_kind) {
        return hits;
    }
    auto [refused, match] = typed_match(text, every_kind_fields);
    if (refused) {
        return std::nullopt;  // each kind's documents alike: the kinds' own searches list them
    }
    if (!match) {
        return hits;  // blank, or nothing that could match
    }

    auto reader = begin_search();
    KESTU_TRY(reader);
    sql::Connection& connection = (*reader)->connection;
    const auto finish = [&] { end_search(std::move(*reader)); };
    // The counts of the phrases' rows kept from earlier searches hold while the index is as it
    // was then.
    auto version = connection.query_row("PRAGMA data_version", [](const sql::Row& row) {
        return row.get<std::int64_t>(0);
    });
    if (!version) {
        finish();
        return std::unexpected(engine_error(version.error()));
    }
    if (*version != (*reader)->data_version) {
        (*reader)->phrase_rows.clear();
        (*reader)->data_version = *version;
    }
    best.phrases = match->phrases;
    best.phrase_rows = &(*reader)->phrase_rows;
    auto& slot = (*reader)->every_kind;
    if (!slot) {
        auto prepared = connection.prepare(
            "SELECT count(*) FROM docs WHERE docs MATCH ?1 AND rowid BETWEEN ?2 AND ?3 AND "
            "kestu_keep_best(docs, ?4, ?5)");
        if (!prepared) {
            finish();
            return std::unexpected(engine_error(prepared.error()));
        }
        slot = std::move(*prepared);
    }
    sql::Statement& query = *slot;
    auto ran = query.bind(1, match->match);
    ran = ran ? query.bind(2, kind_first_rowid(*first_kind)) : ran;
    ran = ran ? query.bind(3, kind_last_rowid(*last_kind)) : ran;
    ran = ran ? query.bind(4, static_cast<std::int64_t>(match->open_prefix_phrases)) : ran;
    ran = ran ? query.bind_pointer(5, &best, BestMatches::pointer_type) : ran;
    if (ran) {
        auto step = query.step();  // the one row of the count, which counts nothing
        ran = step ? sql::Result<void>() : sql::Result<void>(std::unexpected(step.error()));
    }
    query.reset();
    query.clear_bindings();  // the pointer goes with `best`
    SearchResult<void> outcome = from_sql(std::move(ran));
    const auto documents = [&](DocumentKind of,
                               std::vector<std::int64_t>& ids) -> SearchResult<void> {
        auto& kept = best.rows[static_cast<std::size_t>(of)];
        std::sort_heap(kept.begin(), kept.end());
        std::vector<Hit> found;
        found.reserve(kept.size());
        for (const BestMatches::Row& row : kept) {
            found.push_back(Hit{row.rowid, std::nullopt});
        }
        KESTU_TRY(find_ids(**reader, found));
        ids.reserve(found.size());
        for (const Hit& hit : found) {
            ids.push_back(hit.id & row_id_mask);
        }
        return {};
    };
    if (outcome) {
        outcome = documents(DocumentKind::track, hits.tracks);
    }
    if (outcome) {
        outcome = documents(DocumentKind::album, hits.albums);
    }
    if (outcome) {
        outcome = documents(DocumentKind::artist, hits.artists);
    }
    finish();
    KESTU_TRY(outcome);
    std::sort_heap(best.folders.begin(), best.folders.end());
    hits.folders.reserve(best.folders.size());
    for (BestMatches::Folder& folder : best.folders) {
        hits.folders.push_back(std::move(folder.path));
    }
    return hits;
}

namespace {

SearchResult<std::vector<std::int64_t>> row_ids(auto hits) {
    KESTU_TRY(hits);
    std::vector<std::int64_t> ids;
    ids.reserve(hits->size());
    for (const auto& hit : *hits) {
        ids.push_back(hit.id & row_id_mask);
    }
    return ids;
}

}  // namespace

SearchResult<std::vector<std::int64_t>> SearchIndex::search_tracks(std::string_view text,
                                                                   std::uint64_t limit) const {
    return row_ids(search(DocumentKind::track, track_fields, text, limit, false));
}

SearchResult<std::vector<std::int64_t>> SearchIndex::search_albums(std::string_view text,
                                                                   std::uint64_t limit) const {
    return row_ids(search(DocumentKind::album, album_fields, text, limit, false));
}

SearchResult<std::vector<std::int64_t>> SearchIndex::search_artists(std::string_view text,
                                                                    std::uint64_t limit) const {
    return row_ids(search(DocumentKind::artist, artist_fields, text, limit, false));
}

SearchResult<std::vector<std::string>> SearchIndex::search_folders(std::string_view text,
                                                                   std::uint64_t limit) const {
    auto hits = search(DocumentKind::folder, folder_fields, text, limit, true);
    KESTU_TRY(hits);
    std::vector<std::string> paths;
    paths.reserve(hits->size());
    for (auto& hit : *hits) {
        paths.push_back(std::move(*hit.folder_path));
    }
    return paths;
}

namespace {

// One kind's hits, into `hits`; a count of 0 asks for nothing.
template <class Hit>
std::expected<void, std::string> search_kind(
    const SearchIndex& index,
    SearchResult<std::vector<Hit>> (SearchIndex::*search)(std::string_view, std::uint64_t) const,
    std::string_view text, std::uint64_t count, std::string_view kind, std::vector<Hit>& hits) {
    if (count == 0) {
        return {};
    }
    auto found = (index.*search)(text, count);
    if (!found) {
        return std::unexpected(fmt::format("{} search failed: {}", kind, found.error().text()));
    }
    hits = std::move(*found);
    return {};
}

}  // namespace

std::expected<SearchHits, std::string> search_all_kinds(const SearchIndex& index,
                                                        std::string_view text,
                                                        const SearchCounts& counts) {
    auto every_kind = index.search_every_kind(text, counts);
    if (!every_kind) {
        // One search for them all: its failure is that of the first kind asked for.
        const std::string_view kind = counts.tracks > 0    ? "Track"
                                      : counts.albums > 0  ? "Album"
                                      : counts.artists > 0 ? "Artist"
                                                           : "Folder";
        return std::unexpected(
            fmt::format("{} search failed: {}", kind, every_kind.error().text()));
    }
    if (*every_kind) {
        return std::move(**every_kind);
    }
    // A text the query language refuses: each kind's own search lists its documents.
    SearchHits hits;
    KESTU_TRY(
        search_kind(index, &SearchIndex::search_tracks, text, counts.tracks, "Track", hits.tracks));
    KESTU_TRY(
        search_kind(index, &SearchIndex::search_albums, text, counts.albums, "Album", hits.albums));
    KESTU_TRY(search_kind(index, &SearchIndex::search_artists, text, counts.artists, "Artist",
                          hits.artists));
    KESTU_TRY(search_kind(index, &SearchIndex::search_folders, text, counts.folders, "Folder",
                          hits.folders));
    return hits;
}

}  // namespace kestu::library
