// The index file: the document ids, the tables and the connections that open it.

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cstring>

#include "base/expected.hpp"
#include "library/search/search_internal.hpp"

namespace kestu::library {

using namespace search_detail;

namespace {

// Bump when the tables below change: an index of another layout is recreated on open.
constexpr std::string_view layout_version = "6";

constexpr std::chrono::milliseconds busy_timeout{5000};

}  // namespace

// ---- Document ids ----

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

namespace search_detail {

sql::Result<sql::Connection> open_connection(const std::filesystem::path& path, bool reader) {
    auto connection = sql::Connection::open(path);
    if (!connection) {
        return connection;
    }
    KESTU_TRY(connection->busy_timeout(busy_timeout));
    // A new file is put into write-ahead logging by a write in the rollback journal's mode,
    // which at the default setting syncs the journal, the file and the folder: unsynced here, as
    // the index is made from the library and a file left damaged is set aside and made anew.
    // A reader maps the file (up to 256 MB, far beyond a large library's index) rather than
    // copying each page it reads into a page cache of its own, the default 2 MB of which held a
    // fifth of a 20,000-track library's index: every search read most of its pages again.
    const std::string_view pragmas =
        reader ? "PRAGMA query_only = ON; PRAGMA mmap_size = 268435456"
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
    auto unfilled = connection.query_row("SELECT count(*) FROM meta WHERE key = 'unfilled'",
                                         [](const sql::Row& row) { return row.get<bool>(0); });
    KESTU_TRY(unfilled);
    return *unfilled;
}

}  // namespace search_detail

}  // namespace kestu::library
