// The player commands: status, play, the transport family, play-file, and the three settings
// (volume, repeat mode, shuffle).
#include "app/commands/player.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include "app/commands/audio.hpp"
#include "app/commands/cue_fields.hpp"
#include "app/commands/equalizer.hpp"
#include "app/commands/queue.hpp"
#include "app/state.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/duration.hpp"
#include "engine/handle.hpp"
#include "library/metadata/track_details.hpp"
#include "output/device_output.hpp"

namespace kestu::app::commands {

namespace asio = base::asio;

namespace {

// Sends player commands to the engine and answers each success with a PlayerStatus built from the
// engine's status. Titles, artists, albums and artwork come from the library through
// lookup_now_playing_details; they are given to the engine and also written into the answer,
// because that answer's status was copied earlier. Commands differ in whether they keep, replace
// or fill in these details. Those that wait for the engine are coroutines, while the three
// settings answer directly. All successful answers pass through respond_player_status, which turns
// a current path that is not UTF-8 into an error.
constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// The enum's value is the index, so the texts must stay in the order of the enumerators. at()
// throws for a value beyond the four instead of reading past the array.
std::string_view state_text(engine::PlaybackState state) {
    static constexpr std::array<std::string_view, 4> kTexts{"stopped", "paused", "playing",
                                                            "loading"};
    return kTexts.at(static_cast<std::size_t>(state));
}

// Indexed like state_text. The texts are also the words player_set_repeat_mode understands, so a
// mode read from a status can be sent back.
std::string_view repeat_text(engine::RepeatMode mode) {
    static constexpr std::array<std::string_view, 3> kTexts{"off", "all", "one"};
    return kTexts.at(static_cast<std::size_t>(mode));
}

using json::optional_json;

// Separates an absent text, None, from an empty one, and escapes control characters so that a
// title or path cannot break up a log line.
std::string debug_form(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})",
                              base::quote_for_log(*text, base::LogQuote::escape_controls))
                : std::string("None");
}

template <class N>
std::string debug_number(const std::optional<N>& number) {
    return number ? fmt::format("Some({})", *number) : std::string("None");
}

// The outer None means that no album was found; the inner one, from debug_form, that the album has
// no artwork.
std::string debug_album(
    const std::optional<std::pair<std::string, std::optional<std::string>>>& album) {
    if (!album)
        return "None";
    return fmt::format("Some(({}, {}))",
                       base::quote_for_log(album->first, base::LogQuote::escape_controls),
                       debug_form(album->second));
}

// Absent fields are passed on too, so a track without an artist hands the engine an absent artist
// rather than leaving that field out.
void push_details(const AppState& state, const NowPlayingDetails& details) {
    state.engine.set_track_metadata(details.title, details.artist, details.album);
    state.engine.set_artwork(details.artwork_path);
}

// Needed besides push_details: the answer is built from a status copied before the push, so it
// would otherwise go out with the older texts. All four fields are overwritten, by absent values
// too.
void replace_details(PlayerStatus& answer, const NowPlayingDetails& details) {
    answer.current_title = details.title;
    answer.current_artist = details.artist;
    answer.current_album = details.album;
    answer.current_artwork_path = details.artwork_path;
}

// ---- status
// --------------------------------------------------------------------------------------

asio::awaitable<Result> player_get_status(std::shared_ptr<AppState> state, Args) {
    // Asks the engine and waits for the reply, where most other commands read the published
    // status. The path and cue start come from that same reply, so the details looked up belong to
    // the track it reports.
    auto reply = co_await state->engine.async_get_status();
    if (!reply)
        co_return command_failed(std::move(reply.error()));
    PlayerStatus answer = PlayerStatus::from_engine_status(*reply);
    fill_in_now_playing_details(*state, answer, reply->current_path, reply->current_cue_start_ms);
    co_return respond_player_status(answer);
}

// ---- play --------------------------------------------------------------------------------------

