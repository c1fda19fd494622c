// The search commands: a substring match over the tracks table, and the search box's ranked
// search of tracks, albums, artists and folders through the full-text index.
#include <fmt/format.h>

#include "app/commands/library.hpp"
#include "app/state.hpp"

namespace kestu::app::commands {

namespace {

Result library_search(AppState& state, const Args& args) {
    auto query = args.required<std::string>("query");
    if (!query)
        return std::unexpected(query.error());
    auto limit = args.optional<std::uint64_t>("limit");
    if (!limit)
        return std::unexpected(limit.error());
    auto db = state.db.lock();
    auto tracks = db->search_tracks_like(*query, sql_count(limit->value_or(50)));
    if (!tracks)
        return db_failure(tracks.error());
    return json_list(*tracks);
}

// One kind's hits; a count of 0 asks for nothing and does not search.
template <class Id, class Search>
std::expected<std::vector<Id>, std::string> search_kind(std::uint64_t count, std::string_view kind,
                                                        Search search) {
    if (count == 0)
        return std::vector<Id>{};
    auto hits = search();
    if (!hits)
        return std::unexpected(fmt::format("{} search failed: {}", kind, hits.error().text()));
    return std::move(*hits);
}

Result library_search_all(AppState& state, const Args& args) {
    auto query = args.required<std::string>("query");
    if (!query)
        return std::unexpected(query.error());
    std::uint64_t counts[4] = {};  // artists, albums, tracks, folders
    const char* keys[4] = {"artistLimit", "albumLimit", "trackLimit", "folderLimit"};
    const std::uint64_t defaults[4] = {5, 10, 50, 10};
    for (int i = 0; i < 4; ++i) {
        auto count = args.optional<std::uint64_t>(keys[i]);
        if (!count)
            return std::unexpected(count.error());
        counts[i] = count->value_or(defaults[i]);
    }
    const std::uint64_t artist_count = counts[0], album_count = counts[1], track_count = counts[2],
                        folder_count = counts[3];

    // The index has read connections of its own: no database lock is held while it searches.
    const std::shared_ptr<library::SearchIndex> index = state.search_index;
    if (!index)
        return std::unexpected(
            to_command_error("Track search failed: the search index is not open"));

    auto track_ids = search_kind<std::int64_t>(
        track_count, "Track", [&] { return index->search_tracks(*query, track_count); });
    if (!track_ids)
        return std::unexpected(to_command_error(std::move(track_ids.error())));
    auto album_ids = search_kind<std::int64_t>(
        album_count, "Album", [&] { return index->search_albums(*query, album_count); });
    if (!album_ids)
        return std::unexpected(to_command_error(std::move(album_ids.error())));
    auto artist_ids = search_kind<std::int64_t>(
        artist_count, "Artist", [&] { return index->search_artists(*query, artist_count); });
    if (!artist_ids)
        return std::unexpected(to_command_error(std::move(artist_ids.error())));
    auto folders = search_kind<std::string>(
        folder_count, "Folder", [&] { return index->search_folders(*query, folder_count); });
    if (!folders)
        return std::unexpected(to_command_error(std::move(folders.error())));

    json::OrderedJson results = json::OrderedJson::object();
    {
        // Rows come in the database's order for the id set; a hit whose row is gone is left out.
        auto db = state.db.lock();
        auto tracks = db->get_tracks_by_ids(*track_ids);
        if (!tracks)
            return std::unexpected(
                to_command_error(fmt::format("Failed to fetch tracks: {}", tracks.error().text())));
        auto albums = db->get_albums_by_ids(*album_ids);
        if (!albums)
            return std::unexpected(
                to_command_error(fmt::format("Failed to fetch albums: {}", albums.error().text())));
        auto artists = db->get_artists_by_ids(*artist_ids);
        if (!artists)
            return std::unexpected(to_command_error(
                fmt::format("Failed to fetch artists: {}", artists.error().text())));
        results["artists"] = json_list(*artists);
        results["albums"] = json_list(*albums);
        results["tracks"] = json_list(*tracks);
    }
    results["folders"] = json::OrderedJson(std::move(*folders));
    return results;
}

}  // namespace

void register_search_commands(Registry& registry) {
    registry.at_once("library_search", library_search);
    registry.at_once("library_search_all", library_search_all);
}

}  // namespace kestu::app::commands
