// The queue routes: the snapshot, clearing, removing, moving, playing an entry, adding a file and
// playing a file alone.
#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/expected.hpp"
#include "library/metadata/track_details.hpp"
#include "remote/engine_bridge.hpp"
#include "remote/rest/api.hpp"
#include "remote/rest/routes.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace asio = boost::asio;

namespace {

// {"data":{"tracks":[...],"current_index":...,"length":...}}; none for the empty queue. A path
// that is not UTF-8 is written with U+FFFD, as the library routes write it.
Response queue_answer(const CompactEngineStatus* status) {
    json::OrderedJson data = json::OrderedJson::object();
    json::OrderedJson tracks = json::OrderedJson::array();
    std::optional<std::uint64_t> current;
    if (status) {
        for (const engine::QueueItem& item : status->queue) {
            json::OrderedJson track = json::OrderedJson::object();
            track["path"] = item.path;
            track["title"] = json::optional_json(item.title);
            track["artist"] = json::optional_json(item.artist);
            track["cue_start_ms"] = json::optional_json(item.cue_start_ms);
            track["cue_end_ms"] = json::optional_json(item.cue_end_ms);
            tracks.push_back(std::move(track));
        }
        current = status->current_index;
    }
    const std::size_t length = tracks.size();
    data["tracks"] = std::move(tracks);
    data["current_index"] = json::optional_json(current);
    data["length"] = length;
    return api_ok(data);
}

// The queue read through the engine; the empty queue when it cannot be asked.
asio::awaitable<Response> fresh_queue_answer(const RemoteState& state) {
    auto status = co_await EngineBridge(state.engine).get_status();
    co_return queue_answer(status ? &*status : nullptr);
}

// The answer to a change of the queue that the engine made (true), refused (false, answered
// `refused_status` with `refusal`) or failed at.
asio::awaitable<Response> queue_change_answer(RemoteState& state,
                                              std::expected<bool, std::string> changed,
                                              http::status refused_status,
                                              std::string_view refusal) {
    if (!changed)
        co_return api_error(http::status::internal_server_error, changed.error());
    if (!*changed)
        co_return api_error(refused_status, refusal);
    state.broadcast_event(event::QueueUpdated{});
    co_return co_await fresh_queue_answer(state);
}

asio::awaitable<Response> get_queue(std::shared_ptr<RemoteState> state, Request&) {
    co_return co_await fresh_queue_answer(*state);
}

asio::awaitable<Response> delete_queue(std::shared_ptr<RemoteState> state, Request&) {
    EngineBridge(state->engine).clear_queue();
    state->broadcast_event(event::QueueUpdated{});
    co_return queue_answer(nullptr);
}

asio::awaitable<Response> delete_queue_index(std::shared_ptr<RemoteState> state,
                                             Request& request) {
    auto index = path_u64(request, 0);
    if (!index)
        co_return std::move(index.error());
    auto removed = co_await EngineBridge(state->engine).remove_from_queue(*index);
    co_return co_await queue_change_answer(*state, std::move(removed), http::status::not_found,
                                           "Track not found at index");
}

asio::awaitable<Response> put_queue_move(std::shared_ptr<RemoteState> state, Request& request) {
    auto record = BodyRecord::read(request, "MoveRequest", {"from", "to"});
    if (!record)
        co_return std::move(record.error());
    auto from = record->required<std::uint64_t>(0);
    if (!from)
        co_return std::move(from.error());
    auto to = record->required<std::uint64_t>(1);
    if (!to)
        co_return std::move(to.error());
    auto moved = co_await EngineBridge(state->engine).move_in_queue(*from, *to);
    co_return co_await queue_change_answer(*state, std::move(moved), http::status::bad_request,
                                           "Invalid move indices");
}

asio::awaitable<Response> post_queue_index_play(std::shared_ptr<RemoteState> state,
                                                Request& request) {
    auto index = path_u64(request, 0);
    if (!index)
        co_return std::move(index.error());
    if (auto played = co_await EngineBridge(state->engine).play_index(*index); !played)
        co_return api_error(http::status::internal_server_error, played.error());
    state->broadcast_event(event::TrackChanged{std::nullopt, std::nullopt});
    const RemotePlayerStatus status = co_await get_player_status(state);
    co_return player_status_answer(status);
}

// ---- adding a file ----

struct FileRequest {
    std::string path;
    bool play_next = false;
    std::optional<std::uint64_t> cue_start_ms;
    std::optional<std::uint64_t> cue_end_ms;
};

// AddToQueueRequest (with play_next) or PlayFileRequest.
std::expected<FileRequest, Rejected> read_file_request(const Request& request, bool with_next) {
    std::vector<std::string_view> members{"path", "cue_start_ms", "cue_end_ms"};
    if (with_next)
        members.insert(members.begin() + 1, "play_next");
    const std::size_t cue = with_next ? 2 : 1;
    auto record = BodyRecord::read(request, with_next ? "AddToQueueRequest" : "PlayFileRequest",
                                   std::move(members), cue);
    KESTU_TRY(record);
    FileRequest out;
    auto path = record->required<std::string>(0);
    KESTU_TRY(path);
    KESTU_TRY(check_path_text(*path));
    out.path = std::move(*path);
    if (with_next) {
        auto next = record->optional<bool>(1);
        KESTU_TRY(next);
        out.play_next = next->value_or(false);
    }
    auto start = record->optional<std::uint64_t>(cue);
    KESTU_TRY(start);
    auto end = record->optional<std::uint64_t>(cue + 1);
    KESTU_TRY(end);
    out.cue_start_ms = *start;
    out.cue_end_ms = *end;
    return out;
}

// The entry for the file with what the library knows of it; `known` tells whether it had a row.
asio::awaitable<engine::QueueTrack> queue_entry(RemoteState& state, const FileRequest& file,
                                                bool& known) {
    engine::QueueTrack entry =
        engine::QueueTrack::for_file(file.path, file.cue_start_ms, file.cue_end_ms);
    auto db = co_await state.db.lock();
    // A failed look-up only loses the details.
    auto found = library::find_track_details(*db, file.path, file.cue_start_ms);
    known = found && *found;
    if (known) {
        entry.title = std::move((*found)->title);
        entry.artist = std::move((*found)->artist);
        entry.album = std::move((*found)->album);
        entry.artwork_path = std::move((*found)->artwork_path);
    }
    co_return entry;
}

// The engine opens only what the library holds or a regular file inside a library root: any
// other path could name a device, a FIFO that blocks the engine, or a file outside the music.
// Access is decided on the text before the file system is asked about the file, as the artwork
// route decides it: a path outside the roots is refused alike whether or not it exists. A root
// added since the roots were read counts once they are read again.
asio::awaitable<std::optional<Response>> refuse_path(std::shared_ptr<RemoteState> state,
                                                     const std::string& path) {
    constexpr std::string_view kOutside = "Path outside allowed directories";
    const auto named = std::filesystem::path(path).lexically_normal();
    std::optional<LibraryRoots> roots;
    for (const bool refresh : {false, true}) {
        roots = co_await library_roots(state, refresh);
        if (!roots)
            co_return api_error(http::status::internal_server_error, "Failed to query libraries");
        if (names_root(named, *roots))
            break;
        if (refresh)
            co_return api_error(http::status::forbidden, kOutside);
    }
    // Then the file as it really is, links followed, must lie inside too.
    const auto canonical = canonical_plain_path(path);
    struct stat info{};
    if (!canonical || ::stat(canonical->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        co_return api_error(http::status::not_found, "File not found");
    if (!under_any(*canonical, roots->real))
        co_return api_error(http::status::forbidden, kOutside);
    co_return std::nullopt;
}

struct AdmittedFile {
    FileRequest file;
    engine::QueueTrack entry;
};

// The request's file with its queue entry, or the answer refusing it.
asio::awaitable<std::expected<AdmittedFile, Response>> admitted_file(
    std::shared_ptr<RemoteState> state, const Request& request, bool with_next) {
    auto file = read_file_request(request, with_next);
    KESTU_CO_TRY(file);
    bool known = false;
    engine::QueueTrack entry = co_await queue_entry(*state, *file, known);
    if (!known) {
        if (auto refused = co_await refuse_path(state, file->path))
            co_return std::unexpected(std::move(*refused));
    }
    co_return AdmittedFile{std::move(*file), std::move(entry)};
}

asio::awaitable<Response> post_queue(std::shared_ptr<RemoteState> state, Request& request) {
    auto admitted = co_await admitted_file(state, request, true);
    if (!admitted)
        co_return std::move(admitted.error());
    EngineBridge(state->engine).add_to_queue(std::move(admitted->entry), admitted->file.play_next);
    state->broadcast_event(event::QueueUpdated{});
    co_return co_await fresh_queue_answer(*state);
}

asio::awaitable<Response> post_queue_play(std::shared_ptr<RemoteState> state, Request& request) {
    auto admitted = co_await admitted_file(state, request, false);
    if (!admitted)
        co_return std::move(admitted.error());
    if (auto played =
            co_await engine::async_play_alone(state->engine, std::move(admitted->entry), false);
        !played)
        co_return api_error(http::status::internal_server_error, played.error());
    state->broadcast_event(event::TrackChanged{std::nullopt, admitted->file.path});
    const RemotePlayerStatus status = co_await get_player_status(state);
    co_return player_status_answer(status);
}

}  // namespace

void add_queue_routes(Router& router) {
    using http::verb;
    router.add(verb::get, "/api/queue", get_queue);
    router.add(verb::post, "/api/queue", post_queue, true);
    router.add(verb::delete_, "/api/queue", delete_queue);
    router.add(verb::post, "/api/queue/play", post_queue_play, true);
    router.add(verb::delete_, "/api/queue/{index}", delete_queue_index);
    router.add(verb::put, "/api/queue/move", put_queue_move, true);
    router.add(verb::post, "/api/queue/{index}/play", post_queue_index_play);
}

}  // namespace kestu::remote
