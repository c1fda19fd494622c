/*
 * Feeds the resampler synthetic signals and measures what comes out: frame counts, level,
 * distortion, aliasing and channel separation. The caller asks for the next step's input size,
 * passes exactly that many frames per channel and receives a fixed block of 1024 frames. The input
 * size has to be asked for again before each step, because most rate ratios need no whole number
 * of frames per block.
 */
#include "output/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

namespace kestu::output {
namespace {

// Runs `input` (one channel) through the resampler in whole steps; the tail short of a step
// stays unconsumed, as it does in the output.
std::vector<float> run(SincResampler& resampler, const std::vector<float>& input) {
    std::vector<float> out;
    std::vector<float> block(resampler.output_frames());
    std::size_t at = 0;
    // The need varies between steps: for 44100 to 48000 a block takes 1024 * 44100 / 48000 = 940.8
    // input frames on average. The condition also keeps `at` within the input, so the subtraction
    // can't wrap.
    while (input.size() - at >= resampler.input_frames_next()) {
        const std::size_t need = resampler.input_frames_next();
        const std::span<const float> in_plane(input.data() + at, need);
        const std::span<float> out_plane(block);
        EXPECT_TRUE(resampler.process(std::span(&in_plane, 1), std::span(&out_plane, 1)));
        // The block is reused by the next step, so its samples are copied out now.
        out.insert(out.end(), block.begin(), block.end());
        at += need;
    }
    return out;
}

// The phase starts at zero, so the first sample is 0; the channel test relies on that.
std::vector<float> sine(double frequency, double rate, std::size_t frames, double amplitude) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] =
            float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate));
    }
    return samples;
}

// Amplitude of the best-fitting sine at `frequency` and the ratio of what is left over to it,
// in dB (THD+N), over `samples`.
struct Fit {
    double amplitude;
    double thd_n_db;
};
Fit fit_sine(std::span<const float> samples, double frequency, double rate) {
    // Least squares on sin, cos and a constant; the basis is near-orthogonal over many cycles.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double s = std::sin(w * double(i)), c = std::cos(w * double(i));
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += samples[i] * s;
        yc += samples[i] * c;
    }
    // The 2x2 normal equations are solved by Cramer's rule. Fitting sine and cosine together
    // leaves the phase free, so a delay in the signal doesn't count as an error. An empty span
    // makes the determinant zero and the result NaN, so callers pass a long stretch.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double residual = 0, signal = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double fitted = a * std::sin(w * double(i)) + b * std::cos(w * double(i));
        residual += (samples[i] - fitted) * (samples[i] - fitted);
        signal += fitted * fitted;
    }
    // The two parts combine by Pythagoras: a = 0.3 and b = 0.4 give an amplitude of 0.5. The sums
    // are powers, hence the factor 10; -90 dB means a residual power of one billionth of the
    // signal's.
    return {std::hypot(a, b), 10.0 * std::log10(residual / signal)};
}

TEST(SincResamplerTest, RefusesRatiosAndShapesItCannotServe) {
    for (const double ratio : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(SincResampler::create(ratio, 2)) << ratio;
    }
    EXPECT_FALSE(SincResampler::create(1.5, 0));

    auto resampler = SincResampler::create(48000.0 / 44100.0, 2);
    ASSERT_TRUE(resampler);
    // One frame short of the need, while channel count and output size are right, so the input
    // length is what gets refused.
    std::vector<float> in(resampler->input_frames_next() - 1), out(1024);
    const std::span<const float> ins[2] = {in, in};
    const std::span<float> outs[2] = {out, out};
    const auto short_input = resampler->process(ins, outs);
    ASSERT_FALSE(short_input);
    EXPECT_NE(short_input.error().find("input frames"), std::string::npos);
    EXPECT_FALSE(resampler->process(std::span(ins, 1), std::span(outs, 1)));  // one channel
}

