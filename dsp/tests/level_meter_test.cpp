/*
 * Checks the level meter with signals whose RMS can be worked out by hand. signal() interleaves
 * two generated channels, steady() narrows that to constant stereo, and the tests pass the result
 * to measure(). A rise is taken at once, so a new meter shows its first buffer's RMS directly;
 * later results also depend on the memory, so the order of measure() and decay() calls within a
 * test matters. What measure() returns is clamped to 1, while values() and decay() give the memory
 * as it stands.
 */
#include "dsp/level_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace kestu::dsp {
namespace {

// `frames` frames of `channels` channels: left and right from the functions, others 0.9.
template <typename Left, typename Right>
std::vector<double> signal(std::size_t frames, std::size_t channels, Left left, Right right) {
    // The 0.9 in channels after the second is louder than the 0.1 and 0.2 of the six-channel case,
    // so a meter that mixed them in would miss its expected levels. `channels` must be at least 2,
    // because two samples are written per frame.
    std::vector<double> out(frames * channels, 0.9);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i * channels] = left(i);
        out[i * channels + 1] = right(i);
    }
    return out;
}

// `frames` stereo frames holding `left` and `right` throughout.
std::vector<double> steady(std::size_t frames, double left, double right) {
    return signal(
        frames, 2, [left](std::size_t) { return left; }, [right](std::size_t) { return right; });
}

TEST(LevelMeterTest, MeasuresTheRmsOfTheFirstTwoChannels) {
    // 64 samples make one period, so 1024 frames hold 16 whole periods and the mean square is
    // amplitude^2 / 2.
    const auto sine = [](double amplitude) {
        return [amplitude](std::size_t i) {
            return amplitude * std::sin(2 * std::numbers::pi * double(i) / 64.0);
        };
    };
    const auto constant = [](double v) { return [v](std::size_t) { return v; }; };
    const auto square = [](std::size_t i) { return i % 2 ? 1.0 : -1.0; };
    struct Case {
        const char* name;
        std::vector<double> samples;
        std::size_t channels;
        Levels expected;
    };
    const Case cases[] = {
        {"silence", signal(1024, 2, constant(0), constant(0)), 2, {0, 0}},
        {"full-scale square", signal(1024, 2, square, square), 2, {1, 1}},
        {"sine and half sine",
         signal(1024, 2, sine(1), sine(0.5)),
         2,
         {std::sqrt(0.5), 0.5 * std::sqrt(0.5)}},
        {"constants", signal(1000, 2, constant(-0.5), constant(0.25)), 2, {0.5, 0.25}},
        {"six channels", signal(1000, 6, constant(0.1), constant(0.2)), 6, {0.1, 0.2}},
        {"partial frame ignored",
         [] {
             auto s = steady(10, 0.3, 0.3);
             // The 21st sample has no partner. Counted as a frame, it would lift the left RMS to
             // sqrt((10 x 0.09 + 1) / 11), about 0.416.
             s.push_back(1.0);
             return s;
         }(),
         2,
         {0.3, 0.3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LevelMeter meter;
        const auto levels = meter.measure(c.samples, c.channels);
        ASSERT_TRUE(levels.has_value());
        EXPECT_NEAR(levels->left, c.expected.left, 1e-12);
        EXPECT_NEAR(levels->right, c.expected.right, 1e-12);
    }
}

TEST(LevelMeterTest, RisesAtOnceAndFallsSmoothly) {
    const auto level = [](double v) { return steady(256, v, v); };
    LevelMeter meter;
    meter.measure(level(1.0), 2);
    EXPECT_NEAR(meter.measure(level(0.5), 2)->left, 0.925, 1e-12);  // 0.85 x 1.0 + 0.15 x 0.5

    LevelMeter rising;
    rising.measure(level(0.5), 2);
    // Smoothed like a fall, this rise would give only 0.85 x 0.5 + 0.15 x 0.8 = 0.545.
    EXPECT_NEAR(rising.measure(level(0.8), 2)->right, 0.8, 1e-12);
}

TEST(LevelMeterTest, PublishedValuesAreClampedButTheMemoryIsNot) {
    LevelMeter meter;
    const auto levels = meter.measure(steady(64, 2.0, 0.5), 2);
    EXPECT_EQ(*levels, (Levels{1.0, 0.5}));
    EXPECT_EQ(meter.values(), (Levels{2.0, 0.5}));
    // The fall starts from the unclamped value.
    EXPECT_NEAR(meter.measure(steady(64, 0.0, 0.0), 2)->left, 1.0, 1e-12);
    // 0.85 x 2.0 = 1.7. Had the clamped 1.0 been stored, the left would now be 0.85.
    EXPECT_NEAR(meter.values().left, 1.7, 1e-12);
}

TEST(LevelMeterTest, BuffersWithoutStereoFramesLeaveTheMeterAlone) {
    LevelMeter meter;
    meter.measure(steady(64, 0.4, 0.6), 2);
    const std::vector<double> mono(256, 1.0);
    EXPECT_FALSE(meter.measure(mono, 1).has_value());
    EXPECT_FALSE(meter.measure(std::vector<double>{1.0}, 2).has_value());
    EXPECT_FALSE(meter.measure({}, 2).has_value());
    EXPECT_FALSE(meter.measure(mono, 0).has_value());
    EXPECT_NEAR(meter.values().left, 0.4, 1e-12);
    EXPECT_NEAR(meter.values().right, 0.6, 1e-12);
}

TEST(LevelMeterTest, PausedDecayAndNonFiniteInput) {
    LevelMeter meter;
    meter.measure(steady(64, 0.8, 3.0), 2);
    const Levels decayed = meter.decay();  // not clamped
    EXPECT_NEAR(decayed.left, 0.8 * 0.85, 1e-12);
    EXPECT_NEAR(decayed.right, 3.0 * 0.85, 1e-12);
    // 99 more calls make 100 in all, which leaves the left at about 7e-8.
    for (int i = 1; i < 100; ++i) {
        meter.decay();
    }
    EXPECT_NEAR(meter.values().left, 0.8 * std::pow(0.85, 100), 1e-15);

    // A non-finite buffer reads as silence, so the meter keeps working afterwards.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Exact zeros, not one more step of the fall: 0.85 x 7e-8 would still be about 6e-8.
    EXPECT_EQ(*meter.measure(steady(64, nan, inf), 2), (Levels{0.0, 0.0}));
    EXPECT_NEAR(meter.measure(steady(64, 0.5, 0.5), 2)->left, 0.5, 1e-12);
}

TEST(LevelMeterTest, RunsOnEveryFourthBuffer) {
    // The decode loop counts a track's first buffer as 1, so its first measured buffer is the
    // fourth.
    for (const std::uint64_t n : {1u, 2u, 3u, 5u, 6u, 7u, 9u}) {
        EXPECT_FALSE(LevelMeter::due(n)) << n;
    }
    for (const std::uint64_t n : {4u, 8u, 12u, 400u}) {
        EXPECT_TRUE(LevelMeter::due(n)) << n;
    }
}

}  // namespace
}  // namespace kestu::dsp
