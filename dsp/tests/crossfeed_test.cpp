/*
 * Checks the crossfeed's settings and its filtering. The settings tests compare the stored preset,
 * cutoff, feed and coefficients with worked values, including clamped and NaN input. The filtering
 * tests run noise, constants or single frames through process and look at which samples change,
 * the settled levels, stability at low rates and the memory kept between buffers. Many comparisons
 * are exact, because the two sides or runs being compared perform the same arithmetic in the same
 * order.
 */
#include "dsp/crossfeed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp_testing.hpp"

namespace kestu::dsp {
namespace {

using namespace testing;

// A new crossfeed starts bypassed, and process would then leave the samples alone, so the
// filtering tests begin here.
Crossfeed enabled_crossfeed() {
    Crossfeed crossfeed;
    crossfeed.set_bypass(false);
    return crossfeed;
}

TEST(CrossfeedTest, StartsWithTheDefaultPresetAt44100) {
    const Crossfeed crossfeed;
    EXPECT_TRUE(crossfeed.bypass());
    EXPECT_EQ(crossfeed.preset(), CrossfeedPreset::Default);
    EXPECT_EQ(crossfeed.cutoff_hz(), 700.0);
    EXPECT_EQ(crossfeed.feed_db(), 4.5);
    EXPECT_EQ(crossfeed.sample_rate(), 44100.0);
    // Worked out: tan(2 pi 700 / 44100) is about 0.100065, half of that is x = 0.0500326, and x /
    // (1 + x) gives 0.0476486. a1 is twice that minus 1, and the gain is 10^(-4.5 / 20).
    EXPECT_NEAR(crossfeed.b0(), 0.0476486, 1e-7);
    EXPECT_EQ(crossfeed.b1(), crossfeed.b0());
    EXPECT_NEAR(crossfeed.a1(), -0.9047029, 1e-7);
    EXPECT_NEAR(crossfeed.gain(), 0.5956621, 1e-7);
    EXPECT_NEAR(1.0 - 0.3 * crossfeed.gain(), 0.8213, 1e-4);
}

TEST(CrossfeedTest, PresetNamesSelectTheirSettings) {
    struct Case {
        std::string name;
        CrossfeedPreset preset;
        double cutoff;
        double feed;
    };
    // The whole name has to match apart from letter case, so a leading space falls back to
    // Default. So does "custom", as that preset is reached through set_custom only.
    for (const Case& c : {Case{"medium", CrossfeedPreset::Medium, 650, 6.0},
                          Case{"MEDIUM", CrossfeedPreset::Medium, 650, 6.0},
                          Case{"strong", CrossfeedPreset::Strong, 650, 9.5},
                          Case{"STRONG", CrossfeedPreset::Strong, 650, 9.5},
                          Case{"sTrOnG", CrossfeedPreset::Strong, 650, 9.5},
                          Case{"light", CrossfeedPreset::Default, 700, 4.5},
                          Case{"custom", CrossfeedPreset::Default, 700, 4.5},
                          Case{" strong", CrossfeedPreset::Default, 700, 4.5},
                          Case{"", CrossfeedPreset::Default, 700, 4.5}}) {
        SCOPED_TRACE(c.name);
        Crossfeed crossfeed;
        crossfeed.set_custom(1234, 12);  // something to replace
        crossfeed.set_preset(c.name);
        EXPECT_EQ(crossfeed.preset(), c.preset);
        EXPECT_EQ(crossfeed.cutoff_hz(), c.cutoff);
        EXPECT_EQ(crossfeed.feed_db(), c.feed);
        EXPECT_DOUBLE_EQ(crossfeed.gain(), std::pow(10.0, -c.feed / 20.0));
        EXPECT_TRUE(crossfeed.bypass());  // a preset never switches the stage
    }
    // The table indexed by preset number.
    EXPECT_EQ(kCrossfeedPresets[1].cutoff_hz, 650.0);
    EXPECT_EQ(kCrossfeedPresets[2].feed_db, 9.5);
}

TEST(CrossfeedTest, CustomValuesAreClamped) {
    struct Case {
        double cutoff, feed;
        double stored_cutoff, stored_feed;
    };
    // Each case starts from a new crossfeed, so a NaN keeps the Default preset's value: 700 Hz in
    // the fourth case and 4.5 dB in the fifth. The first two cases go past the limits on both
    // values.
    for (const Case& c :
         {Case{100, 20, 300, 15}, Case{5000, -3, 2000, 0}, Case{800, 7.25, 800, 7.25},
          Case{kNaN, 3, 700, 3}, Case{900, kNaN, 900, 4.5}}) {
        SCOPED_TRACE(::testing::Message() << c.cutoff << " Hz, " << c.feed << " dB");
        Crossfeed crossfeed;
        crossfeed.set_custom(c.cutoff, c.feed);
        EXPECT_EQ(crossfeed.preset(), CrossfeedPreset::Custom);
        EXPECT_EQ(crossfeed.cutoff_hz(), c.stored_cutoff);
        EXPECT_EQ(crossfeed.feed_db(), c.stored_feed);
        EXPECT_DOUBLE_EQ(crossfeed.gain(), std::pow(10.0, -c.stored_feed / 20.0));
        EXPECT_TRUE(std::isfinite(crossfeed.b0()) && std::isfinite(crossfeed.a1()));
    }
}

TEST(CrossfeedTest, OnlyTheFirstTwoChannelsOfWholeFramesAreCrossfed) {
    Crossfeed crossfeed = enabled_crossfeed();
    const std::vector<double> mono_in = noise(1000, 11);
    std::vector<double> mono = mono_in;
    crossfeed.process(mono, 1);
    EXPECT_EQ(mono, mono_in);

    // 500 whole frames of six channels and half a frame of three samples.
    const std::vector<double> six_in = noise(6 * 500 + 3, 11);
    std::vector<double> six = six_in;
    crossfeed.process(six, 6);
    for (std::size_t i = 0; i < six.size(); ++i) {
        // The second condition matters for samples 3000 and 3001: they sit where left and right
        // would be, but in the partial frame, so they must be unchanged.
        if (i % 6 < 2 && i < 6 * 500) {
            continue;
        }
        ASSERT_EQ(six[i], six_in[i]) << "sample " << i;
    }
    // Without this, a process that did nothing at all would pass the loop above.
    EXPECT_NE(six[0], six_in[0]);

    Crossfeed bypassed;
    EXPECT_EQ(processed(bypassed, six_in), six_in);
}

// Exact equality holds because both sides start from zero memory and go through the same
// operations on the same values.
TEST(CrossfeedTest, IdenticalSidesStayIdentical) {
    Crossfeed crossfeed = enabled_crossfeed();
    crossfeed.set_preset("strong");
    const std::vector<double> signal = noise(4000, 11);
    std::vector<double> stereo(signal.size() * 2);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        stereo[2 * i] = stereo[2 * i + 1] = signal[i];
    }
    crossfeed.process(stereo, 2);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        ASSERT_EQ(stereo[2 * i], stereo[2 * i + 1]) << "frame " << i;
    }
}

