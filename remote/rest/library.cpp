// The library routes: statistics, tracks, albums and artists, folders, search and the scan
// request. They read through the server's own connection under `RemoteState::db`, held only
// around the database calls; answers are written after it is released.

#include <fmt/format.h>

#include "base/expected.hpp"
#include "base/json_write.hpp"
#include "remote/rest/api.hpp"
#include "remote/rest/db_call.hpp"
#include "remote/rest/records.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace {

namespace asio = boost::asio;
using library::Album;
using library::Artist;
using library::Database;
using library::FolderNode;
using library::Track;

// A query count as SQLite binds it: the bits unchanged, so 2^63 and above read as no limit.
std::int64_t sql_count(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// The limit and offset of a paged list, either absent.
struct PageQuery {
    // Kept optional instead of filled with a default, because the callers differ: the track list
    // falls back to 1000, while the album and artist lists take a missing limit as a request for
    // everything.
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};

std::expected<PageQuery, Rejected> page_query(const QueryValues& values) {
    auto limit = query_optional_u64(values, "limit");
    KESTU_TRY(limit);
    auto offset = query_optional_u64(values, "offset");
    KESTU_TRY(offset);
    return PageQuery{*limit, *offset};
}

// ---- Statistics and tracks ----

asio::awaitable<Response> get_library_stats(std::shared_ptr<RemoteState> state, Request&) {
    auto stats = co_await with_db(*state, [](Database& db) { return db.get_stats(); });
    if (!stats)
        co_return db_error(stats.error());
    co_return record_response(*stats);
}

asio::awaitable<Response> get_library_tracks(std::shared_ptr<RemoteState> state,
                                             Request& request) {
    // Names outside this list are ignored, so a misspelt parameter does not fail; the defaults
    // apply instead.
    auto values = query_values(request, {"library_id", "limit", "offset"});
    if (!values)
        co_return std::move(values.error());
    auto library_id = query_optional_i64(*values, "library_id");
    if (!library_id)
        co_return std::move(library_id.error());
    auto page = page_query(*values);
    if (!page)
        co_return std::move(page.error());
    // Without a limit at most 1000 tracks are asked for, starting at the first. A client that
    // wants more must page or give a larger limit.
    const std::int64_t count = sql_count(page->limit.value_or(1000));
    const std::int64_t skip = sql_count(page->offset.value_or(0));
    // The lambda below captures by reference. These locals live in the coroutine's frame, so they
    // stay valid while it waits for the database lock.
    const std::optional<std::int64_t> only = *library_id;
    auto tracks = co_await with_db(*state, [&](Database& db) {
        return only ? db.get_library_tracks_paginated(*only, count, skip)
                    : db.get_tracks_paginated(count, skip);
    });
    co_return list_or_error(tracks);
}

// Not a coroutine itself: it hands on the awaitable of found_for_id, so `request` must outlive
// that awaitable. The lambda may dereference `track` because found_for_id has already answered 404
// for an empty one.
asio::awaitable<Response> get_library_tracks_id(std::shared_ptr<RemoteState> state,
                                                Request& request) {
    return found_for_id(std::move(state), request, &Database::get_track_by_id, "Track not found",
                        [](const std::optional<Track>& track) { return record_response(*track); });
}

// ---- Albums and artists ----

// One of the two cached lists: the whole list from the cache (filled from the database when it
// holds none), or one page straight from the database.
template <class T>
struct CachedList {
    // Returns the list by value, so the answer is written from a copy of its own and a later store
    // cannot change it midway.
    std::optional<std::vector<T>> (RemoteState::*cached)() const;
    void (RemoteState::*store)(std::vector<T>);
    library::DbResult<std::vector<T>> (Database::*whole)();
    library::DbResult<std::vector<T>> (Database::*page)(std::int64_t, std::int64_t);
};

// `list` is taken by value on purpose: the callers pass a temporary and return at once, and a
// reference to it would dangle by the time the coroutine runs.
template <class T>
asio::awaitable<Response> cached_list(std::shared_ptr<RemoteState> state, Request& request,
                                      CachedList<T> list) {
    auto values = query_values(request, {"limit", "offset"});
    if (!values)
        co_return std::move(values.error());
    auto page = page_query(*values);
    if (!page)
        co_return std::move(page.error());
    // The limit alone chooses between page and whole list. `?offset=20` without a limit gives the
    // whole list, though an offset that is no number has already been refused above. A page
    // neither reads nor fills the cache.
    if (page->limit) {
        const std::int64_t count = sql_count(*page->limit);
        const std::int64_t skip = sql_count(page->offset.value_or(0));
        auto records = co_await with_db(
            *state, [&](Database& db) { return std::invoke(list.page, db, count, skip); });
        co_return list_or_error(records);
    }
    // An empty optional means nothing is cached. A cached list without entries is still a hit and
    // spares the query.
    if (auto cached = std::invoke(list.cached, *state))
        co_return list_response(*cached);
    auto records =
        co_await with_db(*state, [&](Database& db) { return std::invoke(list.whole, db); });
    if (!records)
        co_return db_error(records.error());
    // The store takes its vector by value, so this copies and `records` is still whole for the
    // answer. A failed query has returned before this line and is not cached. Two requests that
    // both find the cache empty can each query and store.
    std::invoke(list.store, *state, *records);
    co_return list_response(*records);
}

// The four pointers must all belong to the same kind of record. The template argument fixes that
// kind, so mixing album and artist functions does not compile.
asio::awaitable<Response> get_library_albums(std::shared_ptr<RemoteState> state,
                                             Request& request) {
    return cached_list<Album>(std::move(state), request,
                              {&RemoteState::album_cache, &RemoteState::set_album_cache,
                               &Database::get_albums, &Database::get_albums_paginated});
}

asio::awaitable<Response> get_library_artists(std::shared_ptr<RemoteState> state,
                                              Request& request) {
    return cached_list<Artist>(std::move(state), request,
                               {&RemoteState::artist_cache, &RemoteState::set_artist_cache,
                                &Database::get_artists, &Database::get_artists_paginated});
}

// An album id that matches nothing answers with an empty list, not 404, unlike the single-track
// route. The same holds for the two artist routes below.
asio::awaitable<Response> get_library_albums_id_tracks(std::shared_ptr<RemoteState> state,
                                                       Request& request) {
    return list_for_id<Track>(std::move(state), request, &Database::get_tracks_by_album);
}

asio::awaitable<Response> get_library_artists_id_albums(std::shared_ptr<RemoteState> state,
                                                        Request& request) {
    return list_for_id<Album>(std::move(state), request, &Database::get_albums_by_artist);
}

asio::awaitable<Response> get_library_artists_id_tracks(std::shared_ptr<RemoteState> state,
                                                        Request& request) {
    return list_for_id<Track>(std::move(state), request, &Database::get_tracks_by_artist);
}

// ---- Folders ----

asio::awaitable<Response> get_library_folders(std::shared_ptr<RemoteState> state, Request&) {
    // Works like cached_list but without paging: the folder tree is given whole or not at all, and
    // the query string is not read.
    if (auto cached = state->folder_cache())
        co_return list_response(*cached);
    auto tree = co_await with_db(*state, [](Database& db) { return db.get_folder_tree(); });
    if (!tree)
        co_return db_error(tree.error());
    // The setter gets the tree as an lvalue, without a move, because the answer is written from it
    // next.
    state->set_folder_cache(*tree);
    co_return list_response(*tree);
}

asio::awaitable<Response> get_library_folders_tracks(std::shared_ptr<RemoteState> state,
                                                     Request& request) {
    auto values = query_values(request, {"path"});
    if (!values)
        co_return std::move(values.error());
    // The path arrives decoded, so a plus sign in a folder name must be sent as `%2B`; a bare one
    // becomes a space. An empty path passes this check and goes to the query as it is.
    auto folder = query_required(*values, "path");
    if (!folder)
        co_return std::move(folder.error());
    const std::string& text = *folder;
    auto tracks =
        co_await with_db(*state, [&](Database& db) { return db.get_tracks_in_folder(text); });
    co_return list_or_error(tracks);
}

// ---- Search ----

struct SearchQuery {
    std::string q;
    std::uint64_t limit = 50;
};

// Shared by both search routes. The limit defaults to 50; in the combined search it bounds the
// tracks only.
std::expected<SearchQuery, Rejected> read_search_query(const Request& request) {
    auto values = query_values(request, {"q", "limit"});
    KESTU_TRY(values);
    auto q = query_required(*values, "q");
    KESTU_TRY(q);
    auto limit = query_optional_u64(*values, "limit");
    KESTU_TRY(limit);
    return SearchQuery{std::move(*q), limit->value_or(50)};
}

asio::awaitable<Response> get_library_search(std::shared_ptr<RemoteState> state,
                                             Request& request) {
    auto query = read_search_query(request);
    if (!query)
        co_return std::move(query.error());
    const SearchQuery& search = *query;
    // Without an index the database does the matching, and its order is kept. The limit goes
    // through sql_count, so a huge value means no limit in this branch, while the index gets the
    // unsigned number itself.
    if (!state->search_index) {
        auto tracks = co_await with_db(*state, [&](Database& db) {
            return db.search_tracks_like(search.q, sql_count(search.limit));
        });
        co_return list_or_error(tracks);
    }
    // A limit of 0 is answered here, so neither the index nor the database is asked.
    if (search.limit == 0)
        co_return list_response(std::vector<Track>{});
    // The index has read connections of its own: no database lock while it searches.
    auto ids = state->search_index->search_tracks(search.q, search.limit);
    if (!ids)
        co_return api_error(http::status::internal_server_error,
                            fmt::format("Search failed: {}", ids.error().text()));
    // The index gives only ids, so the records take a second step through the database. The
    // reference points into `ids`, which lives in this frame until the coroutine ends.
    const std::vector<std::int64_t>& hits = *ids;
    auto tracks = co_await with_db(*state, [&](Database& db) { return db.get_tracks_by_ids(hits); });
    if (!tracks)
        co_return db_error(tracks.error());
    // Fetching by ids is not relied on for the order, so the index's ranking is put back: for hits
    // 7, 3, 9 with rows read as 3, 7, 9, the answer is 7, 3, 9. It needs no database, so it runs
    // after the lock is released.
    library::order_by_ids(*tracks, hits);
    co_return list_response(*tracks);
}

// One field for each list in the answer. Folders are plain strings that come straight from the
// index, with no database record behind them.
struct SearchAllResults {
    std::vector<Artist> artists;
    std::vector<Album> albums;
    std::vector<Track> tracks;
    std::vector<std::string> folders;
};

// The records of the index's hits, best match first (a hit whose row is gone is left out).
library::DbResult<SearchAllResults> load_hits(Database& db, library::SearchHits& hits) {
    // Runs inside a single with_db call, so the three lookups share one hold of the lock. The
    // first failure ends it and the lists already read are dropped: the caller gets every kind or
    // an error.
    SearchAllResults results;
    auto tracks = db.get_tracks_by_ids(hits.tracks);
    KESTU_TRY(tracks);
    auto albums = db.get_albums_by_ids(hits.albums);
    KESTU_TRY(albums);
    auto artists = db.get_artists_by_ids(hits.artists);
    KESTU_TRY(artists);
    // The hits' id lists must still be intact here, since they carry the ranking.
    library::order_by_ids(*tracks, hits.tracks);
    library::order_by_ids(*albums, hits.albums);
    library::order_by_ids(*artists, hits.artists);
    results.tracks = std::move(*tracks);
    results.albums = std::move(*albums);
    results.artists = std::move(*artists);
    // Moved out of the caller's hits, which is why `hits` is not const; its folders are not to be
    // used afterwards.
    results.folders = std::move(hits.folders);
    return results;
}

// Without an index: LIKE over names and titles; no folders.
library::DbResult<SearchAllResults> search_all_like(Database& db, const SearchQuery& search) {
    SearchAllResults results;
    // Artists and albums have fixed bounds of 5 and 10; only the tracks follow the request's
    // limit. With `limit=200` the answer holds at most 5 artists, 10 albums and 200 tracks.
    auto artists = db.search_artists_like(search.q, 5);
    KESTU_TRY(artists);
    auto albums = db.search_albums_like(search.q, 10);
    KESTU_TRY(albums);
    auto tracks = db.search_tracks_like(search.q, sql_count(search.limit));
    KESTU_TRY(tracks);
    results.artists = std::move(*artists);
    results.albums = std::move(*albums);
    results.tracks = std::move(*tracks);
    return results;
}

asio::awaitable<Response> get_library_search_all(std::shared_ptr<RemoteState> state,
                                                 Request& request) {
    auto query = read_search_query(request);
    if (!query)
        co_return std::move(query.error());
    const SearchQuery& search = *query;
    // Declared ahead of the branches so that both ways of searching end in the same error check
    // and the same writing code.
    library::DbResult<SearchAllResults> results;
    if (state->search_index) {
        // The index is searched before the database lock is requested, so other routes can use the
        // database meanwhile. Only the track bound is set from the request; the other bounds keep
        // their defaults.
        auto found = library::search_all_kinds(*state->search_index, search.q,
                                               {.tracks = search.limit});
        if (!found)
            co_return api_error(http::status::internal_server_error, found.error());
        library::SearchHits& hits = *found;
        results = co_await with_db(*state, [&](Database& db) { return load_hits(db, hits); });
    } else {
        results = co_await with_db(*state, [&](Database& db) { return search_all_like(db, search); });
    }
    if (!results)
        co_return db_error(results.error());
    // The object is written by hand between data_opening and data_closing, so its braces and
    // commas must be kept balanced here. All four keys are written even when a list is empty,
    // which is the case for the folders without an index.
    std::string body = data_opening(4096);
    body += "{\"artists\":";
    write_json_list(body, results->artists);
    body += ",\"albums\":";
    write_json_list(body, results->albums);
    body += ",\"tracks\":";
    write_json_list(body, results->tracks);
    body += ",\"folders\":";
    write_json_list(body, results->folders);
    body += '}';
    co_return data_closing(std::move(body));
}

// ---- Scan ----

asio::awaitable<Response> post_library_scan(std::shared_ptr<RemoteState> state,
                                            Request& request) {
    auto record = BodyRecord::read(request, "ScanRequest", {"paths"});
    if (!record)
        co_return std::move(record.error());
    // Member 0 is `paths`, the only name in the list given to read. A member of the wrong type is
    // refused here, before any scan is requested.
    auto paths = record->optional<std::vector<std::string>>(0);
    if (!paths)
        co_return std::move(paths.error());
    // A missing `paths` counts as an empty list, not as an error.
    std::vector<std::string> folders = paths->value_or(std::vector<std::string>{});
    // Every path is checked before the scan starts, so a single bad one refuses the whole request
    // and no folder is scanned. A JSON string can carry a NUL as an escape, which is how one could
    // get here.
    for (const std::string& folder : folders)
        if (auto checked = check_path_text(folder); !checked)
            co_return std::move(checked.error());
    // Taken before the list is moved into start_scan, as the message below still needs it. It
    // counts the paths sent, not the folders that get scanned.
    const std::size_t count = folders.size();
    // The desktop scans those of the folders that lie in the library, in the background.
    if (!folders.empty())
        state->start_scan(std::move(folders));
    // The answer does not wait for the scan. An empty list starts none and gets the same form of
    // answer, with a count of 0.
    std::string body = data_opening();
    body += "{\"status\":\"started\",\"message\":";
    json::append_string(body, fmt::format("Scan initiated for {} paths", count));
    body += '}';
    co_return data_closing(std::move(body));
}

}  // namespace

