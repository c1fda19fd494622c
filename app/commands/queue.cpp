// The queue commands (read, add, clear, remove, move, play an entry, save as a playlist) and
// playlist_play, which replaces the queue with a playlist.
#include "app/commands/queue.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "app/commands/cue_fields.hpp"
#include "app/commands/player.hpp"
#include "app/state.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "engine/handle.hpp"

namespace kestu::app::commands {

namespace asio = base::asio;

namespace {

using json::optional_json;

// Turns an engine status into the answer of the queue commands in two steps, snapshot and then
// JSON. A queue path that is not UTF-8 fails the whole answer, even when the edit before it has
// already gone through.
Result respond_snapshot(const engine::EngineStatus& status) {
    auto written = to_json(QueueSnapshot::from_engine_status(status));
    KESTU_TRY(written);
    return std::move(*written);
}

// The queue after an edit that the engine made, or `refused` when it found no such entry.
Result respond_edited_queue(AppState& state, engine::ReplyResult<bool> edited,
                            std::string refused) {
    // Two different failures: an error means that no result came back from the engine, while a
    // false value means that it answered and changed nothing. Only after a true reply is the
    // status read for the answer.
    if (!edited)
        return command_failed(std::move(edited.error()));
    if (!*edited)
        return command_failed(std::move(refused));
    return respond_snapshot(state.engine.status());
}

// The library's artwork path of an album, as text; none when the album is missing, has none, or
// cannot be read.
std::optional<std::string> album_artwork(library::Database& db, std::int64_t album_id) {
    auto album = db.get_album_by_id(album_id);
    // The order of the tests matters: the query must have worked before its optional is looked at,
    // and the album must exist before its artwork path is.
    if (!album || !*album || !(*album)->artwork_path)
        return std::nullopt;
    return base::utf8_lossy((*album)->artwork_path->string());
}

// ---- answered at once
// ----------------------------------------------------------------------------

Result queue_get(AppState& state, const Args&) {
    return respond_snapshot(state.engine.status());
}

struct QueueAddArgs {
    std::string path;
    bool play_next = false;
    std::optional<std::uint64_t> cue_start_ms;
    std::optional<std::uint64_t> cue_end_ms;
};

// Reads the object that queue_add receives under "args". The first field that fails ends the
// reading, in the order path, play_next, CUE fields. play_next is required here, so the default in
// the struct does not stand in for a missing one.
std::expected<QueueAddArgs, json::Error> read_json(json::Value value, json::Tag<QueueAddArgs>) {
    auto reader = json::ObjectReader::open(value, "struct QueueAddArgs");
    KESTU_TRY(reader);
    QueueAddArgs args;
    auto path = reader->required<std::string>("path");
    KESTU_TRY(path);
    auto play_next = reader->required<bool>("play_next");
    KESTU_TRY(play_next);
    args.path = std::move(*path);
    args.play_next = *play_next;
    // Fills the CUE start and end in args directly, which is why the other two fields are moved
    // into the same object first.
    KESTU_TRY(read_cue_fields(*reader, args));
    return args;
}

Result queue_add(AppState& state, const Args& call) {
    auto read = call.required<QueueAddArgs>("args");
    KESTU_TRY(read);
    QueueAddArgs& args = *read;
    // Normalised in place before the look-up, so the library is asked for the same path that is
    // then queued.
    KESTU_TRY(call.normalize_path("args", args.path));
    // Library details are a bonus: a path the library does not know is queued without them.
    auto found = lookup_now_playing_details(state, args.path, args.cue_start_ms);
    // The path is moved out of args here, so the library look-up has to come before this line.
    engine::QueueTrack track =
        engine::QueueTrack::for_file(std::move(args.path), args.cue_start_ms, args.cue_end_ms);
    // Two layers: a failed query and a track without a row both skip the block, and the entry
    // keeps what for_file gave it.
    if (found && *found) {
        track.title = (*found)->details.title;
        track.artist = (*found)->details.artist;
        track.album = (*found)->details.album;
        track.artwork_path = (*found)->details.artwork_path;
    }
    if (auto sent = state.engine.add_to_queue(std::move(track), args.play_next); !sent)
        return command_failed(std::move(sent.error()));
    return respond_snapshot(state.engine.status());
}

Result queue_clear(AppState& state, const Args&) {
    if (auto sent = state.engine.clear_queue(); !sent)
        return command_failed(std::move(sent.error()));
    return respond_snapshot(state.engine.status());
}

Result queue_save_as_playlist(AppState& state, const Args& args) {
    auto name = args.required<std::string>("name");
    KESTU_TRY(name);
    // One copy of the status serves the whole command, so the paths and the count of missing
    // tracks describe the same queue even if the engine changes it meanwhile.
    const engine::EngineStatus status = state.engine.status();
    if (status.queue.empty())
        return command_failed("Queue is empty");

    std::vector<std::filesystem::path> paths;
    paths.reserve(status.queue.size());
    for (const engine::QueueItem& item : status.queue)
        paths.emplace_back(item.path);

    // The lock is held from the look-up to the creation, so the ids found are used under the same
    // hold.
    auto db = state.db.lock();
    auto tracks = db->get_tracks_by_paths(paths);
    if (!tracks)
        return command_failed(tracks.error().text());
    std::vector<std::int64_t> ids;
    ids.reserve(tracks->size());
    for (const library::Track& track : *tracks)
        ids.push_back(track.id);
    // The playlist and its entries are one step: a failure leaves no empty playlist behind.
    auto created = db->create_playlist_with_tracks(*name, ids);
    if (!created)
        return command_failed(created.error().text());
    QueueSaveResult result;
    result.playlist_id = created->id;
    result.tracks_added = created->tracks_added;
    const std::uint64_t entries = status.queue.size();
    // Tests before subtracting because the numbers are unsigned: 10 entries with 8 added give 2,
    // whereas 8 entries with 10 added would wrap to a huge number and give 0 instead. The cap
    // keeps the cast to 32 bits from cutting off high bits.
    result.tracks_not_found = entries > result.tracks_added
                                  ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                        entries - result.tracks_added, UINT32_MAX))
                                  : 0;
    return to_json(result);
}