TEST(CrossfeedTest, SteadyToneMixesTheDirectLevelAndTheFeed) {
    // The low-pass passes a constant at unit gain, so a constant left side settles at the direct
    // level on the left and at the feed level on the right.
    for (const double feed_db : {0.0, 4.5, 15.0}) {
        SCOPED_TRACE(feed_db);
        Crossfeed crossfeed = enabled_crossfeed();
        crossfeed.set_custom(700, feed_db);
        const double gain = std::pow(10.0, -feed_db / 20.0);
        // One second at 44,100 Hz with the right side left at zero. The pole is about 0.905, so
        // the start-up transient has long died out by the last frame.
        std::vector<double> stereo(2 * 44100);
        for (std::size_t i = 0; i < stereo.size(); i += 2) {
            stereo[i] = 1.0;
        }
        crossfeed.process(stereo, 2);
        EXPECT_NEAR(stereo[stereo.size() - 2], 1.0 - 0.3 * gain, 1e-9);
        EXPECT_NEAR(stereo.back(), gain, 1e-9);
    }
    // Feed 0 dB: each side is 0.7 of itself, and the first frame receives b0 of the other side.
    Crossfeed crossfeed = enabled_crossfeed();
    crossfeed.set_custom(700, 0);
    std::vector<double> frame = {0.5, -0.25};
    crossfeed.process(frame, 2);
    // With zero memory the low-pass gives b0 times the input, about 0.0476 of it, so the left side
    // becomes 0.35 - 0.0119, about 0.338.
    EXPECT_DOUBLE_EQ(frame[0], 0.7 * 0.5 + crossfeed.b0() * -0.25);
    EXPECT_DOUBLE_EQ(frame[1], 0.7 * -0.25 + crossfeed.b0() * 0.5);
}

