/*
 * Checks the equaliser at three depths: the coefficients compute_biquad() gives for a band, the
 * transfer function they describe, and the samples that process() leaves in the buffer. Tests that
 * expect filtering start from enabled_eq(), because a new equaliser is bypassed. Those for gain
 * changes and retuning compare the filters' coefficients with a new compute_biquad() of the stored
 * band. The stream tests compare whole outputs, mostly for exact equality, to show that filter
 * memory carries on from buffer to buffer and stays separate for each channel.
 */
#include "dsp/parametric_eq.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "dsp_testing.hpp"

namespace kestu::dsp {
namespace {

using namespace testing;

// Runs `samples` through the equaliser in buffers of `frames_per_buffer` frames, as the audio
// thread does.
void process_in_buffers(ParametricEq& eq, std::vector<double>& samples, std::size_t channels,
                        std::size_t frames_per_buffer) {
    // A whole number of frames, so each buffer starts on a frame boundary; the last may be
    // shorter. Neither factor may be zero, or `at` would never advance.
    const std::size_t step = frames_per_buffer * channels;
    for (std::size_t at = 0; at < samples.size(); at += step) {
        const std::size_t n = std::min(step, samples.size() - at);
        eq.process(std::span(samples).subspan(at, n), channels);
    }
}

ParametricEq enabled_eq(double rate) {
    ParametricEq eq;
    eq.retune(rate);
    eq.set_bypass(false);
    return eq;
}

// |H(e^jw)| of a biquad at w radians per sample.
double magnitude(const BiquadCoefficients& c, double w) {
    // One sample of delay at w: 1 at w = 0 and -1 at w = pi. The plain 1.0 in the denominator
    // below is a0, which the coefficients are already divided by.
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
}

TEST(ParametricEqTest, StartsWithTenFlatPeakingBandsBypassedAt44100) {
    const ParametricEq eq;
    EXPECT_TRUE(eq.bypass());
    EXPECT_EQ(eq.sample_rate(), 44100.0);
    ASSERT_EQ(eq.bands().size(), 10u);
    for (std::size_t k = 0; k < eq.bands().size(); ++k) {
        SCOPED_TRACE(k);
        const EqBand& band = eq.bands()[k];
        EXPECT_EQ(band.frequency, ParametricEq::kBandFrequencies[k]);
        EXPECT_EQ(band.gain_db, 0.0);
        EXPECT_EQ(band.q, 1.0);
        EXPECT_EQ(band.filter_type, FilterType::Peaking);
        EXPECT_TRUE(band.enabled);
        // A flat peaking band: b0 = 1, b1 = a1, b2 = a2.
        const BiquadCoefficients& c = eq.filter(k).coefficients;
        // Numerator and denominator are then equal and cancel, so the gain is 1 at every
        // frequency. Rounding can remain in the samples, which is why the test of flat bands
        // allows 1e-9.
        EXPECT_DOUBLE_EQ(c.b0, 1.0);
        EXPECT_DOUBLE_EQ(c.b1, c.a1);
        EXPECT_DOUBLE_EQ(c.b2, c.a2);
        EXPECT_EQ(c, compute_biquad(band, 44100.0));
    }
    EXPECT_EQ(ParametricEq::kBandFrequencies.front(), 32.0);
    EXPECT_EQ(ParametricEq::kBandFrequencies.back(), 16000.0);
}

TEST(ParametricEqTest, FlatBandsPassTheSignalUnchanged) {
    // 22,050 Hz puts the 16 kHz band above half the rate, 32,000 Hz exactly on it; both once
    // drove the output to infinity within a few thousand samples.
    for (const double rate : {8000.0, 11025.0, 22050.0, 32000.0, 44100.0, 192000.0}) {
        SCOPED_TRACE(rate);
        ParametricEq eq = enabled_eq(rate);
        // The lowest rate still gives 8,000 frames, longer than the few thousand samples in which
        // an unstable band blows up.
        const std::vector<double> input = noise(2 * static_cast<std::size_t>(rate), 7);  // 1 s
        std::vector<double> output = input;
        process_in_buffers(eq, output, 2, 1024);
        double worst = 0.0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            // This check has to come first: std::max(worst, NaN) returns `worst`, so the bound
            // after the loop would not notice a NaN.
            ASSERT_TRUE(std::isfinite(output[i])) << "sample " << i;
            worst = std::max(worst, std::abs(output[i] - input[i]));
        }
        EXPECT_LE(worst, 1e-9);
    }
}

TEST(ParametricEqTest, BandAtOrAboveHalfTheRatePassesThrough) {
    struct Case {
        double frequency;
        double rate;
        bool passes;
    };
    // The limit itself passes through: at 32,000 Hz half the rate equals the band's 16,000 Hz. At
    // 32,001 Hz half the rate is 16,000.5 Hz, and the band acts. A rate of 0 or NaN gives a band
    // that passes through as well.
    for (const Case& c :
         {Case{16000, 22050, true}, Case{16000, 32000, true}, Case{8000, 16000, true},
          Case{8000, 11025, true}, Case{16000, 0, true}, Case{16000, kNaN, true},
          Case{16000, 32001, false}, Case{16000, 44100, false}, Case{32, 8000, false}}) {
        SCOPED_TRACE(::testing::Message() << c.frequency << " Hz at " << c.rate << " Hz");
        const EqBand band{.frequency = c.frequency, .gain_db = 12.0};
        EXPECT_EQ(compute_biquad(band, c.rate) == BiquadCoefficients{}, c.passes);
    }

    // Boosted, the 16 kHz band leaves a 22,050 Hz stream as the flat equaliser does, and acts
    // again at 44.1 kHz.
    ParametricEq eq = enabled_eq(22050);
    eq.set_band_gain(9, 12.0);
    EXPECT_TRUE(eq.filter(9).passes_through());
    ParametricEq flat = enabled_eq(22050);
    const std::vector<double> input = noise(4096, 7);
    // Equality can be exact because band 9 passes through in both, so its 12 dB never enters the
    // arithmetic and the other nine bands are the same.
    EXPECT_EQ(processed(eq, input), processed(flat, input));
    // Half the rate is now 22,050 Hz, above the band. The gain is not set again, so it must have
    // been kept while the band could not act.
    eq.retune(44100);
    EXPECT_FALSE(eq.filter(9).passes_through());
}

TEST(ParametricEqTest, BandGainIsClampedAndBadIndexOrNaNIgnored) {
    struct Case {
        std::size_t band;
        double gain;
        double stored;  // gain of band 3 afterwards
    };
    for (const Case& c :
         {Case{3, 30.0, 24.0}, Case{3, -30.0, -24.0}, Case{3, 5.5, 5.5}, Case{3, -24.0, -24.0},
          Case{3, kNaN, 2.0}, Case{10, 9.0, 2.0}, Case{99, 9.0, 2.0}}) {
        SCOPED_TRACE(::testing::Message() << "band " << c.band << " gain " << c.gain);
        ParametricEq eq;
        // Starting from 2 dB rather than 0 tells an ignored call, which leaves 2.0, from one that
        // resets the gain.
        eq.set_band_gain(3, 2.0);
        eq.set_band_gain(c.band, c.gain);
        for (std::size_t k = 0; k < 10; ++k) {
            const double expected = k == 3 ? c.stored : 0.0;
            EXPECT_EQ(eq.bands()[k].gain_db, expected) << "band " << k;
            // The filter must follow the stored gain, not the requested one: after a request for
            // 30 dB its coefficients are those of 24 dB.
            EXPECT_EQ(eq.filter(k).coefficients, compute_biquad(eq.bands()[k], 44100.0));
        }
    }
}

TEST(ParametricEqTest, FilterTypesHaveTheirCookbookResponses) {
    // Checked on the transfer function: A^2 = 10^(gain/20) where the band acts fully.
    constexpr double kRate = 48000.0;
    // 2 pi / 48, about 0.131 radians per sample; half the rate is pi.
    constexpr double kW0 = 2 * std::numbers::pi * 1000.0 / kRate;
    constexpr double kNyquist = std::numbers::pi;
    const double boost = std::pow(10.0, 6.0 / 20.0);
    struct Case {
        FilterType type;
        double w;
        double expected;
    };
    // Each type is probed once where it acts fully and once where it leaves the signal as it is.
    // None of these values depends on q, and low pass, high pass and notch reach 0 or 1 although
    // the band holds 6 dB.
    for (const Case& c :
         {Case{FilterType::Peaking, kW0, boost}, Case{FilterType::Peaking, 0, 1},
          Case{FilterType::LowShelf, 0, boost}, Case{FilterType::LowShelf, kNyquist, 1},
          Case{FilterType::HighShelf, kNyquist, boost}, Case{FilterType::HighShelf, 0, 1},
          Case{FilterType::LowPass, 0, 1}, Case{FilterType::LowPass, kNyquist, 0},
          Case{FilterType::HighPass, 0, 0}, Case{FilterType::HighPass, kNyquist, 1},
          Case{FilterType::Notch, kW0, 0}, Case{FilterType::Notch, 0, 1}}) {
        SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " at w=" << c.w);
        const EqBand band{.frequency = 1000.0, .gain_db = 6.0, .q = 0.707, .filter_type = c.type};
        EXPECT_NEAR(magnitude(compute_biquad(band, kRate), c.w), c.expected, 1e-9);
    }
}

