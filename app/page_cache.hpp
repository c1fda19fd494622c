#pragma once

#include <string_view>

#include "library/database/database.hpp"

namespace kestu::app {

// The page cache of a connection that serves reads (the commands, the remote server, the artwork
// job): they touch index pages and a page or so of rows at a time, which 8 MiB holds; the
// 64,000 KiB every connection opens with is a ceiling kept by the scans, whose writes reuse it.
inline constexpr std::string_view kServingPageCacheSql = "PRAGMA cache_size = -8000";
// ... and they read the file through a map, shared with the system's own cache of it: a read of
// a whole table (the track search's LIKE walks every title) would copy each page past those
// 8 MiB into the cache again on every call.
inline constexpr std::string_view kServingMapSql = "PRAGMA mmap_size = 268435456";
// The pages the cache holds and no statement uses go back to the allocator: after a write or a
// one-time upgrade (an index built at the open) the cache keeps up to its 8 MiB of pages that the
// map serves from then on.
inline constexpr std::string_view kReleaseCacheSql = "PRAGMA shrink_memory";

// The map made anew: the pages the old one had read leave the process's memory (the system
// keeps them in its own cache), and the new one holds what is read from now on; the page cache
// gives back what the writes before left in it.
inline void remap_library_file(library::Database& db) {
    (void)db.execute_sql("PRAGMA mmap_size = 0");
    (void)db.execute_sql(kServingMapSql);
    (void)db.execute_sql(kReleaseCacheSql);
}

}  // namespace kestu::app
