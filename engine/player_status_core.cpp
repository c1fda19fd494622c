/*
 * Builds a player status answer's common core from an engine snapshot and writes it into a JSON
 * object in three groups. The writers set keys on the caller's object, so the order of the calls
 * sets where each group stands among the caller's own members. None of them writes the state.
 */
#include "engine/player_status_core.hpp"

namespace kestu::engine {

PlayerStatusCore PlayerStatusCore::of(const EngineStatus& status) {
    // Each base is copied from the matching base part of the snapshot, which brings the format and
    // output fields across; the lines below fill in the rest.
    PlayerStatusCore out{status, status};
    out.state = status.state;
    out.position_ms = status.position.as_millis();
    if (status.duration)
        out.duration_ms = status.duration->as_millis();
    out.volume = status.volume;
    out.repeat_mode = status.repeat_mode;
    out.shuffle = status.shuffle;
    return out;
}

void write_times(json::OrderedJson& out, const PlayerStatusCore& status) {
    out["position_ms"] = status.position_ms;
    out["duration_ms"] = json::optional_json(status.duration_ms);
    out["volume"] = status.volume;
}

void write_format(json::OrderedJson& out, const PlayerStatusCore& status, OutputBitDepth depth) {
    out["codec"] = json::optional_json(status.codec);
    out["sample_rate"] = json::optional_json(status.sample_rate);
    out["bit_depth"] = json::optional_json(status.bit_depth);
    out["channels"] = json::optional_json(status.channels);
    out["output_sample_rate"] = json::optional_json(status.output_sample_rate);
    // With left_out the key itself is missing, even when the status holds a depth.
    if (depth == OutputBitDepth::written) {
        out["output_bit_depth"] = json::optional_json(status.output_bit_depth);
    }
    out["backend_name"] = json::optional_json(status.backend_name);
    out["is_resampling"] = status.is_resampling;
    out["is_exclusive"] = status.is_exclusive;
}

void write_modes(json::OrderedJson& out, const PlayerStatusCore& status,
                 std::string_view repeat_text) {
    out["repeat_mode"] = repeat_text;
    out["shuffle"] = status.shuffle;
}

}  // namespace kestu::engine