TEST(SincResamplerTest, StepsGiveFixedBlocksAndKeepTheRateRatioOverALongRun) {
    struct Case {
        double in_rate;
        double out_rate;
    };
    for (const auto& c : {Case{44100, 48000}, Case{96000, 44100}, Case{22050, 48000},
                          Case{48000, 44100}, Case{192000, 48000}}) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
        const double ratio = c.out_rate / c.in_rate;
        auto resampler = SincResampler::create(ratio, 1);
        ASSERT_TRUE(resampler);
        EXPECT_EQ(resampler->output_frames(), 1024u);
        // When downsampling, the cutoff shrinks with the output's Nyquist frequency: 192000 to
        // 48000 has ratio 0.25 and cutoff 0.2375. Upsampling keeps 0.95 of the input's.
        EXPECT_EQ(resampler->cutoff(), ratio < 1.0 ? 0.95 * ratio : 0.95);
        // Ten seconds, so that a small rate error per step adds up to something visible; 44100 to
        // 48000 takes about 468 steps.
        const std::size_t input_frames = std::size_t(c.in_rate) * 10;
        const std::vector<float> input(input_frames, 0.0f);
        std::size_t consumed = 0, steps = 0;
        while (input_frames - consumed >= resampler->input_frames_next()) {
            const std::size_t need = resampler->input_frames_next();
            // A buffer of max_input_frames() has to suffice for whatever a step asks for.
            EXPECT_LE(need, resampler->max_input_frames());
            consumed += need;
            std::vector<float> out(1024);
            // Each step reads from the start of the input; the samples are all zero and only the
            // counts matter here.
            const std::span<const float> in_plane(input.data(), need);
            const std::span<float> out_plane(out);
            ASSERT_TRUE(resampler->process(std::span(&in_plane, 1), std::span(&out_plane, 1)));
            ++steps;
        }
        // The output lags the consumed input by no more than the filter's look-ahead and one
        // step's worth of rounding.
        const double produced = double(steps) * 1024.0;
        // For 44100 to 48000 the bound is about 38 frames in some 479000, so even a drift of 0.01
        // % (about 48 frames) fails.
        EXPECT_NEAR(produced, double(consumed) * ratio, 33.0 * ratio + 2.0);
    }
}

TEST(SincResamplerTest, SineAt1kHzComesThroughCleanAndAtItsLevel) {
    struct Case {
        double in_rate;
        double out_rate;
        bool portable;  // the baseline kernel in place of the AVX2 one
    };
    for (const auto& c :
         {Case{44100, 48000, false}, Case{96000, 44100, false}, Case{44100, 48000, true}}) {
        SCOPED_TRACE(testing::Message()
                     << c.in_rate << " -> " << c.out_rate << (c.portable ? " portable" : ""));
        // The switch is static and outlives the resampler, so each case sets it, and it is put
        // back after the loop.
        SincResampler::use_portable_kernel_for_testing(c.portable);
        auto resampler = SincResampler::create(c.out_rate / c.in_rate, 1);
        ASSERT_TRUE(resampler);
        // One second of input yields about a second of output, enough for the stretch measured
        // below, which ends at frame 2048 + 28672 = 30720.
        const auto out = run(*resampler, sine(1000.0, c.in_rate, std::size_t(c.in_rate), 0.5));
        ASSERT_GT(out.size(), 8192u);
        // Skip the filter's start-up; measure a steady stretch.
        const auto fit =
            fit_sine(std::span(out).subspan(2048, 4 * 8192 - 2048 * 2), 1000.0, c.out_rate);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.001);
        EXPECT_LT(fit.thd_n_db, -90.0);
    }
    SincResampler::use_portable_kernel_for_testing(false);
}

TEST(SincResamplerTest, DownsamplingRemovesToneAboveTheOutputNyquist) {
    auto resampler = SincResampler::create(0.5, 1);  // 96 kHz -> 48 kHz
    ASSERT_TRUE(resampler);
    // 30 kHz lies below the input's Nyquist frequency of 48 kHz but above the output's 24 kHz, so
    // the filter has to remove it.
    const auto out = run(*resampler, sine(30000.0, 96000.0, 96000, 0.5));
    double peak = 0;
    // The first block is skipped because the abrupt start of the tone holds energy at other
    // frequencies that passes the filter.
    for (std::size_t i = 1024; i < out.size(); ++i) {
        peak = std::max(peak, double(std::abs(out[i])));
    }
    // Would alias to 18 kHz at half amplitude; at least 60 dB down.
    EXPECT_LT(peak, 0.5e-3);
}

TEST(SincResamplerTest, ChannelsAreIndependent) {
    auto resampler = SincResampler::create(48000.0 / 44100.0, 2);
    ASSERT_TRUE(resampler);
    const auto left = sine(1000.0, 44100.0, resampler->input_frames_next(), 0.5);
    const std::vector<float> right(left.size(), 0.0f);
    // The right output starts at 1, so a plane left unwritten can't pass for silence.
    std::vector<float> out_left(1024), out_right(1024, 1.0f);
    const std::span<const float> ins[2] = {left, right};
    const std::span<float> outs[2] = {out_left, out_right};
    ASSERT_TRUE(resampler->process(ins, outs));
    // Exact zero is required: silence in gives silence out, and any trace of the left channel
    // would show.
    for (const float s : out_right) {
        ASSERT_EQ(s, 0.0f);
    }
    // The first output frame sits on the first input sample.
    EXPECT_NEAR(out_left[0], 0.0f, 1e-3);
    // At 48 kHz a 1 kHz cycle has 48 samples, so one falls on or very near the peak of 0.5.
    EXPECT_GT(*std::max_element(out_left.begin(), out_left.end()), 0.49f);
}

}  // namespace
}  // namespace kestu::output
