#include "library/search/search_index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/sqlite_fts5.hpp"
#include "library/search/search_tokenizer.hpp"

namespace kestu::library {

namespace sql = base::sqlite;

namespace {

constexpr std::string_view tokenizer_name = "kestu_default";

constexpr std::string_view rank_function_name = "kestu_rank";

// Bump when the tables below change: an index of another layout is recreated on open.
constexpr std::string_view layout_version = "5";

// A document is stored under an FTS5 rowid of its own: kind << 60 | length << 48 | the low 48
// bits of the row id, where length is its number of tokens (at most 4095). The ranking function
// reads the length from the rowid; FTS5's own would look it up row by row, which makes up most
// of the time of a word that many documents hold. doc_ids finds the rowid of a document id.
constexpr int kind_shift = 60;
constexpr int length_shift = 48;
constexpr std::int64_t max_length = 0xFFF;

// A prefix index of two characters only: searches run as the user types, so a two-letter start
// ("au") is a common query, and without it FTS5 merges the lists of every term of that start
// (thousands of them) on each key press. Longer starts cover few terms and take the term range;
// more prefix lengths would add their postings to every rebuild. No column sizes: the ranking
// reads the length from the rowid. Pending terms are kept in
// memory up to 8 MB (1 MB by default) before FTS5 writes them out as a segment, so that a full
// rebuild makes and merges fewer segments. doc_ids also holds each document's digest (its kind,
// id and field values hashed), so that a rebuild rewrites only the documents whose content
// differs from what the index holds.
constexpr std::string_view create_tables_sql =
    "CREATE VIRTUAL TABLE docs USING fts5(doc_type, id, track_title, track_artist, track_album, "
    "track_genre, track_path, album_title, album_artist, artist_name, artist_sort_name, "
    "folder_path UNINDEXED, folder_name, tokenize = 'kestu_default', prefix = '2', columnsize = "
    "0); "
    "INSERT INTO docs (docs, rank) VALUES ('hashsize', 8000000); "
    "CREATE TABLE doc_ids (doc_id INTEGER PRIMARY KEY, fts_rowid INTEGER NOT NULL, "
    "digest INTEGER NOT NULL)";

// An index made anew holds this mark until a rebuild has filled it, in the rebuild's own
// commit: whatever ends a process before that, the next open knows the index misses the library.
constexpr std::string_view mark_unfilled_sql =
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('unfilled', '1')";
constexpr std::string_view clear_unfilled_sql = "DELETE FROM meta WHERE key = 'unfilled'";

constexpr std::string_view drop_tables_sql =
    "DROP TABLE IF EXISTS docs; DROP TABLE IF EXISTS doc_ids";

constexpr std::string_view find_rowid_sql = "SELECT fts_rowid FROM doc_ids WHERE doc_id = ?1";
constexpr std::string_view find_entry_sql =
    "SELECT fts_rowid, digest FROM doc_ids WHERE doc_id = ?1";
constexpr std::string_view delete_document_sql = "DELETE FROM docs WHERE rowid = ?1";
constexpr std::string_view insert_document_sql =
    "INSERT INTO docs (rowid, doc_type, id, track_title, track_artist, track_album, "
    "track_genre, track_path, album_title, album_artist, artist_name, artist_sort_name, "
    "folder_path, folder_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14)";
constexpr std::string_view map_rowid_sql =
    "INSERT OR REPLACE INTO doc_ids (doc_id, fts_rowid, digest) VALUES (?1, ?2, ?3)";
constexpr std::string_view unmap_rowid_sql = "DELETE FROM doc_ids WHERE doc_id = ?1";
// A rebuild's mappings go in this many to a statement: one step each would cost about as much
// as the b-tree insert itself.
constexpr std::size_t mappings_per_statement = 64;
constexpr std::string_view stored_digests_sql = "SELECT doc_id, fts_rowid, digest FROM doc_ids";

// From this many documents a rebuild plans them on three threads; below it a thread's start
// costs about what it saves.
constexpr std::size_t parallel_plan_documents = 20'000;

// A rebuild that finds more than this share of the documents changed writes the index afresh:
// inserting into empty tables costs less than replacing most documents one by one.
constexpr double rewrite_share = 0.5;

std::int64_t kind_first_rowid(DocumentKind kind) {
    return static_cast<std::int64_t>(kind) << kind_shift;
}
std::int64_t kind_last_rowid(DocumentKind kind) {
    return ((static_cast<std::int64_t>(kind) + 1) << kind_shift) - 1;
}

constexpr std::chrono::milliseconds busy_timeout{5000};

// SQLite's own limit of the log, in pages, past which a commit checkpoints it; in bytes with
// the index's pages of 4 KiB.
constexpr int wal_autocheckpoint_pages = 1000;
constexpr std::uintmax_t large_log_bytes = std::uintmax_t{wal_autocheckpoint_pages} * 4096;

// The writer's page cache, and the one it works with while it writes the tables afresh: every
// page of a rewrite is new and stays dirty until the commit, so a large cache takes fresh memory
// for the whole index, while a small one spills the pages to the log as it goes (where the commit
// would write them in any case) and reuses its buffers.
constexpr std::string_view writer_cache_sql = "PRAGMA cache_size = -64000";
constexpr std::string_view rewrite_cache_sql = "PRAGMA cache_size = -2000";

constexpr SearchField track_fields[] = {SearchField::track_title, SearchField::track_artist,
                                        SearchField::track_album, SearchField::track_genre,
                                        SearchField::track_path};
constexpr SearchField album_fields[] = {SearchField::album_title, SearchField::album_artist};
constexpr SearchField artist_fields[] = {SearchField::artist_name, SearchField::artist_sort_name};
constexpr SearchField folder_fields[] = {SearchField::folder_name};

SearchError engine_error(const sql::Error& error) {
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

// ---- The FTS5 tokenizer: the same analysis as the query parser's ----

int analyse_for_index(std::string_view text, bool document, const sql::TokenOutput& out) {
    // Query strings come from the parser, already analysed; only documents are filtered.
    return analyse_text_to(text, !document, const_cast<void*>(static_cast<const void*>(&out)),
                           [](void* to, std::string_view word, std::size_t start, std::size_t end) {
                               return (*static_cast<const sql::TokenOutput*>(to))(word, start, end);
                           });
}

// ---- Ranking: BM25 over the whole document, as FTS5's bm25() scores ----

struct RankState {
    std::vector<double> idf;        // per phrase
    std::vector<double> frequency;  // per phrase, for the current row
    double average_length = 1.0;
};

// The weight of a phrase that stands for the start of a word being typed: about what a word
// that a tenth of the documents hold scores, and no count of its hits, which would read the
// whole of its long list once more.
constexpr double open_prefix_weight = 1.0;

bool is_open_prefix(std::uint64_t open_prefixes, std::size_t phrase) {
    return phrase < 64 && (open_prefixes >> phrase & 1) != 0;
}

sql::Result<void> prepare_rank(const sql::RankCall& call, RankState& state,
                               std::uint64_t open_prefixes) {
    const auto rows = call.row_count();
    KESTU_TRY(rows);
    const auto tokens = call.total_tokens();
    KESTU_TRY(tokens);
    state.average_length =
        *rows > 0 ? static_cast<double>(*tokens) / static_cast<double>(*rows) : 1;
    const int phrases = call.phrase_count();
    state.idf.assign(static_cast<std::size_t>(phrases), 0.0);
    state.frequency.assign(static_cast<std::size_t>(phrases), 0.0);
    for (int i = 0; i < phrases; ++i) {
        if (is_open_prefix(open_prefixes, static_cast<std::size_t>(i))) {
            state.idf[static_cast<std::size_t>(i)] = open_prefix_weight;
            continue;
        }
        const auto hits = call.phrase_rows(i);
        KESTU_TRY(hits);
        const double idf = std::log((static_cast<double>(*rows - *hits) + 0.5) /
                                    (static_cast<double>(*hits) + 0.5));
        state.idf[static_cast<std::size_t>(i)] = idf > 0 ? idf : 1e-6;
    }
    return {};
}

// Smaller is better, as with bm25(), so that ORDER BY puts the best first. The optional argument
// is a mask of the phrases that stand for the start of a word still being typed: each such
// phrase that a row matches adds a fixed weight, whatever the row's length, so a row that holds
// the whole word (which scores the word's own phrase on top) ranks above one that holds only a
// longer word.
sql::Result<double> rank(const sql::RankCall& call) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const auto open_prefixes = static_cast<std::uint64_t>(call.argument(0));
    auto* state = call.kept<RankState>();
    if (state == nullptr) {
        auto made = std::make_unique<RankState>();
        KESTU_TRY(prepare_rank(call, *made, open_prefixes));
        auto kept = call.keep(std::move(made));
        KESTU_TRY(kept);
        state = *kept;
    }
    std::fill(state->frequency.begin(), state->frequency.end(), 0.0);
    const auto instances = call.instance_count();
    KESTU_TRY(instances);
    for (int k = 0; k < *instances; ++k) {
        const auto instance = call.instance(k);
        if (instance && instance->phrase >= 0 &&
            static_cast<std::size_t>(instance->phrase) < state->frequency.size()) {
            state->frequency[static_cast<std::size_t>(instance->phrase)] += 1.0;
        }
    }
    const auto length = static_cast<double>((call.rowid() >> length_shift) & max_length);
    const double norm = k1 * (1 - b + b * length / state->average_length);
    double score = 0;
    for (std::size_t i = 0; i < state->idf.size(); ++i) {
        const double f = state->frequency[i];
        if (is_open_prefix(open_prefixes, i)) {
            score += f > 0 ? state->idf[i] : 0.0;
        } else {
            score += state->idf[i] * (f * (k1 + 1)) / (f + norm);
        }
    }
    return -score;
}

sql::Result<void> register_extensions(sql::Connection& connection) {
    auto fts5 = sql::Fts5::of(connection);
    KESTU_TRY(fts5);
    KESTU_TRY(fts5->add_tokenizer(tokenizer_name, analyse_for_index));
    return fts5->add_rank_function(rank_function_name, rank);
}

sql::Result<sql::Connection> open_connection(const std::filesystem::path& path, bool reader) {
    auto connection = sql::Connection::open(path);
    if (!connection) {
        return connection;
    }
    KESTU_TRY(connection->busy_timeout(busy_timeout));
    // A new file is put into write-ahead logging by a write in the rollback journal's mode,
    // which at the default setting syncs the journal, the file and the folder: unsynced here, as
    // the index is made from the library and a file left damaged is set aside and made anew.
    const std::string_view pragmas =
        reader ? "PRAGMA query_only = ON"
               : "PRAGMA synchronous = OFF; PRAGMA journal_mode = WAL; "
                 "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 67108864";
    KESTU_TRY(connection->execute_batch(pragmas));
    if (!reader) {
        KESTU_TRY(connection->execute_batch(writer_cache_sql));
        KESTU_TRY(connection->wal_autocheckpoint(wal_autocheckpoint_pages));
    }
    KESTU_TRY(register_extensions(*connection));
    return connection;
}

// Creates the tables, or recreates an index of another layout (empty: a rebuild refills it).
// True when the tables were made anew (a new file or one of an older layout): empty until the
// next rebuild.
sql::Result<bool> ensure_layout(sql::Connection& connection) {
    bool created = false;
    auto made = sql::transaction(
        connection,
        [&]() -> sql::Result<void> {
            if (auto made = connection.execute_batch(
                    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)");
                !made) {
                return made;
            }
            auto version = connection.query_row(
                "SELECT value FROM meta WHERE key = 'layout'",
                [](const sql::Row& row) { return row.get<std::optional<std::string>>(0); });
            if (!version && version.error().kind != sql::ErrorKind::no_rows) {
                return std::unexpected(std::move(version.error()));
            }
            auto has_documents =
                connection.query_row("SELECT count(*) FROM sqlite_master WHERE name = 'docs'",
                                     [](const sql::Row& row) { return row.get<bool>(0); });
            KESTU_TRY(has_documents);
            if (*has_documents && version && *version == layout_version) {
                return {};
            }
            if (auto dropped = connection.execute_batch(drop_tables_sql); !dropped) {
                return dropped;
            }
            if (auto created = connection.execute_batch(create_tables_sql); !created) {
                return created;
            }
            auto stored = connection.execute(
                "INSERT OR REPLACE INTO meta (key, value) VALUES ('layout', ?)", layout_version);
            KESTU_TRY(stored);
            KESTU_TRY(connection.execute_batch(mark_unfilled_sql));
            created = true;
            return {};
        },
        sql::TransactionKind::immediate);
    KESTU_TRY(made);
    if (created) {
        return true;
    }
    // Made anew by an earlier start whose first rebuild never committed (the process ended on
    // the way): its tables are empty or hold single adds, not the library.
    auto unfilled = connection.query_row(
        "SELECT count(*) FROM meta WHERE key = 'unfilled'",
        [](const sql::Row& row) { return row.get<bool>(0); });
    KESTU_TRY(unfilled);
    return *unfilled;
}

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

// SQLite's answer for a file that is not a database or whose pages are broken; every other
// failure (access, a full disk, a lock) says nothing about the file's content.
constexpr std::string_view kSearchLogTarget = "kestu_library::search";

bool is_damaged(const sql::Error& error) {
    return error.kind == sql::ErrorKind::sqlite_failure &&
           (error.code == SQLITE_NOTADB || error.code == SQLITE_CORRUPT);
}

// Opens the index file with its layout; answers whether the tables were made anew.
sql::Result<std::pair<sql::Connection, bool>> open_index_file(const std::filesystem::path& path) {
    auto writer = open_connection(path, false);
    KESTU_TRY(writer);
    auto created = ensure_layout(*writer);
    KESTU_TRY(created);
    return std::pair(std::move(*writer), *created);
}

// Moves the damaged file and its journal files to "<name>.damaged..." (replacing an earlier
// one), so that a new index can be made in its place and the old one is still there to look at.
SearchResult<void> move_damaged_aside(const std::filesystem::path& path) {
    for (const std::string_view suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path from = path.native() + std::string(suffix);
        const std::filesystem::path to = path.native() + ".damaged" + std::string(suffix);
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(SearchError{
                SearchError::Kind::io, fmt::format("Failed to move {} aside: {}", from.string(),
                                                   system_error_text(errno))});
        }
    }
    return {};
}

// Binds and runs a cached statement, leaving it reset.
template <class... P>
sql::Result<void> run_with(sql::Statement& statement, const P&... params) {
    auto bound = statement.bind_all(params...);
    if (!bound) {
        return bound;
    }
    auto ran = statement.run();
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
    sql::Result<std::optional<std::int64_t>> value = std::optional<std::int64_t>{};
    if (!step) {
        value = std::unexpected(std::move(step.error()));
    } else if (*step == sql::Step::row) {
        value = statement.row().get<std::optional<std::int64_t>>(0);
    }
    statement.reset();
    return value;
}

// Closes the lock file unless handed on; declared before the connection so that it closes last.
struct LockFile {
    int fd = -1;
    ~LockFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

// ---- Ids and folders ----

std::int64_t document_id(DocumentKind kind, std::int64_t row_id) {
    return (static_cast<std::int64_t>(kind) << 48) | (row_id & row_id_mask);
}

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    auto compress = [&](std::uint64_t m) {
        v3 ^= m;
        for (int k = 0; k < c; ++k) {
            round();
        }
        v0 ^= m;
    };
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&m, bytes.data() + i, 8);
        } else {
            for (int b = 7; b >= 0; --b) {
                m = (m << 8) | static_cast<std::uint8_t>(bytes[i + static_cast<std::size_t>(b)]);
            }
        }
        compress(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i) {
        last |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i]))
                << (8 * (i - whole));
    }
    compress(last);
    v2 ^= 0xFF;
    for (int k = 0; k < d; ++k) {
        round();
    }
    return v0 ^ v1 ^ v2 ^ v3;
}

