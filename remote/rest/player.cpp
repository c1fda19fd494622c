// The player routes: status, transport, seek, volume, and the DSP state and bypass.
#include <cmath>
#include <optional>
#include <utility>

#include "base/enum_names.hpp"
#include "base/version.hpp"
#include "remote/engine_bridge.hpp"
#include "remote/player_ops.hpp"
#include "remote/rest/api.hpp"
#include "remote/rest/routes.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace asio = boost::asio;

namespace {

using Operation = asio::awaitable<EngineBridge::Result> (EngineBridge::*)() const;

RemoteEvent state_changed(const RemotePlayerStatus& status) {
    return event::PlaybackStateChanged{status.state};
}
RemoteEvent track_changed(const RemotePlayerStatus& status) {
    return event::TrackChanged{std::nullopt, status.track_path};
}
RemoteEvent stopped(const RemotePlayerStatus&) {
    return event::PlaybackStateChanged{engine::PlaybackState::Stopped};
}

// change_player()'s status as the answer, or its error as a 500.
template <class Operation, class Announce>
asio::awaitable<Response> change_player_answer(std::shared_ptr<RemoteState> state,
                                               Operation operation, Announce announce) {
    auto changed = co_await change_player(state, operation, announce);
    if (!changed)
        co_return api_error(http::status::internal_server_error, changed.error());
    co_return player_status_answer(*changed);
}

// One bridge operation, the status it published, the route's event, the status as the answer.
template <Operation Op, RemoteEvent (*Announce)(const RemotePlayerStatus&)>
asio::awaitable<Response> transport(std::shared_ptr<RemoteState> state, Request&) {
    const EngineBridge bridge(state->engine);
    auto operation = [&bridge] { return (bridge.*Op)(); };
    auto announce = [](const RemotePlayerStatus& status) { return Announce(status); };
    co_return co_await change_player_answer(state, operation, announce);
}

asio::awaitable<Response> get_player(std::shared_ptr<RemoteState> state, Request&) {
    RemotePlayerStatus status = co_await get_player_status(std::move(state));
    co_return player_status_answer(status);
}

// Stop announces "Stopped" whatever the status then says, and before it is read.
asio::awaitable<Response> post_player_stop(std::shared_ptr<RemoteState> state, Request&) {
    if (auto done = co_await EngineBridge(state->engine).stop(); !done)
        co_return api_error(http::status::internal_server_error, done.error());
    state->broadcast_event(stopped({}));
    const RemotePlayerStatus status = co_await get_player_status(state);
    co_return player_status_answer(status);
}

asio::awaitable<Response> post_player_seek(std::shared_ptr<RemoteState> state, Request& request) {
    auto position_ms = required_body_member<std::uint64_t>(request, "SeekRequest", "position_ms");
    if (!position_ms)
        co_return std::move(position_ms.error());

    const EngineBridge bridge(state->engine);
    const core::Duration position = core::Duration::from_millis(*position_ms);
    auto operation = [&bridge, position] { return bridge.seek(position); };
    // The position of the status published after the seek: the target once a track is open
    // (the engine shows it at once), the unchanged position when none is.
    auto announce = [](const RemotePlayerStatus& status) -> RemoteEvent {
        return event::PositionUpdate{status.position_ms, status.duration_ms};
    };
    co_return co_await change_player_answer(state, operation, announce);
}

// ---- volume ----

constexpr double kSilenceDb = -100.0;

double level_of_db(double volume_db) {
    return volume_db > kSilenceDb ? std::pow(10.0, volume_db / 20.0) : 0.0;
}

Response volume_answer(double volume) {
    json::OrderedJson data = json::OrderedJson::object();
    data["volume"] = volume;
    data["volume_db"] = volume > 0.0 ? json::OrderedJson(20.0 * std::log10(volume))
                                     : json::OrderedJson(nullptr);
    return api_ok(data);
}

// The engine's volume, or the full level when it cannot be asked.
asio::awaitable<double> engine_volume(const RemoteState& state) {
    auto status = co_await EngineBridge(state.engine).get_status();
    co_return status ? status->volume : 1.0;
}

asio::awaitable<Response> get_player_volume(std::shared_ptr<RemoteState> state, Request&) {
    const double volume = co_await engine_volume(*state);
    co_return volume_answer(volume);
}

asio::awaitable<Response> post_player_volume(std::shared_ptr<RemoteState> state,
                                             Request& request) {
    auto record = BodyRecord::read(request, "SetVolumeRequest", {"volume", "volume_db"});
    if (!record)
        co_return std::move(record.error());
    auto volume = record->optional<double>(0);
    if (!volume)
        co_return std::move(volume.error());
    auto volume_db = record->optional<double>(1);
    if (!volume_db)
        co_return std::move(volume_db.error());

    double requested = 0.0;
    if (*volume)
        requested = **volume;
    else if (*volume_db)
        requested = level_of_db(**volume_db);
    else
        co_return api_error(http::status::bad_request,
                            "Either volume or volume_db must be provided");
    co_return volume_answer(set_and_announce_volume(*state, requested));
}

// ---- DSP ----

// The preset as the remote API names it: the default one is "Light", as the desktop calls it.
constexpr base::EnumName<dsp::CrossfeedPreset> kCrossfeedPresetTexts[] = {
    {dsp::CrossfeedPreset::Medium, "Medium"},
    {dsp::CrossfeedPreset::Strong, "Strong"},
    {dsp::CrossfeedPreset::Custom, "Custom"},
};

std::string crossfeed_preset_text(dsp::CrossfeedPreset preset) {
    return std::string(base::enum_name(kCrossfeedPresetTexts, preset, "Light"));
}

struct DspState {
    bool global_bypass = false;
    bool eq_enabled = false;
    bool crossfeed_enabled = false;
    std::string crossfeed_preset;
    double volume = 1.0;
};

json::OrderedJson to_json(const DspState& dsp) {
    json::OrderedJson out = json::OrderedJson::object();
    out["global_bypass"] = dsp.global_bypass;
    out["eq_enabled"] = dsp.eq_enabled;
    out["crossfeed_enabled"] = dsp.crossfeed_enabled;
    out["crossfeed_preset"] = dsp.crossfeed_preset;
    out["volume"] = dsp.volume;
    return out;
}

// The engine's own switches and preset, and the bypass as it was last asked for: both stages
// off is a choice the desktop may have made, not a bypass.
DspState dsp_state_of(const std::expected<CompactEngineStatus, std::string>& status, bool bypass) {
    DspState dsp;
    dsp.global_bypass = bypass;
    dsp.crossfeed_preset = crossfeed_preset_text(dsp::CrossfeedPreset::Default);
    if (!status) {
        // Nothing known but the defaults the engine starts with.
        dsp.eq_enabled = true;
        return dsp;
    }
    dsp.crossfeed_preset = crossfeed_preset_text(status->crossfeed_preset);
    dsp.eq_enabled = status->eq_enabled;
    dsp.crossfeed_enabled = status->crossfeed_enabled;
    dsp.volume = status->volume;
    return dsp;
}

asio::awaitable<Response> get_dsp(std::shared_ptr<RemoteState> state, Request&) {
    auto status = co_await EngineBridge(state->engine).get_status();
    co_return api_ok(to_json(dsp_state_of(status, state->bypass_on())));
}

asio::awaitable<Response> post_dsp_bypass(std::shared_ptr<RemoteState> state, Request& request) {
    auto bypass = required_body_member<bool>(request, "ToggleBypassRequest", "bypass");
    if (!bypass)
        co_return std::move(bypass.error());

    // A bypass switches every stage off and remembers which were on; ending it switches exactly
    // those on again. An end with nothing remembered (no bypass of this server run) switches the
    // equaliser on.
    const EngineBridge bridge(state->engine);
    if (*bypass) {
        std::optional<RemoteState::DspStages> stages;
        if (auto before = co_await bridge.get_status())
            stages = RemoteState::DspStages{before->eq_enabled, before->crossfeed_enabled};
        state->begin_bypass(stages);
        (void)state->engine.set_eq_enabled(true);
        (void)state->engine.set_crossfeed_enabled(true);
    } else if (auto before = state->end_bypass()) {
        if (before->eq)
            (void)state->engine.set_eq_enabled(false);
        if (before->crossfeed)
            (void)state->engine.set_crossfeed_enabled(false);
    } else {
        (void)state->engine.set_eq_enabled(false);
    }
    state->broadcast_event(event::DspChanged{});
    // Asked after the switches, so the answer shows them applied.
    auto status = co_await bridge.get_status();
    co_return api_ok(to_json(dsp_state_of(status, *bypass)));
}

// ---- system ----

asio::awaitable<Response> get_system_info(std::shared_ptr<RemoteState>, Request&) {
    // The same for the whole run, and asked for often (clients poll it to find the server).
    static const Response answer = [] {
        json::OrderedJson data = json::OrderedJson::object();
        data["name"] = "Kestu";
        data["version"] = std::string(base::version());
        data["platform"] = "linux";
        return api_ok(data);
    }();
    co_return answer;
}

}  // namespace

Response player_status_answer(const RemotePlayerStatus& status) {
    return api_ok(to_json(status));
}

void add_player_routes(Router& router) {
    using http::verb;
    router.add(verb::get, "/api/player", get_player);
    router.add(verb::post, "/api/player/play", transport<&EngineBridge::play, state_changed>);
    router.add(verb::post, "/api/player/pause", transport<&EngineBridge::pause, state_changed>);
    router.add(verb::post, "/api/player/stop", post_player_stop);
    router.add(verb::post, "/api/player/next", transport<&EngineBridge::next, track_changed>);
    router.add(verb::post, "/api/player/previous",
               transport<&EngineBridge::previous, track_changed>);
    router.add(verb::post, "/api/player/toggle", transport<&EngineBridge::toggle, state_changed>);
    router.add(verb::post, "/api/player/seek", post_player_seek, true);
    router.add(verb::get, "/api/player/volume", get_player_volume);
    router.add(verb::post, "/api/player/volume", post_player_volume, true);
    router.add(verb::get, "/api/dsp", get_dsp);
    router.add(verb::post, "/api/dsp/bypass", post_dsp_bypass, true);
    router.add(verb::get, "/api/system/info", get_system_info);
}

}  // namespace kestu::remote