asio::awaitable<Result> player_play(std::shared_ptr<AppState> state, Args) {
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] player_play command received");
    if (auto played = co_await state->engine.async_play(); !played) {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] engine.play() failed: {}", played.error());
        co_return command_failed(std::move(played.error()));
    }
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] engine.play() succeeded");

    // One copy serves both the key and the answer, so that a command landing in between cannot
    // pair one track's details with another track.
    const engine::EngineStatus status = state->engine.status();
    KLOG_INFO(kLogTarget,
              "[PLAY DIAG] status after play: current_track={}, queue_current_index={}, "
              "queue_tracks_len={}",
              debug_form(status.current_path), debug_number(status.current_index),
              status.queue.size());

    // The look-up key is the path plus the cue start, since several CUE tracks can share one audio
    // file. The current track is preferred; the queue's current entry is used only when no current
    // path is set.
    std::optional<std::pair<std::string, std::optional<std::uint64_t>>> key;
    if (status.current_path) {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] using current_track path");
        key.emplace(*status.current_path, status.current_cue_start_ms);
    } else if (status.current_index) {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] fallback to queue index {}", *status.current_index);
        // An index outside the copied queue leaves the key empty, and the command then answers
        // with the plain status.
        if (*status.current_index < status.queue.size()) {
            const engine::QueueItem& entry = status.queue[*status.current_index];
            key.emplace(entry.path, entry.cue_start_ms);
        }
    } else {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] no current_track or queue_current_index");
    }
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] resolved track_path={}",
               debug_form(key ? std::optional<std::string>(key->first) : std::nullopt));

    PlayerStatus answer = PlayerStatus::from_engine_status(status);
    if (!key)
        co_return respond_player_status(answer);

    // Playback has already started here, so a database error or an unknown track is only logged
    // and the command still succeeds with the engine's own details.
    auto found = lookup_now_playing_details(*state, key->first, key->second);
    if (!found) {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] database error: {}", found.error());
        co_return respond_player_status(answer);
    }
    if (!*found) {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] no track found in database for path");
        co_return respond_player_status(answer);
    }
    // The first star opens the expected and the second the optional; both were checked above.
    const TrackLookup& lookup = **found;
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] found track: title={}, album_id={}", lookup.details.title,
               debug_number(lookup.album_id));
    if (lookup.album_id)
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] album lookup: {}", debug_album(lookup.album));
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] artwork_path={}", debug_form(lookup.details.artwork_path));
    push_details(*state, lookup.details);
    replace_details(answer, lookup.details);
    co_return respond_player_status(answer);
}

// ---- transport ---------------------------------------------------------------------------------

using TransportOp = asio::awaitable<engine::CommandResult> (engine::EngineHandle::*)() const;

// What a transport command does with the library's details of the track it leaves current.
enum class Details { kept, replaced, filled_in };

// Pause, stop, next, previous and toggle: one engine command, then the status it published.
template <TransportOp Op, Details kDetails>
asio::awaitable<Result> transport(std::shared_ptr<AppState> state, Args) {
    // The operation is a template argument, so each instance is a plain function with the
    // signature the registry takes. A failed operation returns here, before any library look-up.
    if (auto done = co_await (state->engine.*Op)(); !done)
        co_return command_failed(std::move(done.error()));
    const engine::EngineStatus status = state->engine.status();
    PlayerStatus answer = PlayerStatus::from_engine_status(status);
    // Next and previous usually land on another track, so the library's details replace whatever
    // the status carried. Filling in adds only what is absent, and with `kept` neither branch is
    // compiled and the database is not touched.
    if constexpr (kDetails == Details::replaced)
        refresh_now_playing_details(*state, answer, status.current_path,
                                    status.current_cue_start_ms);
    else if constexpr (kDetails == Details::filled_in)
        fill_in_now_playing_details(*state, answer, status.current_path,
                                    status.current_cue_start_ms);
    co_return respond_player_status(answer);
}

// Makes two round trips to the engine, either of which can fail the command: an error from the
// second is returned although the seek itself went through. No details are looked up, since
// seeking stays within the track.
asio::awaitable<Result> player_seek(std::shared_ptr<AppState> state, Args args) {
    auto position_ms = args.required<std::uint64_t>("positionMs");
    KESTU_CO_TRY(position_ms);
    const core::Duration position = core::Duration::from_millis(*position_ms);
    if (auto sought = co_await state->engine.async_seek(position); !sought)
        co_return command_failed(std::move(sought.error()));
    // A fresh status: the position the engine holds now.
    auto status = co_await state->engine.async_get_status();
    if (!status)
        co_return command_failed(std::move(status.error()));
    co_return respond_player_status(PlayerStatus::from_engine_status(*status));
}

// ---- play-file ---------------------------------------------------------------------------------

struct PlayFileArgs {
    std::string path;
    std::optional<std::uint64_t> cue_start_ms;
    std::optional<std::uint64_t> cue_end_ms;
};