void add_library_routes(Router& router) {
    router.add(http::verb::get, "/api/library/stats", get_library_stats);
    router.add(http::verb::get, "/api/library/tracks", get_library_tracks);
    // `{id}` is this route's parameter 0, the index that the id helpers read. A pattern with
    // another placeholder before it would shift that index.
    router.add(http::verb::get, "/api/library/tracks/{id}", get_library_tracks_id);
    router.add(http::verb::get, "/api/library/albums", get_library_albums);
    router.add(http::verb::get, "/api/library/albums/{id}/tracks", get_library_albums_id_tracks);
    router.add(http::verb::get, "/api/library/artists", get_library_artists);
    router.add(http::verb::get, "/api/library/artists/{id}/albums",
               get_library_artists_id_albums);
    router.add(http::verb::get, "/api/library/artists/{id}/tracks",
               get_library_artists_id_tracks);
    router.add(http::verb::get, "/api/library/search", get_library_search);
    router.add(http::verb::get, "/api/library/search_all", get_library_search_all);
    // The one route here that is added with `true`, and the only one that reads a body and starts
    // work; the PUT of the configuration is added the same way.
    router.add(http::verb::post, "/api/library/scan", post_library_scan, true);
    router.add(http::verb::get, "/api/library/folders", get_library_folders);
    router.add(http::verb::get, "/api/library/folders/tracks", get_library_folders_tracks);
}

}  // namespace kestu::remote
