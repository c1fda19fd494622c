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

    // The index has read connections of its own: no database lock is held while it searches.
    const std::shared_ptr<library::SearchIndex> index = state.search_index;
    if (!index)
        return std::unexpected(
            to_command_error("Track search failed: the search index is not open"));
    auto hits = library::search_all_kinds(
        *index, *query,
        {.tracks = counts[2], .albums = counts[1], .artists = counts[0], .folders = counts[3]});
    if (!hits)
        return std::unexpected(to_command_error(std::move(hits.error())));
    const auto& track_ids = hits->tracks;
    const auto& album_ids = hits->albums;
    const auto& artist_ids = hits->artists;

    json::OrderedJson results = json::OrderedJson::object();
    {
        // A hit whose row is gone is left out.
        auto db = state.db.lock();
        auto tracks = db->get_tracks_by_ids(track_ids);
        if (!tracks)
            return std::unexpected(
                to_command_error(fmt::format("Failed to fetch tracks: {}", tracks.error().text())));
        // In the index's order: best match first, equal ones by album and track.
        library::order_by_ids(*tracks, track_ids);
        auto albums = db->get_albums_by_ids(album_ids);
        if (!albums)
            return std::unexpected(
                to_command_error(fmt::format("Failed to fetch albums: {}", albums.error().text())));
        auto artists = db->get_artists_by_ids(artist_ids);
        if (!artists)
            return std::unexpected(to_command_error(
                fmt::format("Failed to fetch artists: {}", artists.error().text())));
        results["artists"] = json_list(*artists);
        results["albums"] = json_list(*albums);
        results["tracks"] = json_list(*tracks);
    }
    results["folders"] = json::OrderedJson(std::move(hits->folders));
    return results;
}

}  // namespace

void register_search_commands(Registry& registry) {
    registry.at_once("library_search", library_search);
    registry.at_once("library_search_all", library_search_all);
}

}  // namespace kestu::app::commands