// An object, or an array of one to three values in field order.
std::expected<PlayFileArgs, json::Error> read_json(json::Value value, json::Tag<PlayFileArgs>) {
    PlayFileArgs args;
    if (value.is_array()) {
        // The path is the one value an array must have, so an empty array is refused. Shorter
        // arrays leave the later fields absent: ["/a.flac", 1000] sets cue_start_ms to 1000 and
        // leaves cue_end_ms unset.
        const std::size_t n = value.size();
        if (n == 0)
            return std::unexpected(
                json::invalid_length(value, 0, "struct PlayFileArgs with 3 elements"));
        if (n > 3)
            return std::unexpected(json::invalid_length(value, n, "fewer elements in array"));
        auto path = json::read<std::string>(value[0]);
        KESTU_TRY(path);
        args.path = std::move(*path);
        if (n > 1) {
            auto start = json::read<std::optional<std::uint64_t>>(value[1]);
            KESTU_TRY(start);
            args.cue_start_ms = *start;
        }
        if (n > 2) {
            auto end = json::read<std::optional<std::uint64_t>>(value[2]);
            KESTU_TRY(end);
            args.cue_end_ms = *end;
        }
        return args;
    }
    auto reader = json::ObjectReader::open(value, "struct PlayFileArgs");
    KESTU_TRY(reader);
    auto path = reader->required<std::string>("path");
    KESTU_TRY(path);
    args.path = std::move(*path);
    // In the object form the cue fields are read by the helper shared through cue_fields.hpp,
    // which stores them in `args` directly.
    KESTU_TRY(read_cue_fields(*reader, args));
    return args;
}

asio::awaitable<Result> player_play_file(std::shared_ptr<AppState> state, Args call) {
    auto read = call.required<PlayFileArgs>("args");
    KESTU_CO_TRY(read);
    // Done before anything uses the path, because the same text is both the library key and the
    // file to be played; the two must not differ.
    KESTU_CO_TRY(call.normalize_path("args", read->path));
    const PlayFileArgs args = std::move(*read);
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] player_play_file called with path: {}",
               base::quote_for_log(args.path, base::LogQuote::escape_controls));
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] Raw cue_start_ms: {}, cue_end_ms: {}",
               debug_number(args.cue_start_ms), debug_number(args.cue_end_ms));

    // Looked up before the engine is called, so the queue entry already carries its texts when
    // playback starts. A failed look-up and an unknown file both leave this empty, and the file is
    // played all the same.
    std::optional<NowPlayingDetails> details;
    if (auto found = lookup_now_playing_details(*state, args.path, args.cue_start_ms); !found) {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] Database lookup failed: {}", found.error());
    } else if (!*found) {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] Track not found in database, no metadata");
    } else {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] Found track metadata: title={}",
                   (*found)->details.title);
        details = (*found)->details;
    }

    engine::QueueTrack entry =
        engine::QueueTrack::for_file(args.path, args.cue_start_ms, args.cue_end_ms);
    if (details) {
        entry.title = details->title;
        entry.artist = details->artist;
        entry.album = details->album;
        entry.artwork_path = details->artwork_path;
    }
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] Stopping current playback...");
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] Clearing queue...");
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] Adding track to queue...");
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] Calling play()...");
    // The four messages above announce steps that are not separate calls here: this single call
    // receives the entry and covers them, and a failure is reported once.
    if (auto played = co_await engine::async_play_alone(state->engine, entry, true); !played) {
        KLOG_DEBUG(kLogTarget, "[PLAY DIAG] play() failed: {}", played.error());
        co_return command_failed(std::move(played.error()));
    }
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] play() succeeded, getting status...");
    const engine::EngineStatus status = state->engine.status();
    KLOG_DEBUG(kLogTarget, "[PLAY DIAG] Status: state={}",
               engine::playback_state_name(status.state));
    PlayerStatus answer = PlayerStatus::from_engine_status(status);
    // The details of this call's look-up, absent ones included.
    answer.current_title = entry.title;
    answer.current_artist = entry.artist;
    answer.current_album = entry.album;
    answer.current_artwork_path = entry.artwork_path;
    co_return respond_player_status(answer);
}

// ---- settings ----------------------------------------------------------------------------------

Result player_set_volume(AppState& state, const Args& args) {
    // The engine comes first: when it refuses the command, the stored setting keeps its earlier
    // value.
    auto volume = args.required<double>("volume");
    KESTU_TRY(volume);
    // The engine clamps; the setting keeps what the user sent.
    if (auto sent = state.engine.set_volume(*volume); !sent)
        return command_failed(std::move(sent.error()));
    {
        // The inner block releases the database before the status is read. A failed save is only
        // logged, because the new volume has already been sent; the command still succeeds.
        auto db = state.db.lock();
        if (auto saved = db->set_setting("volume", volume_text(*volume)); !saved)
            KLOG_WARN(kLogTarget, "Failed to save volume setting: {}", saved.error().text());
    }
    return respond_player_status(PlayerStatus::from_engine_status(state.engine.status()));
}