TEST(ParametricEqTest, BoostedBandGivesItsGainAtItsCentreFrequency) {
    // A sine at the centre of a peaking band comes out 10^(gain/20) times larger; the other
    // bands are flat. Sine frequencies divide the rate so a whole number of periods is measured.
    constexpr double kRate = 48000.0;
    struct Case {
        std::size_t band;
        double gain_db;
    };
    for (const Case& c : {Case{5, 6.0}, Case{5, -12.0}, Case{2, 24.0}, Case{7, -24.0}}) {
        const double frequency = ParametricEq::kBandFrequencies[c.band];
        SCOPED_TRACE(::testing::Message() << frequency << " Hz, " << c.gain_db << " dB");
        ParametricEq eq = enabled_eq(kRate);
        eq.set_band_gain(c.band, c.gain_db);
        const std::size_t frames = 2 * static_cast<std::size_t>(kRate);
        std::vector<double> samples(frames * 2);
        const double w = 2 * std::numbers::pi * frequency / kRate;
        for (std::size_t i = 0; i < frames; ++i) {
            // Band 2 at 24 dB raises 0.1 to about 1.58, beyond full scale, so the test also
            // requires that process() does not clip.
            samples[2 * i] = samples[2 * i + 1] = 0.1 * std::sin(w * double(i));
        }
        process_in_buffers(eq, samples, 2, 960);

        // Amplitude of the component at `frequency` over the last half second, both channels.
        for (std::size_t ch = 0; ch < 2; ++ch) {
            double in_phase = 0.0, quadrature = 0.0;
            // The last 24,000 of 96,000 frames; the 1.5 s before them let the filter's start-up
            // die away.
            const std::size_t first = frames - frames / 4;
            for (std::size_t i = first; i < frames; ++i) {
                in_phase += samples[2 * i + ch] * std::sin(w * double(i));
                quadrature += samples[2 * i + ch] * std::cos(w * double(i));
            }
            const double n = double(frames - first);
            // Sine and cosine sums together catch the component whatever phase the filter gave it.
            // Over whole periods sin^2 averages 1/2, so amplitude A sums to A x n / 2, and the
            // factor 2 / n gives A back.
            const double amplitude = 2.0 / n * std::hypot(in_phase, quadrature);
            // The tolerance is 0.1 % of the expected ratio. A fixed 1e-3 would be loose at -24 dB,
            // where the ratio is only about 0.063.
            EXPECT_NEAR(amplitude / 0.1, std::pow(10.0, c.gain_db / 20.0),
                        1e-3 * std::pow(10.0, c.gain_db / 20.0))
                << "channel " << ch;
        }
    }
}

