#pragma once

// What the search index's own files share: the layout of its rows and tables, the documents it
// writes, the statements it keeps and the plan a rebuild or a fill works from. For
// library/search only.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "base/sqlite_fts5.hpp"
#include "library/search/search_index.hpp"

namespace kestu::library {

namespace search_detail {

namespace sql = base::sqlite;

inline constexpr std::string_view kSearchLogTarget = "kestu_library::search";

// A document is stored under an FTS5 rowid of its own: kind << 60 | length << 48 | position,
// where length is its number of tokens (at most 4095) and position its place in the order the
// index took the documents in (a rebuild's lists, each new one after them). The ranking function
// reads the length from the rowid; FTS5's own would look it up row by row, which makes up most
// of the time of a word that many documents hold. Equal scores come in position order, which
// the rowid gives without reading any stored text. doc_ids finds the rowid of a document id;
// the id column holds the document id.
inline constexpr int kind_shift = 60;
inline constexpr int length_shift = 48;
inline constexpr std::int64_t max_length = 0xFFF;
inline constexpr std::int64_t position_mask = 0xFFFF'FFFF'FFFF;

// A prefix index of two characters only: searches run as the user types, so a two-letter start
// ("au") is a common query, and without it FTS5 merges the lists of every term of that start
// (thousands of them) on each key press. Longer starts cover few terms and take the term range;
// more prefix lengths would add their postings to every rebuild. No column sizes: the ranking
// reads the length from the rowid. Pending terms are kept in
// memory up to 8 MB (1 MB by default) before FTS5 writes them out as a segment, so that a full
// rebuild makes and merges fewer segments. doc_ids also holds each document's digest (its kind,
// id and field values hashed), so that a rebuild rewrites only the documents whose content
// differs from what the index holds.
inline constexpr std::string_view create_tables_sql =
    "CREATE VIRTUAL TABLE docs USING fts5(doc_type, id, track_title, track_artist, track_album, "
    "track_genre, track_path, album_title, album_artist, artist_name, artist_sort_name, "
    "folder_path UNINDEXED, folder_name, tokenize = 'kestu_default', prefix = '2', columnsize = "
    "0); "
    "INSERT INTO docs (docs, rank) VALUES ('hashsize', 8000000); "
    "CREATE TABLE doc_ids (doc_id INTEGER PRIMARY KEY, fts_rowid INTEGER NOT NULL, "
    "digest INTEGER NOT NULL)";

// An index made anew holds this mark until a rebuild has filled it, in the rebuild's own
// commit: whatever ends a process before that, the next open knows the index misses the library.
inline constexpr std::string_view mark_unfilled_sql =
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('unfilled', '1')";
inline constexpr std::string_view clear_unfilled_sql = "DELETE FROM meta WHERE key = 'unfilled'";

inline constexpr std::string_view drop_tables_sql =
    "DROP TABLE IF EXISTS docs; DROP TABLE IF EXISTS doc_ids";

inline std::int64_t kind_first_rowid(DocumentKind kind) {
    return static_cast<std::int64_t>(kind) << kind_shift;
}
inline std::int64_t kind_last_rowid(DocumentKind kind) {
    return ((static_cast<std::int64_t>(kind) + 1) << kind_shift) - 1;
}

// SQLite's own limit of the log, in pages, past which a commit checkpoints it.
inline constexpr int wal_autocheckpoint_pages = 1000;

// The writer's page cache, and the one it works with while it writes the tables afresh: every
// page of a rewrite is new and stays dirty until the commit, so a large cache takes fresh memory
// for the whole index, while a small one spills the pages to the log as it goes (where the commit
// would write them in any case) and reuses its buffers.
inline constexpr std::string_view writer_cache_sql = "PRAGMA cache_size = -64000";
inline constexpr std::string_view rewrite_cache_sql = "PRAGMA cache_size = -2000";

inline SearchError engine_error(const sql::Error& error) {
    return SearchError{SearchError::Kind::engine, error.text()};
}

template <class T>
SearchResult<T> from_sql(sql::Result<T> result) {
    if (!result) {
        return std::unexpected(engine_error(result.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// A connection to the index file, with the tokenizer and the ranking registered: the writer's,
// or a reader's, which only reads.
sql::Result<sql::Connection> open_connection(const std::filesystem::path& path, bool reader);

// Keeps the best `limit` candidates in `best`, a heap with the worst of them on top.
template <class Ranked>
void keep_best(std::vector<Ranked>& best, std::uint64_t limit, Ranked&& candidate) {
    if (best.size() < limit) {
        best.push_back(std::move(candidate));
        std::push_heap(best.begin(), best.end());
    } else if (!best.empty() && candidate < best.front()) {
        std::pop_heap(best.begin(), best.end());
        best.back() = std::move(candidate);
        std::push_heap(best.begin(), best.end());
    }
}

// The rows that hold each phrase, counted by kind (which its weight needs: a scan of all its
// rows), by the phrase's expression. A reader keeps them for as long as the index stays as it
// was (its data version): as the user types, the words before the last keep their counts.
using PhraseRows = std::unordered_map<std::string, std::vector<std::int64_t>>;
inline constexpr std::size_t max_kept_phrases = 512;

// The best matches of each kind of a search of every kind at once, kept by the ranking function
// kestu_keep_best as it scores the rows, so that only the answer's rows leave SQLite: handing
// each of a common word's thousands of matches to the caller cost about what finding it did.
// Smaller scores are better; equal ones come by position (the order the index took the
// documents in), folders by path, read only for a folder that may be kept.
struct BestMatches {
    static constexpr const char* pointer_type = "kestu_best_matches";

    struct Row {
        double score;
        std::int64_t position;
        std::int64_t rowid;

        bool operator<(const Row& other) const {
            return score != other.score ? score < other.score : position < other.position;
        }
    };
    struct Folder {
        double score;
        std::string path;

        bool operator<(const Folder& other) const {
            return score != other.score ? score < other.score : path < other.path;
        }
    };

    std::array<std::uint64_t, 5> limits{};  // by DocumentKind; 0 keeps none
    std::span<const std::string> phrases;   // the query's, by index
    PhraseRows* phrase_rows = nullptr;      // the counts kept, read and added to
    std::array<std::vector<Row>, 4> rows;   // by DocumentKind, but for folders
    std::vector<Folder> folders;

    // The row the ranking is at, with its score.
    sql::Result<void> offer(const sql::RankCall& call, double score);
};

// Registers the index's tokenizer and ranking functions on the connection.
sql::Result<void> register_extensions(sql::Connection& connection);

// Creates the tables, or recreates an index of another layout (empty: a rebuild refills it).
// True when the tables were made anew (a new file or one of an older layout): empty until the
// next rebuild.
sql::Result<bool> ensure_layout(sql::Connection& connection);

// The distinct folders above the track paths with their display names, in the order the tracks
// first reach them (each track's nearest first).
std::vector<std::pair<std::string, std::string>> track_folders(
    std::span<const TrackSearchText> tracks);

// From this many documents a rebuild plans them on three threads; below it a thread's start
// costs about what it saves.
inline constexpr std::size_t parallel_plan_documents = 20'000;

// A document's id, its FTS5 rowid (its position: its place in the plan, from 1) and its digest.
struct PlannedDocument {
    std::int64_t id;
    std::int64_t rowid;
    std::int64_t digest;
    bool replaced = false;  // a later document has its id
};

struct DocumentPlan {
    std::vector<PlannedDocument> documents;  // by position
    std::vector<std::uint32_t> by_id;        // the positions in id order, the later of one id last
};

// Plans the documents `document_at` gives by position. Of two with one id (folder texts whose
// hashes agree in the low 48 bits) the later replaces the earlier, as adding them in order would.
template <class DocumentAt>
DocumentPlan plan_documents(std::size_t total, const DocumentAt& document_at) {
    DocumentPlan plan;
    std::vector<PlannedDocument>& planned = plan.documents;
    planned.resize(total);
    // Each document's length and digest read all its text once: a large library's are made on
    // two more threads beside this one (the documents are independent).
    {
        const auto plan_part = [&](std::size_t from, std::size_t to) {
            std::string scratch;
            for (std::size_t i = from; i < to; ++i) {
                const auto document = document_at(i);
                planned[i] = {document.id, document.rowid(static_cast<std::int64_t>(i) + 1),
                              document.digest(scratch)};
            }
        };
        const std::size_t parts = total >= parallel_plan_documents ? 3 : 1;
        std::vector<std::thread> helpers;
        const auto bound = [&](std::size_t part) { return total * part / parts; };
        for (std::size_t part = 1; part < parts; ++part) {
            try {
                helpers.emplace_back(plan_part, bound(part), bound(part + 1));
            } catch (const std::system_error&) {
                plan_part(bound(part), bound(part + 1));  // no thread to be had: planned here
            }
        }
        plan_part(0, bound(1));
        for (std::thread& helper : helpers) {
            helper.join();
        }
    }
    std::vector<std::uint32_t>& by_id = plan.by_id;
    by_id.resize(total);
    for (std::size_t i = 0; i < total; ++i) {
        by_id[i] = static_cast<std::uint32_t>(i);
    }
    std::ranges::sort(by_id, [&](std::uint32_t a, std::uint32_t b) {
        return planned[a].id != planned[b].id ? planned[a].id < planned[b].id : a < b;
    });
    for (std::size_t k = 0; k + 1 < total; ++k) {
        if (planned[by_id[k]].id == planned[by_id[k + 1]].id) {
            planned[by_id[k]].replaced = true;
        }
    }
    return plan;
}

}  // namespace search_detail

struct SearchIndex::Document {
    std::int64_t id;
    DocumentKind kind;
    // Indexed by SearchField; doc_type and id are written from the two above. Each text is the
    // whole of a std::string, so a NUL follows it (insert_row binds it in place, as terminated).
    std::array<std::optional<std::string_view>, search_field_count> text;

    Document(DocumentKind k, std::int64_t document_id) : id(document_id), kind(k) {}

    void set(SearchField field, std::optional<std::string_view> value) {
        text[static_cast<std::size_t>(field)] = value;
    }

    // Its FTS5 rowid at `position`, with its number of tokens.
    std::int64_t rowid(std::int64_t position) const;

    // A 64-bit hash of everything the document holds, each value with its presence and length,
    // so that two documents share a digest only when they hold the same values.
    std::int64_t digest(std::string& scratch) const {
        scratch.clear();
        const auto append_number = [&](std::uint64_t value) {
            std::array<char, 8> bytes{};
            for (std::size_t b = 0; b < 8; ++b) {
                bytes[b] = static_cast<char>((value >> (8 * b)) & 0xFF);
            }
            scratch.append(bytes.data(), bytes.size());
        };
        append_number(static_cast<std::uint64_t>(kind));
        append_number(static_cast<std::uint64_t>(id));
        for (const auto& value : text) {
            if (!value) {
                scratch.push_back('\0');
                continue;
            }
            scratch.push_back('\1');
            append_number(value->size());
            scratch.append(*value);
        }
        return static_cast<std::int64_t>(
            siphash(scratch, 0x6b65737475646f63ULL, 0x6469676573743031ULL, 1, 3));
    }
};

struct SearchIndex::Reader {
    base::sqlite::Connection connection;
    // By [matching a text][reading folder paths].
    std::array<std::array<std::optional<base::sqlite::Statement>, 2>, 2> statements;
    std::optional<base::sqlite::Statement> find_id;     // a hit's document id, by its rowid
    std::optional<base::sqlite::Statement> every_kind;  // the search of every kind at once
    std::int64_t data_version = -1;                     // the index's, when phrase_rows were kept
    search_detail::PhraseRows phrase_rows;
};

struct SearchIndex::WriterStatements {
    std::optional<base::sqlite::Statement> find_rowid;
    std::optional<base::sqlite::Statement> find_entry;
    std::optional<base::sqlite::Statement> remove;
    std::optional<base::sqlite::Statement> insert;
    std::optional<base::sqlite::Statement> map_rowid;
    std::optional<base::sqlite::Statement> map_rowids;  // mappings_per_statement of them
    std::optional<base::sqlite::Statement> unmap_rowid;
    std::string scratch;  // the digests' buffer

    // Prepared statements are tied to the tables: a rewrite that recreates them drops these.
    void clear() {
        find_rowid.reset();
        find_entry.reset();
        remove.reset();
        insert.reset();
        map_rowid.reset();
        map_rowids.reset();
        unmap_rowid.reset();
    }
};

}  // namespace kestu::library