Result player_set_repeat_mode(AppState& state, const Args& args) {
    auto mode = args.required<std::string>("mode");
    KESTU_TRY(mode);
    // Any text other than exactly "all" or "one" means Off, "ALL" and an empty text included, so
    // an unknown mode is not an error. Unlike the volume, the mode is not written to the settings
    // here.
    engine::RepeatMode repeat = engine::RepeatMode::Off;
    if (*mode == "all")
        repeat = engine::RepeatMode::All;
    else if (*mode == "one")
        repeat = engine::RepeatMode::One;
    if (auto sent = state.engine.set_repeat_mode(repeat); !sent)
        return command_failed(std::move(sent.error()));
    return respond_player_status(PlayerStatus::from_engine_status(state.engine.status()));
}

// Works like the repeat mode: the engine gets the value, nothing is stored here, and the answer
// shows the status published at that moment.
Result player_set_shuffle(AppState& state, const Args& args) {
    auto enabled = args.required<bool>("enabled");
    KESTU_TRY(enabled);
    if (auto sent = state.engine.set_shuffle(*enabled); !sent)
        return command_failed(std::move(sent.error()));
    return respond_player_status(PlayerStatus::from_engine_status(state.engine.status()));
}

}  // namespace

// ---- the status record -------------------------------------------------------------------------

PlayerStatus PlayerStatus::from_engine_status(const engine::EngineStatus& status) {
    // The braces fill the record's base parts from the engine's status, and the fields with other
    // names are copied by hand. Assigning through the OutputShown reference resets that part
    // alone, so without a backend name the rest of the record is kept.
    PlayerStatus out{engine::PlayerStatusCore::of(status), status};
    out.current_track = status.current_path;
    // The output's details come as a whole or not at all.
    if (!status.backend_name)
        static_cast<engine::OutputShown&>(out) = {};
    out.error = status.playback_error;
    return out;
}

// File paths may hold arbitrary bytes while JSON text must be UTF-8, so the path is checked before
// anything is written and a bad one fails the whole answer. The object keeps insertion order,
// which makes the order of the statements below, helper calls included, the order of the keys.
std::expected<json::OrderedJson, PlainError> to_json(const PlayerStatus& status) {
    if (status.current_track && !base::is_valid_utf8(*status.current_track))
        return std::unexpected(json_error(kInvalidPath));
    json::OrderedJson o = json::OrderedJson::object();
    o["state"] = state_text(status.state);
    engine::write_times(o, status);
    o["current_track"] = optional_json(status.current_track);
    o["current_cue_start_ms"] = optional_json(status.current_cue_start_ms);
    o["current_cue_end_ms"] = optional_json(status.current_cue_end_ms);
    o["current_title"] = optional_json(status.current_title);
    o["current_artist"] = optional_json(status.current_artist);
    o["current_album"] = optional_json(status.current_album);
    o["current_artwork_path"] = optional_json(status.current_artwork_path);
    o["level_left"] = status.level_left;
    o["level_right"] = status.level_right;
    engine::write_format(o, status, engine::OutputBitDepth::written);
    engine::write_modes(o, status, repeat_text(status.repeat_mode));
    o["error"] = optional_json(status.error);
    return o;
}

// The shared last step of the commands: it changes to_json's error type into the command's.
Result respond_player_status(const PlayerStatus& status) {
    auto written = to_json(status);
    KESTU_TRY(written);
    return std::move(*written);
}

// ---- now-playing details -----------------------------------------------------------------------

std::expected<std::optional<TrackLookup>, std::string> lookup_now_playing_details(
    AppState& state, std::string_view path, std::optional<std::uint64_t> cue_start_ms) {
    // The lock is taken here, so the callers in these commands enter without holding it. The
    // result has three forms: an error text, an empty optional for a track the library does not
    // know, and the details.
    auto db = state.db.lock();
    auto found = library::find_track_details(*db, path, cue_start_ms);
    if (!found)
        return std::unexpected(found.error().text());
    if (!*found)
        return std::optional<TrackLookup>{};
    library::TrackDetails& row = **found;
    TrackLookup lookup;
    lookup.details.title = std::move(row.title);
    lookup.details.artist = std::move(row.artist);
    lookup.details.album = std::move(row.album);
    // Copied, not moved: the same text may be moved into the album pair below, so moving it here
    // would leave the pair with an emptied path.
    lookup.details.artwork_path = row.artwork_path;
    lookup.album_id = row.album_id;
    // The album pair exists only when the row has an album title, so an album_id can be present
    // while the pair is absent.
    if (row.album_title)
        lookup.album.emplace(std::move(*row.album_title), std::move(row.artwork_path));
    return std::optional<TrackLookup>(std::move(lookup));
}