std::int64_t folder_document_id(std::string_view folder) {
    std::string input(folder);
    input.push_back('\xFF');  // the terminator belongs to the id's definition
    const std::uint64_t hash = siphash(input, 0, 0, 1, 3);
    return document_id(DocumentKind::folder, static_cast<std::int64_t>(hash & row_id_mask));
}

std::vector<std::string> ancestor_folders(std::string_view path) {
    std::vector<std::string> folders;
    for (auto folder = folder_of_path(path); folder && !folder->empty();
         folder = folder_of_path(*folder)) {
        folders.push_back(*folder);
    }
    return folders;
}

std::string folder_display_name(std::string_view folder) {
    auto name = file_name_of_path(folder);
    return name ? *name : std::string(folder);
}

// ---- Documents ----

struct SearchIndex::Document {
    std::int64_t id;
    DocumentKind kind;
    // Indexed by SearchField; doc_type and id are written from the two above. Each text is the
    // whole of a std::string, so a NUL follows it (insert_document binds it as terminated).
    std::array<std::optional<std::string_view>, search_field_count> text;

    Document(DocumentKind k, std::int64_t document_id) : id(document_id), kind(k) {}

    void set(SearchField field, std::optional<std::string_view> value) {
        text[static_cast<std::size_t>(field)] = value;
    }

