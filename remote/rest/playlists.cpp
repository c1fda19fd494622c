// The playlist routes: list, create and delete playlists, read and extend one playlist's
// tracks, play a playlist and save the play queue as a new playlist.
//
// A change of several rows is one atomic Database call, so a failure part-way leaves nothing
// half-written.

#include <fmt/format.h>

#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "base/expected.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "remote/engine_bridge.hpp"
#include "remote/player_status.hpp"
#include "remote/rest/api.hpp"
#include "remote/rest/db_call.hpp"
#include "remote/rest/records.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace {

namespace asio = boost::asio;
using library::Database;
using library::Track;
template <class T>
using DbResult = library::DbResult<T>;

// For a change with nothing to report back: success becomes an answer whose data is null, and a
// failure goes through db_error like the failures of the other routes here.
Response null_or_error(const DbResult<void>& done) {
    if (!done)
        return db_error(done.error());
    return null_data_response();
}

asio::awaitable<Response> get_playlists(std::shared_ptr<RemoteState> state, Request&) {
    auto playlists = co_await with_db(*state, [](Database& db) { return db.get_playlists(); });
    co_return list_or_error(playlists);
}

asio::awaitable<Response> post_playlists(std::shared_ptr<RemoteState> state, Request& request) {
    auto record = BodyRecord::read(request, "CreatePlaylistRequest", {"name", "description"});
    if (!record)
        co_return std::move(record.error());
    // Members are fetched by their place in the list given to read(): 0 is name, 1 is description.
    // Reordering that list means changing these indices too.
    auto name = record->required<std::string>(0);
    if (!name)
        co_return std::move(name.error());
    auto description = record->optional<std::string>(1);
    if (!description)
        co_return std::move(description.error());
    const std::string& title = *name;
    const std::optional<std::string>& text = *description;
    // The lambda captures by reference. That holds because title and text refer to locals of this
    // coroutine, which stay alive while it is suspended on the call.
    auto id = co_await with_db(*state, [&](Database& db) {
        // Both branches spell out the optional type because a conditional needs one common type.
        // An absent description reaches the database as no value, which keeps it distinct from an
        // empty string.
        return db.create_playlist(title, text ? std::optional<std::string_view>(*text)
                                              : std::optional<std::string_view>());
    });
    if (!id)
        co_return db_error(id.error());
    // Doubled braces are fmt's escape for literal ones, so id 7 gives {"id":7}. The id is a number
    // and needs no JSON escaping.
    co_return data_response(fmt::format("{{\"id\":{}}}", *id));
}

// Not a coroutine itself: it returns the helper's awaitable directly, so state can be moved on and
// request is passed through by reference.
asio::awaitable<Response> get_playlists_id_tracks(std::shared_ptr<RemoteState> state,
                                                  Request& request) {
    return list_for_id<Track>(std::move(state), request, &Database::get_playlist_tracks);
}

asio::awaitable<Response> post_playlists_id_tracks(std::shared_ptr<RemoteState> state,
                                                   Request& request) {
    // The id in the path is checked before the body, so a request wrong in both is answered with
    // the path's error.
    auto id = path_i64(request, 0);
    if (!id)
        co_return std::move(id.error());
    auto track_id =
        required_body_member<std::int64_t>(request, "AddTrackToPlaylistRequest", "track_id");
    if (!track_id)
        co_return std::move(track_id.error());
    const std::int64_t playlist = *id;
    const std::int64_t track = *track_id;
    // The position read and the append are one step: no other writer takes the same position.
    auto added = co_await with_db(
        *state, [&](Database& db) { return db.add_track_to_playlist(playlist, track); });
    co_return null_or_error(added);
}

asio::awaitable<Response> delete_playlists_id(std::shared_ptr<RemoteState> state,
                                              Request& request) {
    return found_for_id(std::move(state), request, &Database::delete_playlist, "Playlist not found",
                        [](bool) { return null_data_response(); });
}

// ---- Playing a playlist ----