// ---- tasks
// ---------------------------------------------------------------------------------------

asio::awaitable<Result> queue_remove(std::shared_ptr<AppState> state, Args args) {
    auto index = args.required<std::uint64_t>("index");
    KESTU_CO_TRY(index);
    auto removed = co_await state->engine.async_remove_from_queue(*index);
    co_return respond_edited_queue(*state, std::move(removed), "Track not found at index");
}

// State and arguments are taken by value because the coroutine goes on after a suspension, when a
// reference to the caller's objects could dangle. The indexes are not range-checked here; a pair
// that the engine refuses comes back as false.
asio::awaitable<Result> queue_move(std::shared_ptr<AppState> state, Args args) {
    auto from = args.required<std::uint64_t>("from");
    KESTU_CO_TRY(from);
    auto to = args.required<std::uint64_t>("to");
    KESTU_CO_TRY(to);
    auto moved = co_await state->engine.async_move_in_queue(*from, *to);
    co_return respond_edited_queue(*state, std::move(moved), "Failed to move track");
}

asio::awaitable<Result> queue_play_index(std::shared_ptr<AppState> state, Args args) {
    auto index = args.required<std::uint64_t>("index");
    KESTU_CO_TRY(index);
    if (auto played = co_await state->engine.async_play_index(*index); !played)
        co_return command_failed(std::move(played.error()));
    // Read after the engine has answered, and only once, so that the path and CUE start used for
    // the look-up belong to the same track as the rest of the answer. Both are needed, since
    // several CUE tracks can share one file.
    const engine::EngineStatus status = state->engine.status();
    PlayerStatus answer = PlayerStatus::from_engine_status(status);
    refresh_now_playing_details(*state, answer, status.current_path, status.current_cue_start_ms);
    co_return respond_player_status(answer);
}