    // Its FTS5 rowid, with its number of tokens.
    std::int64_t rowid() const;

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
    sql::Connection connection;
    // By [matching a text][reading folder paths].
    std::array<std::array<std::optional<sql::Statement>, 2>, 2> statements;
};

SearchIndex::SearchIndex(std::filesystem::path database_path, int lock_fd, sql::Connection writer,
                         Options options)
    : database_path_(std::move(database_path)),
      lock_fd_(lock_fd),
      options_(std::move(options)),
      writer_(std::move(writer)),
      statements_(std::make_unique<WriterStatements>()) {
    try {
        worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // no thread to be had: the index is rebuilt after each scan instead of filled
    }
}

SearchIndex::~SearchIndex() {
    {
        std::lock_guard lock(worker_mutex_);
        worker_stopping_ = true;
    }
    worker_wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    if (checkpointer_.joinable()) {
        checkpointer_.join();
    }
    // Pending changes that no commit reached are dropped with the connection, which closes
    // before the writer lock is given up.
    statements_.reset();
    idle_readers_.clear();
    { const sql::Connection closing(std::move(writer_)); }
    ::close(lock_fd_);
}

SearchResult<std::shared_ptr<SearchIndex>> SearchIndex::open_or_create(
    const std::filesystem::path& folder, Options options) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return std::unexpected(SearchError{
            SearchError::Kind::io,
            fmt::format("Failed to create folder {}: {}", folder.string(), error.message())});
    }
    const std::filesystem::path lock_path = folder / "writer.lock";
    LockFile lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (lock.fd < 0) {
        return std::unexpected(SearchError{
            SearchError::Kind::io,
            fmt::format("Failed to open {}: {}", lock_path.string(), system_error_text(errno))});
    }
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        const int lock_error = errno;
        if (lock_error == EWOULDBLOCK) {
            return std::unexpected(
                SearchError{SearchError::Kind::locked,
                            fmt::format("The search index in {} is in use by another writer",
                                        folder.string())});
        }
        return std::unexpected(SearchError{SearchError::Kind::io,
                                           fmt::format("Failed to lock {}: {}", lock_path.string(),
                                                       system_error_text(lock_error))});
    }
    const std::filesystem::path database_path = folder / "index.sqlite";
    auto opened = open_index_file(database_path);
    // The index is derived from the library: a damaged file is set aside and made anew, and the
    // caller refills it (created() is true).
    if (!opened && is_damaged(opened.error())) {
        KLOG_WARN(kSearchLogTarget, "Search index {} is damaged ({}); moved aside and created anew",
                  database_path.string(), opened.error().text());
        KESTU_TRY(move_damaged_aside(database_path));
        opened = open_index_file(database_path);
    }
    if (!opened) {
        return std::unexpected(engine_error(opened.error()));
    }
    auto index = std::shared_ptr<SearchIndex>(new SearchIndex(
        database_path, lock.release(), std::move(opened->first), std::move(options)));
    index->created_ = opened->second;
    index->needs_rebuild_ = opened->second;
    return index;
}