// The artwork of each distinct album of the tracks, read once per album; none when the album is
// missing, has no artwork or cannot be read.
std::unordered_map<std::int64_t, std::optional<std::string>> album_artwork(
    Database& db, const std::vector<Track>& tracks) {
    std::unordered_map<std::int64_t, std::optional<std::string>> artwork;
    for (const Track& track : tracks) {
        // A key is stored even when its album yielded no artwork, so contains() also stops
        // repeated look-ups of a missing album. Ten tracks of one album cost one query.
        if (!track.album_id || artwork.contains(*track.album_id))
            continue;
        std::optional<std::string> path;
        // Three checks in order: the query succeeded, the album exists, and it has artwork. Each
        // guards the dereference after it; if one fails, path stays empty.
        if (auto album = db.get_album_by_id(*track.album_id);
            album && *album && (*album)->artwork_path)
            path = (*album)->artwork_path->string();
        artwork.emplace(*track.album_id, std::move(path));
    }
    return artwork;
}

// Builds the queue's form of a library track. The artwork comes from the map made by
// album_artwork(), so filling the queue needs no further database access.
engine::QueueTrack queue_entry(
    const Track& track,
    const std::unordered_map<std::int64_t, std::optional<std::string>>& artwork) {
    engine::QueueTrack entry;
    entry.path = track.path.string();
    entry.cue_start_ms = track.cue_start_ms;
    // An end is kept only together with a start. A track with an end of 240000 but no start is
    // queued as a plain file with neither.
    entry.cue_end_ms = track.cue_start_ms ? track.cue_end_ms : std::nullopt;
    entry.title = track.title;
    entry.artist = track.artist;
    entry.album = track.album;
    if (track.album_id) {
        if (auto found = artwork.find(*track.album_id); found != artwork.end())
            entry.artwork_path = found->second;
    }
    return entry;
}

asio::awaitable<Response> post_playlists_id_play(std::shared_ptr<RemoteState> state,
                                                 Request& request) {
    auto id = path_i64(request, 0);
    if (!id)
        co_return std::move(id.error());
    const std::int64_t playlist = *id;
    auto tracks =
        co_await with_db(*state, [&](Database& db) { return db.get_playlist_tracks(playlist); });
    if (!tracks)
        co_return db_error(tracks.error());
    // Checked before the engine is touched, so an empty playlist leaves the current playback and
    // queue as they are. It also makes list.front() below valid.
    if (tracks->empty())
        co_return api_error(http::status::bad_request, "Playlist is empty");
    const std::vector<Track>& list = *tracks;
    // Everything needed from the database is read before playback stops, so the engine is not left
    // silent while these queries run.
    auto artwork = co_await with_db(*state, [&](Database& db) { return album_artwork(db, list); });

    const EngineBridge bridge(state->engine);
    if (auto stopped = co_await bridge.stop(); !stopped)
        co_return api_error(http::status::internal_server_error, stopped.error());
    // The old entries must go before the new ones are added, or playback would mix both. The false
    // means "not play next": each track goes behind the one before it, which keeps the playlist's
    // order.
    bridge.clear_queue();
    for (const Track& track : list)
        bridge.add_to_queue(queue_entry(track, artwork), false);
    const Track& first = list.front();
    (void)state->engine.set_track_metadata(first.title, first.artist, first.album);
    if (auto played = co_await bridge.play(); !played)
        co_return api_error(http::status::internal_server_error, played.error());

    // Clients hear of the new queue and track only once play() has succeeded. The status is read
    // last, so the answer describes the engine after the start.
    state->broadcast_event(event::QueueUpdated{});
    state->broadcast_event(event::TrackChanged{first.id, first.path.string()});
    RemotePlayerStatus status = co_await get_player_status(state);
    co_return api_ok(to_json(status));
}

// ---- Saving the queue ----

