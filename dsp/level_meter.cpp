/*
 * Tracks how loud the first two channels are: measure passes each side's RMS through follow and
 * keeps the unclamped result, from which the next measure or decay starts.
 */
#include "dsp/level_meter.hpp"

#include <algorithm>
#include <cmath>

namespace kestu::dsp {
namespace {

double follow(double previous, double rms) {
    // From 0.8, an RMS of 0.4 gives 0.68 + 0.06 = 0.74. A NaN RMS fails the comparison, takes the
    // second branch and is caught by the finite check below.
    const double next = rms > previous ? rms : LevelMeter::kFall * previous + 0.15 * rms;
    return std::isfinite(next) ? next : 0.0;
}

}  // namespace

std::optional<Levels> LevelMeter::measure(std::span<const double> samples, std::size_t channels) {
    if (channels < 2) {
        return std::nullopt;
    }
    const std::size_t frames = samples.size() / channels;
    if (frames == 0) {
        return std::nullopt;
    }
    double sum_left = 0.0;
    double sum_right = 0.0;
    const double* frame = samples.data();
    for (std::size_t i = 0; i < frames; ++i, frame += channels) {
        sum_left += frame[0] * frame[0];
        sum_right += frame[1] * frame[1];
    }
    const double count = static_cast<double>(frames);
    values_.left = follow(values_.left, std::sqrt(sum_left / count));
    values_.right = follow(values_.right, std::sqrt(sum_right / count));
    return Levels{std::clamp(values_.left, 0.0, 1.0), std::clamp(values_.right, 0.0, 1.0)};
}

Levels LevelMeter::decay() {
    values_.left *= kFall;
    values_.right *= kFall;
    return values_;
}

}  // namespace kestu::dsp