SearchResult<void> SearchIndex::begin_if_needed() {
    if (sql::in_transaction(writer_)) {
        return {};
    }
    return from_sql(writer_.execute_batch("BEGIN IMMEDIATE"));
}

struct SearchIndex::WriterStatements {
    std::optional<sql::Statement> find_rowid;
    std::optional<sql::Statement> find_entry;
    std::optional<sql::Statement> remove;
    std::optional<sql::Statement> insert;
    std::optional<sql::Statement> map_rowid;
    std::optional<sql::Statement> map_rowids;  // mappings_per_statement of them
    std::optional<sql::Statement> unmap_rowid;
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

namespace {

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

std::int64_t SearchIndex::Document::rowid() const {
    std::int64_t length = 2;  // doc_type and id
    for (std::size_t field = 2; field < search_field_count; ++field) {
        if (text[field] && field != static_cast<std::size_t>(SearchField::folder_path)) {
            length += static_cast<std::int64_t>(count_words(*text[field]));
        }
    }
    return kind_first_rowid(kind) | (std::min(length, max_length) << length_shift) |
           (id & row_id_mask);
}

SearchResult<void> SearchIndex::write_document(const Document& document, bool fresh) {
    // The document this one replaces; a table made afresh in this transaction holds none.
    if (!fresh) {
        auto old_rowid = current_rowid(document.id);
        KESTU_TRY(old_rowid);
        if (*old_rowid) {
            if (auto removed = remove_row(**old_rowid); !removed) {
                return removed;
            }
        }
    }
    return insert_document(document, document.rowid(), document.digest(statements_->scratch));
}

SearchResult<std::optional<std::int64_t>> SearchIndex::current_rowid(std::int64_t doc_id) {
    KESTU_TRY(map_pending());
    auto find = prepared(writer_, statements_->find_rowid, find_rowid_sql);
    if (!find) {
        return std::unexpected(engine_error(find.error()));
    }
    return from_sql(first_integer(**find, doc_id));
}

SearchResult<void> SearchIndex::remove_row(std::int64_t rowid) {
    auto remove = prepared(writer_, statements_->remove, delete_document_sql);
    if (!remove) {
        return std::unexpected(engine_error(remove.error()));
    }
    return from_sql(run_with(**remove, rowid));
}

SearchResult<void> SearchIndex::unmap(std::int64_t doc_id) {
    auto unmap = prepared(writer_, statements_->unmap_rowid, unmap_rowid_sql);
    if (!unmap) {
        return std::unexpected(engine_error(unmap.error()));
    }
    return from_sql(run_with(**unmap, doc_id));
}

SearchResult<void> SearchIndex::insert_row(const Document& document, std::int64_t rowid) {
    auto insert = prepared(writer_, statements_->insert, insert_document_sql);
    if (!insert) {
        return std::unexpected(engine_error(insert.error()));
    }
    // The texts are bound without a copy: they outlive the statement's run, and every
    // parameter is bound afresh before the next one.
    sql::Statement& statement = **insert;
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
        bound = value ? statement.bind_in_place(index, *value) : statement.bind(index, nullptr);
    }
    auto inserted =
        bound ? statement.run() : sql::Result<std::int64_t>(std::unexpected(bound.error()));
    statement.clear_bindings();
    if (!inserted) {
        return std::unexpected(engine_error(inserted.error()));
    }
    return {};
}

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

SearchResult<void> SearchIndex::map_pending() {
    if (unmapped_.empty()) {
        return {};
    }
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
    std::ranges::sort(unmapped_, {}, &Mapping::doc_id);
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
        if (!ran) {
            return std::unexpected(engine_error(ran.error()));
        }
    }
    for (std::size_t i = whole; i < unmapped_.size(); ++i) {
        const Mapping& mapping = unmapped_[i];
        if (auto mapped = run_with(**map, mapping.doc_id, mapping.rowid, mapping.digest);
            !mapped) {
            return std::unexpected(engine_error(mapped.error()));
        }
    }
    unmapped_ = std::vector<Mapping>{};  // a large rebuild's list is not kept for the next
    return {};
}