TEST(ParametricEqTest, RetuneRecomputesEveryBandAndKeepsMemory) {
    ParametricEq eq = enabled_eq(44100);
    eq.set_band_gain(0, 3.0);
    eq.set_band_gain(9, -6.0);
    std::vector<double> samples = noise(2048, 7);
    eq.process(samples, 2);
    // A copy, so that retune() cannot alter the value it is compared with below.
    const BiquadMemory before = eq.filter(0).memory[0];

    eq.retune(48000);
    EXPECT_EQ(eq.sample_rate(), 48000.0);
    for (std::size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(eq.filter(k).coefficients, compute_biquad(eq.bands()[k], 48000.0)) << k;
    }
    EXPECT_EQ(eq.filter(0).memory[0].y1, before.y1);
    EXPECT_EQ(eq.bands()[9].gain_db, -6.0);
}

TEST(ParametricEqTest, BuffersContinueOneAnother) {
    // Split anywhere, the stream comes out as from one pass; a trailing partial frame is not
    // touched and channels beyond the second keep their own memory.
    for (const std::size_t channels : {1u, 2u, 6u}) {
        SCOPED_TRACE(channels);
        ParametricEq whole = enabled_eq(44100);
        ParametricEq split = enabled_eq(44100);
        for (std::size_t k = 0; k < 10; ++k) {
            // Gains run from -4.5 to 4.5 dB in steps of 1, so no band is flat and a fault in any
            // band's memory can show in the output.
            whole.set_band_gain(k, double(k) - 4.5);
            split.set_band_gain(k, double(k) - 4.5);
        }
        const std::vector<double> input = noise(channels * 3000, 7);
        std::vector<double> a = input;
        whole.process(a, channels);
        std::vector<double> b = input;
        // 3000 frames in steps of 317 make nine full buffers and a last one of 147.
        process_in_buffers(split, b, channels, 317);
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i], b[i]) << "sample " << i;
        }

        // Each channel filtered alone, as a mono stream, gives the same samples.
        for (std::size_t ch = 0; ch < channels; ++ch) {
            ParametricEq mono = enabled_eq(44100);
            for (std::size_t k = 0; k < 10; ++k) {
                mono.set_band_gain(k, double(k) - 4.5);
            }
            std::vector<double> alone;
            // Picks one channel out of the interleaved input: with six channels and ch = 2,
            // samples 2, 8, 14 and so on. Frame f of `alone` then belongs at f * channels + ch of
            // the joint output.
            for (std::size_t i = ch; i < input.size(); i += channels) {
                alone.push_back(input[i]);
            }
            mono.process(alone, 1);
            for (std::size_t f = 0; f < alone.size(); ++f) {
                ASSERT_EQ(alone[f], a[f * channels + ch]) << "channel " << ch << " frame " << f;
            }
        }
    }

    ParametricEq eq = enabled_eq(44100);
    eq.set_band_gain(4, 9.0);
    std::vector<double> odd = {0.1, 0.2, 0.3, 0.4, 0.5};
    eq.process(odd, 2);
    // Five samples are two stereo frames and one left over. The change in the first sample shows
    // that process() did run.
    EXPECT_EQ(odd[4], 0.5);
    EXPECT_NE(odd[0], 0.1);
}

