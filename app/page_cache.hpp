#pragma once

#include <string_view>

namespace kestu::app {

// The page cache of a connection that serves reads (the commands, the remote server, the artwork
// job): they touch index pages and a page or so of rows at a time, which 8 MiB holds; the
// 64,000 KiB every connection opens with is a ceiling kept by the scans, whose writes reuse it.
inline constexpr std::string_view kServingPageCacheSql = "PRAGMA cache_size = -8000";
// ... and they read the file through a map, shared with the system's own cache of it: a read of
// a whole table (the track search's LIKE walks every title) would copy each page past those
// 8 MiB into the cache again on every call.
inline constexpr std::string_view kServingMapSql = "PRAGMA mmap_size = 268435456";

}  // namespace kestu::app