SearchResult<void> SearchIndex::add_document(const Document& document) {
    std::lock_guard lock(writer_mutex_);
    ++single_adds_;
    if (auto begun = begin_if_needed(); !begun) {
        return begun;
    }
    return write_document(document, false);
}

SearchIndex::Document SearchIndex::track_document(const TrackSearchText& track) {
    Document document(DocumentKind::track, document_id(DocumentKind::track, track.id));
    document.set(SearchField::track_title, track.title);
    document.set(SearchField::track_path, track.path);
    document.set(SearchField::track_artist, track.artist);
    document.set(SearchField::track_album, track.album);
    document.set(SearchField::track_genre, track.genre);
    return document;
}

SearchIndex::Document SearchIndex::folder_document(std::string_view folder, std::string_view name) {
    Document document(DocumentKind::folder, folder_document_id(folder));
    document.set(SearchField::folder_path, folder);
    document.set(SearchField::folder_name, name);
    return document;
}

SearchIndex::Document SearchIndex::library_document(
    std::size_t i, std::span<const TrackSearchText> tracks,
    std::span<const AlbumSearchText> albums, std::span<const ArtistSearchText> artists,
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

SearchResult<void> SearchIndex::commit() {
    std::lock_guard rebuild(rebuild_mutex_);
    std::lock_guard lock(writer_mutex_);
    if (!sql::in_transaction(writer_)) {
        return {};
    }
    return from_sql(writer_.execute_batch("COMMIT"));
}

SearchResult<void> SearchIndex::checkpoint() {
    std::lock_guard lock(writer_mutex_);
    if (checkpointer_.joinable()) {
        checkpointer_.join();
    }
    if (sql::in_transaction(writer_)) {
        return {};  // a rebuild or pending adds hold the writer: what is committed stays in the log
    }
    return from_sql(writer_.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
}

void SearchIndex::abandon_rebuild() {
    unmapped_.clear();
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
        if (sql::in_transaction(writer_)) {
            (void)writer_.execute_batch("ROLLBACK");
        }
        return std::unexpected(error);
    }
    checkpoint_in_background();
    return {};
}

void SearchIndex::checkpoint_in_background() {
    std::error_code error;
    const auto log_bytes = std::filesystem::file_size(database_path_.native() + "-wal", error);
    if (error || log_bytes < large_log_bytes) {
        return;
    }
    if (checkpointer_.joinable()) {
        checkpointer_.join();
    }
    // Through the pragma, which reads the file first: on a connection that has read nothing yet
    // SQLite does not know of the log, and sqlite3_wal_checkpoint would copy nothing.
    const auto run = [](const std::filesystem::path& path) {
        auto connection = sql::Connection::open(path);
        auto copied = connection ? connection->execute_batch("PRAGMA wal_checkpoint(PASSIVE)")
                                 : sql::Result<void>(std::unexpected(connection.error()));
        if (!copied) {
            KLOG_WARN(kSearchLogTarget, "Failed to checkpoint the search index: {}",
                      copied.error().text());
        }
    };
    try {
        checkpointer_ = std::thread(run, database_path_);
    } catch (const std::system_error&) {
        run(database_path_);
    }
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
        if (rowid && digest) {
            entry = StoredEntry{*rowid, *digest};
        } else {
            entry = std::unexpected(engine_error(!rowid ? rowid.error() : digest.error()));
        }
    }
    statement.reset();
    return entry;
}