TEST(CrossfeedTest, StaysStableAtLowRates) {
    for (const double rate : {8000.0, 11025.0, 16000.0, 22050.0}) {
        SCOPED_TRACE(rate);
        Crossfeed crossfeed = enabled_crossfeed();
        crossfeed.set_custom(2000, 15);
        crossfeed.retune(rate);
        EXPECT_EQ(crossfeed.cutoff_hz(), 2000.0);  // the setting itself is kept
        // At 8,000, 11,025 and 16,000 Hz the fraction is held at or already equals 0.125, so a1 is
        // about -1/3. At 22,050 Hz the fraction is about 0.091 and a1 about -0.51, which is why
        // the bound is 0.6.
        EXPECT_LT(std::abs(crossfeed.a1()), 0.6);
        std::vector<double> stereo = noise(2 * 10 * static_cast<std::size_t>(rate), 11);
        crossfeed.process(stereo, 2);
        for (const double s : stereo) {
            ASSERT_LT(std::abs(s), 2.0);
        }
    }
    // At ordinary rates the cutoff is used as set.
    Crossfeed at_44k;
    // 2000 / 44100 is about 0.045, well under the 0.125 limit, so the expected value uses the
    // cutoff directly.
    at_44k.set_custom(2000, 0);
    const double x = std::tan(6.283185307179586 * 2000.0 / 44100.0) * 0.5;
    EXPECT_DOUBLE_EQ(at_44k.b0(), x / (1 + x));
}

TEST(CrossfeedTest, MemoryCarriesOverBuffersAndRetunes) {
    const std::vector<double> input = noise(2 * 3000, 11);
    Crossfeed whole = enabled_crossfeed();
    const std::vector<double> a = processed(whole, input);
    Crossfeed split = enabled_crossfeed();
    std::vector<double> b = input;
    // Each step is 256 stereo frames, or 512 samples. The 6,000 samples make eleven full blocks
    // and a last one of 368, which the minimum cuts to size.
    for (std::size_t at = 0; at < b.size(); at += 2 * 256) {
        split.process(std::span(b).subspan(at, std::min<std::size_t>(512, b.size() - at)), 2);
    }
    // Equal to the last bit only if process saves both memory values at the end of a block and
    // loads them again at the next.
    EXPECT_EQ(a, b);

    // A retune keeps the memory: the next buffer differs from a fresh crossfeed's.
    whole.retune(48000);
    Crossfeed fresh = enabled_crossfeed();
    fresh.retune(48000);
    const std::vector<double> next = noise(64, 2);
    EXPECT_NE(processed(whole, next), processed(fresh, next));
}

TEST(CrossfeedTest, NonFiniteMemoryIsResetAndClearMemoryStartsAfresh) {
    const std::vector<double> clean = noise(512, 4);
    Crossfeed fresh = enabled_crossfeed();
    const std::vector<double> expected = processed(fresh, clean);

    Crossfeed poisoned = enabled_crossfeed();
    std::vector<double> bad = noise(512, 6);
    // Samples 100 and 101 are the left and right of frame 50, so the memories of both sides turn
    // NaN and stay so until the buffer ends.
    bad[100] = kNaN;
    bad[101] = kNaN;
    poisoned.process(bad, 2);
    // The match with a new crossfeed shows that the reset value is exactly zero on both sides.
    EXPECT_EQ(processed(poisoned, clean), expected);

    expect_cleared_memory_starts_afresh(enabled_crossfeed(), 512, 8, clean, expected);
}

}  // namespace
}  // namespace kestu::dsp
