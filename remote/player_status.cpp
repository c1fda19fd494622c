/*
 * Builds the player status sent to remote clients and writes it as JSON. The engine's snapshot
 * gives the playback part, and one library row gives the track's id, titles and artwork. That row
 * is kept in the shared state and looked up again, under the database lock, only when the playing
 * track changes.
 */
#include "remote/player_status.hpp"

#include "base/enum_names.hpp"
#include "remote/engine_status.hpp"
#include "library/metadata/track_details.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

constexpr base::EnumName<engine::RepeatMode> kRepeatModeTexts[] = {
    {engine::RepeatMode::All, "All"},
    {engine::RepeatMode::One, "One"},
};

// A mode without a table entry falls back to "Off".
std::string_view repeat_mode_text(engine::RepeatMode mode) {
    return base::enum_name(kRepeatModeTexts, mode, "Off");
}

json::OrderedJson to_json(const RemotePlayerStatus& s) {
    json::OrderedJson out = json::OrderedJson::object();
    out["state"] = engine::playback_state_name(s.state);
    out["track_id"] = json::optional_json(s.track_id);
    out["track_path"] = json::optional_json(s.track_path);
    engine::write_times(out, s);
    engine::write_format(out, s, engine::OutputBitDepth::left_out);
    out["volume_in_exclusive"] = s.volume_in_exclusive;
    out["eq_enabled"] = s.eq_enabled;
    out["crossfeed_enabled"] = s.crossfeed_enabled;
    out["title"] = json::optional_json(s.title);
    out["artist"] = json::optional_json(s.artist);
    out["album"] = json::optional_json(s.album);
    out["artwork_path"] = json::optional_json(s.artwork_path);
    engine::write_modes(out, s, repeat_mode_text(s.repeat_mode));
    out["error"] = json::optional_json(s.error);
    return out;
}

boost::asio::awaitable<RemotePlayerStatus> get_player_status(std::shared_ptr<RemoteState> state) {
    CompactEngineStatus status = status_for_remote(state->engine.status());
    TrackCache cache = state->track_cache();
    // Tracks of one cue sheet can share a file, so the path alone is not enough: the same path
    // starting at 0 and then at 215000 ms counts as two tracks.
    if (!same_path(cache.path, status.path) || cache.cue_start_ms != status.cue_start_ms) {
        // Starts without a row and is stored even when the lookup fails or finds nothing, so such
        // a track is not queried again on each status call.
        TrackCache found;
        found.path = status.path;
        found.cue_start_ms = status.cue_start_ms;
        if (status.path) {
            auto db = co_await state->db.lock();
            auto details = library::find_track_details(*db, *status.path, status.cue_start_ms);
            // The outer check is for a query that succeeded, the inner one for a row that exists.
            if (details && *details) {
                found.track_id = (*details)->track_id;
                found.title = std::move((*details)->title);
                found.artist = std::move((*details)->artist);
                found.album = std::move((*details)->album);
                found.artwork_path = std::move((*details)->artwork_path);
            }
        }
        state->set_track_cache(found);
        cache = std::move(found);
    }
    // Copies only the core part, leaving the path and error text in `status` to be moved out
    // below.
    RemotePlayerStatus out{engine::PlayerStatusCore(status)};
    out.track_id = cache.track_id;
    out.track_path = std::move(status.path);
    out.volume_in_exclusive = state->volume_in_exclusive();
    out.eq_enabled = status.eq_enabled;
    out.crossfeed_enabled = status.crossfeed_enabled;
    out.title = std::move(cache.title);
    out.artist = std::move(cache.artist);
    out.album = std::move(cache.album);
    out.artwork_path = std::move(cache.artwork_path);
    out.error = std::move(status.playback_error);
    co_return out;
}

}  // namespace kestu::remote