// Overwrites the engine's and the answer's details as one set, so texts of two tracks are not
// mixed. Without a path, or when the look-up fails or finds nothing, both stay as they were.
void refresh_now_playing_details(AppState& state, PlayerStatus& answer,
                                 const std::optional<std::string>& path,
                                 std::optional<std::uint64_t> cue_start_ms) {
    if (!path)
        return;
    auto found = lookup_now_playing_details(state, *path, cue_start_ms);
    if (!found || !*found)
        return;
    push_details(state, (*found)->details);
    replace_details(answer, (*found)->details);
}

// An artwork path already in the answer ends this at once, which spares the frequent status calls
// a query. A track with no artwork in the library is therefore looked up again on each call.
void fill_in_now_playing_details(AppState& state, PlayerStatus& answer,
                                 const std::optional<std::string>& path,
                                 std::optional<std::uint64_t> cue_start_ms) {
    if (answer.current_artwork_path || !path)
        return;
    auto found = lookup_now_playing_details(state, *path, cue_start_ms);
    if (!found || !*found)
        return;
    const NowPlayingDetails& details = (*found)->details;
    // Artwork and texts are filled in separately: a status that has a title but no artwork gets
    // the artwork alone and keeps its title, artist and album.
    if (details.artwork_path) {
        state.engine.set_artwork(details.artwork_path);
        answer.current_artwork_path = details.artwork_path;
    }
    // Also for a track whose album has no artwork: without its title the panel would show the
    // file's name and no artist or album.
    if (!answer.current_title) {
        // The title stands for all three texts: when it is absent, artist and album are replaced
        // along with it, so they come from the same row.
        state.engine.set_track_metadata(details.title, details.artist, details.album);
        answer.current_title = details.title;
        answer.current_artist = details.artist;
        answer.current_album = details.album;
    }
}

std::string volume_text(double volume) {
    // Fixed notation with the shortest digits that read back as the same value.
    std::array<char, 512> buffer{};
    // 0.5 gives "0.5", 1.0 gives "1" and 1e-7 gives "0.0000001". Fixed notation can be long: the
    // largest double has 309 digits and 5e-324 takes 326 characters, both within the 512 of the
    // buffer.
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), volume,
                                       std::chars_format::fixed);
    if (written.ec != std::errc())
        return fmt::format("{}", volume);
    // to_chars writes no terminating NUL, so the returned end pointer sets the length.
    return std::string(buffer.data(), written.ptr);
}

// Coroutines are registered with `task` and plain functions with `at_once`; the two take different
// signatures. The queue, equalizer and audio commands are registered from here as well, so one
// call covers them all.
void register_player_commands(Registry& registry) {
    registry.task("player_get_status", player_get_status);
    registry.task("player_play", player_play);
    // Pausing and stopping do not move to another track, so the details the engine already holds
    // are kept.
    registry.task("player_pause", transport<&engine::EngineHandle::async_pause, Details::kept>);
    registry.task("player_stop", transport<&engine::EngineHandle::async_stop, Details::kept>);
    registry.task("player_next",
                  transport<&engine::EngineHandle::async_next, Details::replaced>);
    registry.task("player_previous",
                  transport<&engine::EngineHandle::async_previous, Details::replaced>);
    // Play from Stopped restarts the queue entry by its path alone: its texts come back from
    // the library, as the status poll fills them in.
    registry.task("player_toggle", transport<&engine::EngineHandle::async_toggle_play_pause,
                                             Details::filled_in>);
    registry.task("player_seek", player_seek);
    registry.at_once("player_set_volume", player_set_volume);
    registry.task("player_play_file", player_play_file);
    registry.at_once("player_set_repeat_mode", player_set_repeat_mode);
    registry.at_once("player_set_shuffle", player_set_shuffle);

    register_queue_commands(registry);
    register_equalizer_commands(registry);
    register_audio_commands(registry, output::AudioSystem::system());
}

}  // namespace kestu::app::commands
