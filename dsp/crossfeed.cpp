/*
 * Turns a preset name or a custom cutoff and feed into one-pole low-pass coefficients, then mixes
 * each side's filtered signal into the other. Both setters go through apply, which stores the
 * setting and calls retune, so the coefficients follow a change of setting as well as of rate.
 * process works from those coefficients and carries one memory value per side from buffer to
 * buffer.
 */
#include "dsp/crossfeed.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace kestu::dsp {
namespace {

constexpr double kTwoPi = 6.283185307179586;

}  // namespace

CrossfeedPreset crossfeed_preset_from_name(std::string_view name) {
    const std::string lower = base::to_lower_ascii(name);
    if (lower == "medium") {
        return CrossfeedPreset::Medium;
    }
    if (lower == "strong") {
        return CrossfeedPreset::Strong;
    }
    return CrossfeedPreset::Default;
}

Crossfeed::Crossfeed() {
    retune(kDefaultSampleRate);
}

void Crossfeed::set_preset(std::string_view name) {
    const CrossfeedPreset preset = crossfeed_preset_from_name(name);
    apply(kCrossfeedPresets[static_cast<std::size_t>(preset)], preset);
}

void Crossfeed::set_custom(double cutoff_hz, double feed_db) {
    // std::clamp does not stop a NaN, because comparisons with it are false, so NaN is tested for
    // first.
    const double cutoff =
        std::isnan(cutoff_hz) ? cutoff_hz_ : std::clamp(cutoff_hz, kMinCutoffHz, kMaxCutoffHz);
    const double feed =
        std::isnan(feed_db) ? feed_db_ : std::clamp(feed_db, kMinFeedDb, kMaxFeedDb);
    apply({cutoff, feed}, CrossfeedPreset::Custom);
}

void Crossfeed::apply(const CrossfeedSetting& setting, CrossfeedPreset preset) {
    preset_ = preset;
    cutoff_hz_ = setting.cutoff_hz;
    feed_db_ = setting.feed_db;
    retune(sample_rate_);
}

void Crossfeed::retune(double sample_rate) {
    sample_rate_ = sample_rate;
    double fraction = cutoff_hz_ / sample_rate;
    // Also catches a rate that is zero or not a number.
    if (!(fraction < kMaxCutoffFraction)) {
        fraction = kMaxCutoffFraction;
    }
    // At the largest fraction, 0.125, the tangent is 1, so x is 0.5, a is 1/3 and a1 is -1/3.
    // Since b0 + b1 equals 1 + a1, a constant signal passes at unit gain.
    const double x = std::tan(kTwoPi * fraction) * 0.5;
    const double a = x / (1.0 + x);
    b0_ = a;
    b1_ = a;
    a1_ = 2.0 * a - 1.0;
    gain_ = std::pow(10.0, feed_db_ / -20.0);
}

void Crossfeed::process(std::span<double> samples, std::size_t channels) {
    if (bypass_ || channels < 2) {
        return;
    }
    const std::size_t frames = samples.size() / channels;
    const double direct = 1.0 - 0.3 * gain_;
    double s_left = memory_[0];
    double s_right = memory_[1];
    double* frame = samples.data();
    for (std::size_t i = 0; i < frames; ++i, frame += channels) {
        // Both inputs are read before either output is written: the filter runs in place and each
        // output needs both sides.
        const double left = frame[0];
        const double right = frame[1];
        const double lp_left = b0_ * left + s_left;
        s_left = b1_ * left - a1_ * lp_left;
        const double lp_right = b0_ * right + s_right;
        s_right = b1_ * right - a1_ * lp_right;
        frame[0] = direct * left + gain_ * lp_right;
        frame[1] = direct * right + gain_ * lp_left;
    }
    memory_[0] = std::isfinite(s_left) ? s_left : 0.0;
    memory_[1] = std::isfinite(s_right) ? s_right : 0.0;
}

}  // namespace kestu::dsp