TEST(ParametricEqTest, BypassedOrEmptyBuffersAreLeftAlone) {
    ParametricEq eq;
    eq.set_band_gain(5, 12.0);
    const std::vector<double> input = noise(512, 7);
    std::vector<double> samples = input;
    eq.process(samples, 2);  // bypassed
    EXPECT_EQ(samples, input);

    // The equaliser is now active with a 12 dB band, so from here on only the shape of the buffer
    // or the channel count can keep the samples as they were.
    eq.set_bypass(false);
    std::vector<double> one = {0.5};
    eq.process(one, 2);  // no whole frame
    EXPECT_EQ(one[0], 0.5);
    eq.process(samples, 0);
    EXPECT_EQ(samples, input);
    eq.process({}, 2);
    // Still zero, so none of these calls, the bypassed one included, let a sample into this
    // memory.
    EXPECT_EQ(eq.filter(5).memory[0].x1, 0.0);
}

TEST(ParametricEqTest, NonFiniteMemoryIsResetAndClearMemoryStartsAfresh) {
    // After a reset the equaliser behaves exactly like a fresh one.
    const auto boosted = [] {
        ParametricEq eq = enabled_eq(44100);
        eq.set_band_gain(2, 9.0);
        eq.set_band_gain(8, -9.0);
        return eq;
    };
    const std::vector<double> clean = noise(2048, 3);
    ParametricEq fresh = boosted();
    // The reference comes from an equaliser that has processed nothing before, with its memory
    // still empty.
    const std::vector<double> expected = processed(fresh, clean);

    for (const double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        ParametricEq eq = boosted();
        std::vector<double> poisoned = noise(2048, 5);
        // Samples 1000 and 1001 are left and right of frame 500. The recursion would carry the bad
        // value through the 523 frames after it and into the next buffer.
        poisoned[1000] = bad;  // both channels of one frame
        poisoned[1001] = bad;
        eq.process(poisoned, 2);
        for (std::size_t k = 0; k < 10; ++k) {
            for (const BiquadMemory& m : eq.filter(k).memory) {
                EXPECT_TRUE(std::isfinite(m.x1) && std::isfinite(m.y1) && std::isfinite(m.x2) &&
                            std::isfinite(m.y2))
                    << "band " << k;
            }
        }
        // processed() works on `eq` itself, so this runs with whatever memory the poisoned buffer
        // left. Exact equality asks for more than finite memory: it must be as empty as a new
        // one's, with the gains kept.
        EXPECT_EQ(processed(eq, clean), expected);
    }

    // The earlier track uses another seed, so leftover memory would change the start of the clean
    // one. The gains must survive clear_memory(), since `expected` was made with the boosted
    // bands.
    expect_cleared_memory_starts_afresh(boosted(), 2048, 9, clean, expected);
}

}  // namespace
}  // namespace kestu::dsp
