// The stored modification times a scan compares the files it walks with.

#include "library/scanner/scan_internal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library::scan_detail {

namespace sqlite = base::sqlite;

namespace {

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool in_key_form(std::string_view text) {
    std::size_t start = text.starts_with('/') ? 1 : 0;
    if (start == text.size()) {
        return start == 1;
    }
    for (;;) {
        const std::size_t end = text.find('/', start);
        const std::string_view component =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == ".") {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::string_view key_of_text(std::string_view text, std::string& scratch) {
    if (is_ascii(text)) {
        if (in_key_form(text)) {
            return text;
        }
        scratch = path_key(text);
    } else {
        scratch = path_key(base::utf8_lossy(text));
    }
    return scratch;
}

OnePassRead::OnePassRead(Database& db) : connection_(detail::connection_of(db)) {
    const auto read = [this](const char* sql) {
        return connection_.query_row(
            sql, [](const sqlite::Row& row) { return row.get<std::int64_t>(0); });
    };
    auto previous = read("PRAGMA cache_size");
    if (previous) {
        previous_ = *previous;
        (void)connection_.execute_batch("PRAGMA cache_size = -2000");
    }
    // A connection that reads its file through a map would keep every page of the table this
    // read touches in the process's memory for as long as the map lasts: the read goes through
    // the small cache instead, and the map comes back afterwards untouched.
    if (auto map = read("PRAGMA mmap_size"); map && *map > 0) {
        previous_map_ = *map;
        (void)connection_.execute_batch("PRAGMA mmap_size = 0");
    }
}

OnePassRead::~OnePassRead() {
    if (previous_) {
        (void)connection_.execute_batch(fmt::format("PRAGMA cache_size = {}", *previous_));
    }
    if (previous_map_) {
        (void)connection_.execute_batch(fmt::format("PRAGMA mmap_size = {}", *previous_map_));
    }
}

namespace {

// Reads (path key, modified_at) rows into `known`; false on any unreadable row. The columns are
// read in place: a path in key form, nearly every one, is copied once, into the table.
template <class... P>
bool read_known_times(Database& db, std::string_view sql, KnownTimes& known,
                      std::size_t& stored_entries, const P&... params) {
    auto statement = detail::connection_of(db).prepare(sql);
    if (!statement || !statement->bind_all(params...)) {
        return false;
    }
    std::string scratch;
    for (;;) {
        auto step = statement->step();
        if (!step) {
            return false;
        }
        if (*step == sqlite::Step::done) {
            return true;
        }
        const sqlite::Row row = statement->row();
        const auto path = row.get<std::string_view>(0);
        const auto modified_at = row.get<std::int64_t>(1);
        if (!path || !modified_at) {
            return false;
        }
        ++stored_entries;
        known.assign(in_key_form(*path) ? *path : std::string_view(scratch = path_key(*path)),
                     *modified_at);
    }
}

// Folder scans that find at most this many files (a watcher's rescan of one folder) load the
// stored times of that folder only; a larger one reads them all, which costs less than finding
// most of them through the path index.
constexpr std::size_t kScopedKnownTimesFiles = 2000;

// The folder's key as the stored-times reads compare it.
std::string folder_key_of(const fs::path& folder) {
    return trim_trailing_separators(std::string_view(path_key(trim_trailing_separators(folder))));
}

}  // namespace

KnownTimes load_all_known_times(Database& db, std::size_t keys, std::size_t bytes,
                                std::size_t& stored_entries) {
    KnownTimes known;
    stored_entries = 0;
    known.reserve(keys, bytes);
    const OnePassRead one_pass(db);
    if (!read_known_times(db, "SELECT path, modified_at FROM tracks", known, stored_entries)) {
        known.clear();
        stored_entries = 0;
    }
    return known;
}

bool tracks_table_empty(Database& db) {
    auto has_rows = db.query_row("SELECT EXISTS (SELECT 1 FROM tracks)",
                                 [](const sqlite::Row& row) { return row.get<bool>(0); });
    return has_rows && !*has_rows;
}

bool wants_all_known_times(Database& db, const fs::path& folder) {
    const std::string key = folder_key_of(folder);
    if (!key.starts_with('/')) {
        return true;
    }
    const auto [lower, upper] = below_range(key);
    auto count = db.query_row(
        "SELECT COUNT(*) FROM (SELECT 1 FROM tracks WHERE path >= ? AND path < ? LIMIT ?)",
        [](const sqlite::Row& row) { return row.get<std::int64_t>(0); }, lower, upper,
        static_cast<std::int64_t>(kScopedKnownTimesFiles + 1));
    return count && *count > static_cast<std::int64_t>(kScopedKnownTimesFiles);
}

KnownTimes load_known_times(Database& db, const fs::path& folder, std::size_t walked_files,
                            std::size_t walked_bytes, std::size_t& stored_entries) {
    const std::string text = trim_trailing_separators(folder);
    const std::string key = folder_key_of(folder);
    if (walked_files > kScopedKnownTimesFiles || !key.starts_with('/')) {
        return load_all_known_times(db, walked_files, walked_bytes, stored_entries);
    }
    KnownTimes known;
    stored_entries = 0;
    bool read = false;
    {
        constexpr std::string_view below =
            "SELECT path, modified_at FROM tracks WHERE path >= ? AND path < ?";
        const auto [lower, upper] = below_range(key);
        read = read_known_times(db, below, known, stored_entries, lower, upper);
        if (read && text != key) {
            const auto [text_lower, text_upper] = below_range(text);
            read = read_known_times(db, below, known, stored_entries, text_lower, text_upper);
        }
        read = read &&
               read_known_times(db,
                                "SELECT path, modified_at FROM tracks INDEXED BY "
                                "idx_tracks_irregular_path WHERE instr(path, '//') > 0 OR "
                                "instr(path, '/./') > 0 OR substr(path, -2) = '/.' OR substr(path, "
                                "-1) = '/'",
                                known, stored_entries);
    }
    if (!read) {
        known.clear();
        stored_entries = 0;
    }
    return known;
}

}  // namespace kestu::library::scan_detail
