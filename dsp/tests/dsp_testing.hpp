#pragma once

// What the filter tests share: noise that a seed reproduces, a buffer run through a filter, and
// the check that a filter whose memory was cleared plays the next track as a fresh one would.

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace kestu::dsp::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `samples` values in [-0.9, 0.9], the same for the same seed.
inline std::vector<double> noise(std::size_t samples, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-0.9, 0.9);
    std::vector<double> out(samples);
    for (double& s : out) {
        s = uniform(random);
    }
    return out;
}

// The stereo `samples` as `filter` gives them back.
template <class Filter>
std::vector<double> processed(Filter& filter, std::vector<double> samples) {
    filter.process(samples, 2);
    return samples;
}

// Runs `previous_samples` of stereo noise through `filter`, clears its memory, and expects the
// stereo `clean` to come out as `expected` (what a fresh filter made of it).
template <class Filter>
void expect_cleared_memory_starts_afresh(Filter filter, std::size_t previous_samples,
                                         unsigned previous_seed, const std::vector<double>& clean,
                                         const std::vector<double>& expected) {
    std::vector<double> previous_track = noise(previous_samples, previous_seed);
    filter.process(previous_track, 2);
    filter.clear_memory();
    EXPECT_EQ(processed(filter, clean), expected);
}

}  // namespace kestu::dsp::testing