SearchResult<bool> SearchIndex::update(const IndexUpdate& update) {
    std::lock_guard rebuild(rebuild_mutex_);
    if (needs_rebuild_) {
        return false;
    }
    auto applied = apply_update(update);
    if (!applied) {
        needs_rebuild_ = true;
    }
    return applied;
}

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
        const auto give_up = [&](SearchResult<void> failed) -> SearchResult<bool> {
            abandon_rebuild();
            if (!failed) {
                return std::unexpected(std::move(failed.error()));
            }
            return false;
        };
        for (const Removal& removal : removals) {
            auto stored = stored_entry(removal.doc_id);
            if (!stored) {
                return give_up(std::unexpected(std::move(stored.error())));
            }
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
            SearchResult<void> written;
            if (*stored) {
                written = remove_row((*stored)->rowid);
            }
            if (written) {
                written = insert_document(document, document.rowid(), digest);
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

namespace {

// The distinct folders above the track paths with their display names, in the order the tracks
// first reach them (each track's nearest first).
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
            std::optional<std::string> parent = folder_of_path(*folder);
            std::string name = folder_display_name(*folder);
            folders.emplace_back(std::move(*folder), std::move(name));
            folder = std::move(parent);
        }
    }
    return folders;
}

// A document's id, its FTS5 rowid and its digest.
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
                planned[i] = {document.id, document.rowid(), document.digest(scratch)};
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

}  // namespace

