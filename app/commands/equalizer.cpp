// The equaliser and crossfeed commands. They only pass the values on: the engine ignores a band
// it does not have and clamps gains, cutoffs and feeds.
#include "app/commands/equalizer.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "app/state.hpp"
#include "base/expected.hpp"

namespace kestu::app::commands {

namespace {

// A setting handed to the engine answers null, or the failure to hand it on.
Result setting_answer(engine::CommandResult sent) {
    if (!sent)
        return command_failed(std::move(sent.error()));
    return nullptr;
}

Result dsp_set_eq_band_gain(AppState& state, const Args& args) {
    auto read = args.required_all<std::uint64_t, double>("bandIndex", "gainDb");
    KESTU_TRY(read);
    const auto [band, gain] = *read;
    return setting_answer(state.engine.set_eq_band_gain(band, gain));
}

// The engine's switches are bypass flags: on is "not bypassed".
Result dsp_set_eq_enabled(AppState& state, const Args& args) {
    auto enabled = args.required<bool>("enabled");
    KESTU_TRY(enabled);
    return setting_answer(state.engine.set_eq_enabled(!*enabled));
}

Result dsp_set_crossfeed_enabled(AppState& state, const Args& args) {
    auto enabled = args.required<bool>("enabled");
    KESTU_TRY(enabled);
    return setting_answer(state.engine.set_crossfeed_enabled(!*enabled));
}

Result dsp_set_crossfeed_preset(AppState& state, const Args& args) {
    auto preset = args.required<std::string>("preset");
    KESTU_TRY(preset);
    return setting_answer(state.engine.set_crossfeed_preset(std::move(*preset)));
}

Result dsp_set_crossfeed_custom(AppState& state, const Args& args) {
    auto read = args.required_all<double, double>("cutoffHz", "feedDb");
    KESTU_TRY(read);
    const auto [cutoff, feed] = *read;
    return setting_answer(state.engine.set_crossfeed_custom(cutoff, feed));
}

}  // namespace

void register_equalizer_commands(Registry& registry) {
    registry.at_once("dsp_set_eq_band_gain", dsp_set_eq_band_gain);
    registry.at_once("dsp_set_eq_enabled", dsp_set_eq_enabled);
    registry.at_once("dsp_set_crossfeed_enabled", dsp_set_crossfeed_enabled);
    registry.at_once("dsp_set_crossfeed_preset", dsp_set_crossfeed_preset);
    registry.at_once("dsp_set_crossfeed_custom", dsp_set_crossfeed_custom);
}

}  // namespace kestu::app::commands