// Gathers all entries from the library first and touches the queue only afterwards, so a playlist
// that cannot be read leaves the current queue as it was.
asio::awaitable<Result> playlist_play(std::shared_ptr<AppState> state, Args args) {
    auto playlist_id = args.required<std::int64_t>("playlistId");
    KESTU_CO_TRY(playlist_id);

    std::vector<engine::QueueTrack> entries;
    {
        // The block ends the database lock before the first co_await; held across a suspension, it
        // would keep other users of the database waiting for the engine.
        auto db = state->db.lock();
        auto tracks = db->get_playlist_tracks(*playlist_id);
        if (!tracks)
            co_return command_failed(tracks.error().text());
        // Each album is looked up once, however many of its tracks the playlist holds.
        std::map<std::int64_t, std::optional<std::string>> artwork;
        entries.reserve(tracks->size());
        for (library::Track& track : *tracks) {
            engine::QueueTrack entry;
            entry.path = track.path.string();
            // The end is taken only along with a start: a row with an end of 5000 but no start is
            // queued as a plain file.
            if (track.cue_start_ms) {
                entry.cue_start_ms = track.cue_start_ms;
                entry.cue_end_ms = track.cue_end_ms;
            }
            entry.title = std::move(track.title);
            entry.artist = std::move(track.artist);
            entry.album = std::move(track.album);
            if (track.album_id) {
                // An album without artwork is stored too, as an empty optional, so it counts as
                // known and is not queried again for its next track.
                auto known = artwork.find(*track.album_id);
                if (known == artwork.end())
                    known =
                        artwork.emplace(*track.album_id, album_artwork(*db, *track.album_id)).first;
                entry.artwork_path = known->second;
            }
            entries.push_back(std::move(entry));
        }
    }

    // Clearing comes before adding, so that index 0 below is the first track of the playlist and
    // not an entry left from the old queue.
    state->engine.clear_queue();
    const bool empty = entries.empty();
    for (engine::QueueTrack& entry : entries)
        state->engine.add_to_queue(std::move(entry), false);
    if (!empty) {
        if (auto played = co_await state->engine.async_play_index(0); !played)
            co_return command_failed(std::move(played.error()));
        co_return respond_snapshot(state->engine.status());
    }
    // Nothing to start, yet the answer must show the cleared queue, and an engine that has
    // ended must be reported: one round trip does both.
    auto status = co_await state->engine.async_get_status();
    if (!status)
        co_return command_failed(std::move(status.error()));
    co_return respond_snapshot(*status);
}

}  // namespace

QueueSnapshot QueueSnapshot::from_engine_status(const engine::EngineStatus& status) {
    QueueSnapshot snapshot;
    snapshot.tracks.reserve(status.queue.size());
    // The braces fill the fields by position. The CUE start and end are of the same kind, so
    // swapping them would still compile. Entries keep the engine's order, which current_index
    // relies on.
    for (const engine::QueueItem& item : status.queue)
        snapshot.tracks.push_back(
            {item.path, item.cue_start_ms, item.cue_end_ms, item.title, item.artist});
    snapshot.current_index = status.current_index;
    snapshot.length = snapshot.tracks.size();
    return snapshot;
}

// One path that is not UTF-8 fails the whole list instead of dropping its entry, which would shift
// the later entries against current_index. The order of the assignments sets the order of the
// keys, and optional fields keep their key even without a value.
std::expected<json::OrderedJson, PlainError> to_json(const QueueSnapshot& snapshot) {
    json::OrderedJson tracks = json::OrderedJson::array();
    for (const QueueItem& item : snapshot.tracks) {
        if (!base::is_valid_utf8(item.path))
            return std::unexpected(json_error("path contains invalid UTF-8 characters"));
        json::OrderedJson o = json::OrderedJson::object();
        o["path"] = item.path;
        o["cue_start_ms"] = optional_json(item.cue_start_ms);
        o["cue_end_ms"] = optional_json(item.cue_end_ms);
        o["title"] = optional_json(item.title);
        o["artist"] = optional_json(item.artist);
        tracks.push_back(std::move(o));
    }
    json::OrderedJson o = json::OrderedJson::object();
    o["tracks"] = std::move(tracks);
    o["current_index"] = optional_json(snapshot.current_index);
    o["length"] = snapshot.length;
    return o;
}

json::OrderedJson to_json(const QueueSaveResult& result) {
    json::OrderedJson o = json::OrderedJson::object();
    o["playlist_id"] = result.playlist_id;
    o["tracks_added"] = result.tracks_added;
    o["tracks_not_found"] = result.tracks_not_found;
    return o;
}

// Handlers that await the engine's reply are coroutines and are registered as tasks; the plain
// functions answer at once. A handler that starts to await must change its signature and its
// registration together.
void register_queue_commands(Registry& registry) {
    registry.at_once("queue_get", queue_get);
    registry.at_once("queue_add", queue_add);
    registry.at_once("queue_clear", queue_clear);
    registry.task("queue_remove", queue_remove);
    registry.task("queue_play_index", queue_play_index);
    registry.task("queue_move", queue_move);
    registry.at_once("queue_save_as_playlist", queue_save_as_playlist);
    registry.task("playlist_play", playlist_play);
}

}  // namespace kestu::app::commands