SearchResult<void> SearchIndex::rebuild_documents(std::span<const TrackSearchText> tracks,
                                                  std::span<const AlbumSearchText> albums,
                                                  std::span<const ArtistSearchText> artists) {
    // The folder texts live in `folders`, which is complete before any document points into it.
    const std::vector<std::pair<std::string, std::string>> folders = track_folders(tracks);
    // Every document the index must hold, by its position in the order a fresh build adds them
    // (tracks, albums, artists, folders). Each is made from its record when it is needed: kept
    // whole, the documents of a large library would take tens of megabytes, and fresh memory is
    // a good part of a rebuild's cost.
    const std::size_t total = tracks.size() + albums.size() + artists.size() + folders.size();
    const auto document_at = [&](std::size_t i) {
        return library_document(i, tracks, albums, artists, folders);
    };
    DocumentPlan plan = plan_documents(total, document_at);
    std::vector<PlannedDocument>& planned = plan.documents;
    const std::vector<std::uint32_t>& by_id = plan.by_id;
    const auto wanted = [&](std::int64_t doc_id) {
        return std::ranges::binary_search(by_id, doc_id, {},
                                          [&](std::uint32_t i) { return planned[i].id; });
    };

    // The changes are made inside the writer's transaction; the savepoint lets a failure restore
    // what was pending before without committing anything of the rebuild.
    struct Stored {
        std::int64_t rowid;
        std::int64_t digest;
    };
    std::unordered_map<std::int64_t, Stored> stored;
    std::uint64_t adds_seen = 0;  // single adds made before the rows below were read
    {
        std::lock_guard lock(writer_mutex_);
        adds_seen = single_adds_;
        if (auto begun = begin_if_needed(); !begun) {
            return begun;
        }
        if (auto saved = writer_.execute_batch("SAVEPOINT rebuild"); !saved) {
            return std::unexpected(engine_error(saved.error()));
        }
        auto read = writer_.prepare(stored_digests_sql);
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
            abandon_rebuild();
            return std::unexpected(engine_error(outcome.error()));
        }
    }
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < total; ++i) {
        if (planned[i].replaced) {
            continue;
        }
        const auto found = stored.find(planned[i].id);
        if (found == stored.end() || found->second.digest != planned[i].digest) {
            changed.push_back(i);
        }
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> stale;  // (document id, rowid)
    for (const auto& [doc_id, entry] : stored) {
        if (!wanted(doc_id)) {
            stale.emplace_back(doc_id, entry.rowid);
        }
    }

    const bool rewrite = static_cast<double>(changed.size() + stale.size()) >
                         rewrite_share * static_cast<double>(std::max(total, stored.size()));

    // FTS5 writes its pending terms out as a new segment whenever a row comes whose rowid is not
    // above the last one written. So the old rows go first and the new ones after them, each in
    // rowid order: written in list order, nearly every document would make a segment of its own
    // and merging them would cost most of the rebuild.
    struct Removal {
        std::int64_t rowid;
        std::int64_t doc_id;
        bool unmap;  // stale: no new document takes its id
    };
    std::vector<Removal> removals;
    struct Insertion {
        std::int64_t rowid;
        std::size_t index;
    };
    std::vector<Insertion> insertions;
    insertions.reserve(changed.size());
    for (const std::size_t i : changed) {
        insertions.push_back({planned[i].rowid, i});
        if (!rewrite) {
            if (const auto found = stored.find(planned[i].id); found != stored.end()) {
                removals.push_back({found->second.rowid, planned[i].id, false});
            }
        }
    }
    if (!rewrite) {
        for (const auto& [doc_id, rowid] : stale) {
            removals.push_back({rowid, doc_id, true});
        }
    }
    std::ranges::sort(removals, {}, &Removal::rowid);
    std::ranges::sort(insertions, {}, &Insertion::rowid);

    if (rewrite) {
        std::lock_guard lock(writer_mutex_);
        // An index that holds no document (made anew, as a first scan finds it) is filled as
        // it is, unless a single add has come since it was read.
        const bool empty = stored.empty() && single_adds_ == adds_seen;
        adds_seen = single_adds_;
        sql::Result<void> replaced;
        if (!empty) {
            statements_->clear();
            replaced = writer_.execute_batch(drop_tables_sql);
            if (replaced) {
                replaced = writer_.execute_batch(create_tables_sql);
            }
        }
        if (replaced) {
            rewrite_cache_ = true;  // rebuild_from_texts restores it
            replaced = writer_.execute_batch(rewrite_cache_sql);
        }
        if (!replaced) {
            abandon_rebuild();
            return std::unexpected(engine_error(replaced.error()));
        }
    }
    // The writer lock is taken per document, so single adds interleave. Once one has come, the
    // rowids read above may be out of date and each document's current one is looked up.
    for (const Removal& removal : removals) {
        std::lock_guard lock(writer_mutex_);
        std::optional<std::int64_t> rowid = removal.rowid;
        SearchResult<void> removed;
        if (single_adds_ != adds_seen) {
            auto current = current_rowid(removal.doc_id);
            if (!current) {
                removed = std::unexpected(std::move(current.error()));
            } else {
                rowid = *current;
            }
        }
        if (removed && rowid) {
            removed = remove_row(*rowid);
        }
        if (removed && removal.unmap) {
            removed = unmap(removal.doc_id);
        }
        if (!removed) {
            abandon_rebuild();
            return removed;
        }
    }
    {
        std::lock_guard lock(writer_mutex_);
        unmapped_.reserve(insertions.size());
    }
    for (const Insertion& insertion : insertions) {
        std::lock_guard lock(writer_mutex_);
        const Document document = document_at(insertion.index);
        // Without single adds since the rows were read, the document's old row is gone (or the
        // tables are new) and it is inserted as it is.
        SearchResult<void> written;
        if (single_adds_ == adds_seen) {
            written = insert_row(document, insertion.rowid);
            if (written) {
                unmapped_.push_back({document.id, insertion.rowid, planned[insertion.index].digest});
            }
        } else {
            written = write_document(document, false);
        }
        if (!written) {
            abandon_rebuild();
            return written;
        }
    }

    {
        std::lock_guard lock(writer_mutex_);
        auto finished = map_pending();
        if (finished) {
            finished = from_sql(writer_.execute_batch(clear_unfilled_sql));
        }
        if (!finished) {
            abandon_rebuild();
            return finished;
        }
    }
    return commit_rebuild();
}