// The library ids of the queue's entries in queue order: a CUE entry is its own track, a plain
// entry every library track of its file (a file queued twice counts once); entries the library
// does not know are left out.
std::vector<std::int64_t> queue_track_ids(Database& db,
                                          const std::vector<engine::QueueItem>& queue) {
    std::vector<std::filesystem::path> plain;
    for (const engine::QueueItem& item : queue) {
        // The test is whether a start is present, not its value: an entry starting at 0 is still a
        // CUE entry and is looked up on its own below.
        if (!item.cue_start_ms)
            plain.emplace_back(item.path);
    }
    std::unordered_map<std::string, std::vector<std::int64_t>> by_path;
    if (!plain.empty()) {
        // A failed lookup leaves those entries out.
        if (auto found = db.get_tracks_by_paths(plain)) {
            // One file can hold several library tracks, so each path maps to a list of ids. The
            // key is the path's text, which has to equal the queue entry's path exactly to be
            // found.
            for (const Track& track : *found)
                by_path[track.path.string()].push_back(track.id);
        }
    }
    std::vector<std::int64_t> ids;
    std::unordered_set<std::int64_t> taken;
    // insert() reports whether the id was new, so the first occurrence fixes its position. With
    // file A holding tracks 4 and 5 and file B track 9, the queue A, B, A gives 4, 5, 9.
    auto take = [&](std::int64_t track_id) {
        if (taken.insert(track_id).second)
            ids.push_back(track_id);
    };
    for (const engine::QueueItem& item : queue) {
        if (item.cue_start_ms) {
            // Path and start together pick out one track of the file. A failed look-up and an
            // unknown track are both skipped, and the remaining entries are still saved.
            auto track = db.get_track_by_path(std::filesystem::path(item.path),
                                             static_cast<std::int64_t>(*item.cue_start_ms));
            if (track && *track)
                take((*track)->id);
        } else if (auto found = by_path.find(item.path); found != by_path.end()) {
            for (const std::int64_t track_id : found->second)
                take(track_id);
        }
    }
    return ids;
}

asio::awaitable<Response> post_playlists_from_queue(std::shared_ptr<RemoteState> state,
                                                    Request& request) {
    auto name = required_body_member<std::string>(request, "SaveQueueRequest", "name");
    if (!name)
        co_return std::move(name.error());
    // The trimmed name is the one checked, stored and sent back, so "  Mix " is saved as "Mix" and
    // a name of blanks alone is refused.
    const std::string trimmed(base::trim_white_space(*name));
    if (trimmed.empty())
        co_return api_error(http::status::bad_request, "Playlist name cannot be empty");

    const EngineBridge bridge(state->engine);
    auto status = co_await bridge.get_status();
    // An engine that cannot be asked counts as an empty queue.
    if (!status || status->queue.empty())
        co_return api_error(http::status::bad_request, "Queue is empty");
    const std::vector<engine::QueueItem>& queue = status->queue;

    auto saved = co_await with_db(*state, [&](Database& db) {
        return db.create_playlist_with_tracks(trimmed, queue_track_ids(db, queue));
    });
    if (!saved)
        co_return db_error(saved.error());
    std::string body = data_opening();
    // The object is left open after "name": because append_string writes the quoted value. For id
    // 12, name Mix and 3 tracks the result is {"id":12,"name":"Mix","track_count":3}. The count is
    // of tracks added, which can differ from the queue's length.
    fmt::format_to(std::back_inserter(body), "{{\"id\":{},\"name\":", saved->id);
    json::append_string(body, trimmed);
    fmt::format_to(std::back_inserter(body), ",\"track_count\":{}}}", saved->tracks_added);
    co_return data_closing(std::move(body));
}

}  // namespace

void add_playlist_routes(Router& router) {
    router.add(http::verb::get, "/api/playlists", get_playlists);
    // The trailing true is given to the routes whose handlers read a request body. Playing and
    // deleting take all they need from the path and go without it.
    router.add(http::verb::post, "/api/playlists", post_playlists, true);
    router.add(http::verb::get, "/api/playlists/{id}/tracks", get_playlists_id_tracks);
    router.add(http::verb::post, "/api/playlists/{id}/tracks", post_playlists_id_tracks, true);
    router.add(http::verb::post, "/api/playlists/{id}/play", post_playlists_id_play);
    router.add(http::verb::post, "/api/playlists/from-queue", post_playlists_from_queue, true);
    router.add(http::verb::delete_, "/api/playlists/{id}", delete_playlists_id);
}

}  // namespace kestu::remote
