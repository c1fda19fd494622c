// The index object: its file and its writer lock, its commits and its checkpoints.

#include "library/search/search_index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "library/search/search_internal.hpp"

namespace kestu::library {

using namespace search_detail;

namespace {

// SQLite's bound of the log in bytes (the index's pages are 4 KiB): a log past it after a
// rebuild's commit is checkpointed on a thread of its own.
constexpr std::uintmax_t large_log_bytes = std::uintmax_t{wal_autocheckpoint_pages} * 4096;

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

// SQLite's answer for a file that is not a database or whose pages are broken; every other
// failure (access, a full disk, a lock) says nothing about the file's content.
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

SearchResult<void> SearchIndex::commit() {
    std::lock_guard rebuild(rebuild_mutex_);
    std::lock_guard lock(writer_mutex_);
    if (!sql::in_transaction(writer_)) {
        return {};
    }
    auto committed = writer_.execute_batch("COMMIT");
    if (!committed) {
        next_position_.reset();  // SQLite may have rolled back the positions taken
    }
    return from_sql(std::move(committed));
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

}  // namespace kestu::library