// ---- Filling an index made anew beside a first scan ----

SearchResult<std::optional<SearchIndex::FillStart>> SearchIndex::begin_fill(
    std::uint64_t marks_seen) {
    std::lock_guard lock(writer_mutex_);
    if (!needs_rebuild_) {
        return std::nullopt;
    }
    const FillStart start{single_adds_, marks_seen};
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
            auto written = ascending ? index.fill_documents(
                                           tracks.size(),
                                           [&](std::size_t i) {
                                               return SearchIndex::track_document(tracks[i]);
                                           },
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

// ---- Searches ----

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

SearchResult<std::vector<SearchIndex::Hit>> SearchIndex::search(
    DocumentKind kind, std::span<const SearchField> default_fields, std::string_view text,
    std::uint64_t limit, bool want_folder_path) const {
    std::vector<Hit> hits;
    if (limit == 0) {
        return hits;
    }
    // Searches run as the user types: the last word may be the start of one.
    std::optional<Fts5Query> match;
    if (auto parsed = parse_search_query(text, {.open_last_word = true})) {
        match = to_fts5_query(*parsed, default_fields);
        if (!match) {
            return hits;  // blank, or nothing that could match
        }
    }
    // A refused text leaves `match` empty: every document of the kind matches alike.

    auto reader = take_reader();
    KESTU_TRY(reader);
    // The whole search reads one snapshot. A rebuild that writes the tables afresh changes the
    // schema, and the statement is then prepared again; outside a transaction SQLite reads the
    // new schema in one snapshot and FTS5 its own tables in the next, so a rebuild committing in
    // between made the search fail ("vtable constructor failed: docs"). The schema version is
    // read to take the snapshot before anything is prepared.
    sql::Connection& connection = (*reader)->connection;
    const auto finish = [&] {
        if (sql::in_transaction(connection) &&
            !connection.execute_batch("COMMIT")) {
            (void)connection.execute_batch("ROLLBACK");
        }
        give_back(std::move(*reader));
    };
    if (auto begun = connection.execute_batch("BEGIN; PRAGMA schema_version"); !begun) {
        finish();
        return std::unexpected(engine_error(begun.error()));
    }
    auto& slot = (*reader)->statements[match ? 1 : 0][want_folder_path ? 1 : 0];
    if (!slot) {
        const std::string_view columns = want_folder_path ? "rowid, folder_path" : "rowid";
        // The ranking function rather than the rank column, so that SQLite sees the LIMIT and
        // keeps only the best rows instead of sorting every match.
        const std::string statement =
            match ? fmt::format(
                        "SELECT {} FROM docs WHERE docs MATCH ?1 AND rowid BETWEEN ?2 "
                        "AND ?3 ORDER BY kestu_rank(docs, ?5) LIMIT ?4",
                        columns)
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
    finish();
    KESTU_TRY(outcome);
    return hits;
}

namespace {

SearchResult<std::vector<std::int64_t>> row_ids(auto hits) {
    KESTU_TRY(hits);
    std::vector<std::int64_t> ids;
    ids.reserve(hits->size());
    for (const auto& hit : *hits) {
        ids.push_back(hit.rowid & row_id_mask);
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

// One kind's hits; a count of 0 asks for nothing.
template <class Hit, class Search>
std::expected<std::vector<Hit>, std::string> search_kind(std::uint64_t count, std::string_view kind,
                                                         Search search) {
    if (count == 0) {
        return std::vector<Hit>{};
    }
    auto hits = search();
    if (!hits) {
        return std::unexpected(fmt::format("{} search failed: {}", kind, hits.error().text()));
    }
    return std::move(*hits);
}

}  // namespace

std::expected<SearchHits, std::string> search_all_kinds(const SearchIndex& index,
                                                        std::string_view text,
                                                        const SearchCounts& counts) {
    SearchHits hits;
    auto tracks = search_kind<std::int64_t>(
        counts.tracks, "Track", [&] { return index.search_tracks(text, counts.tracks); });
    KESTU_TRY(tracks);
    hits.tracks = std::move(*tracks);
    auto albums = search_kind<std::int64_t>(
        counts.albums, "Album", [&] { return index.search_albums(text, counts.albums); });
    KESTU_TRY(albums);
    hits.albums = std::move(*albums);
    auto artists = search_kind<std::int64_t>(
        counts.artists, "Artist", [&] { return index.search_artists(text, counts.artists); });
    KESTU_TRY(artists);
    hits.artists = std::move(*artists);
    auto folders = search_kind<std::string>(
        counts.folders, "Folder", [&] { return index.search_folders(text, counts.folders); });
    KESTU_TRY(folders);
    hits.folders = std::move(*folders);
    return hits;
}

}  // namespace kestu::library
