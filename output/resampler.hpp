#pragma once

// Band-limited sinc sample-rate converter for the shared-mode and ASIO outputs.
//
// Each step produces a fixed block of kOutputFrames frames per channel and consumes a varying
// number of input frames, which the resampler announces before the step (input_frames_next()).
// The filter: 64 taps, 128 precomputed sub-sample positions with linear interpolation between
// the two nearest ones, a squared Blackman-Harris window and a cutoff at 0.95 of the lower of
// the two Nyquist frequencies. Samples are 32-bit float, one plane per channel.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kestu::output {

class SincResampler {
  public:
    static constexpr std::size_t kOutputFrames = 1024;
    static constexpr std::size_t kTaps = 64;
    static constexpr std::size_t kOversampling = 128;
    static constexpr double kCutoff = 0.95;

    // `ratio` is output rate / input rate. Fails for a ratio that is not a positive finite
    // number and for zero channels: a converter that cannot be built must not be replaced by
    // playing at the wrong speed.
    static std::expected<SincResampler, std::string> create(double ratio, std::size_t channels);

    double ratio() const { return 1.0 / step_; }
    std::size_t channels() const { return channels_; }
    std::size_t output_frames() const { return kOutputFrames; }
    // The input frames per channel that the next process() call consumes.
    std::size_t input_frames_next() const { return next_input_; }
    // The most input frames per channel a step can ask for at this ratio.
    std::size_t max_input_frames() const { return max_input_; }
    // The cutoff as a fraction of the input Nyquist frequency.
    double cutoff() const { return cutoff_; }

    // One step: `input` holds one plane per channel of exactly input_frames_next() frames,
    // `output` one plane per channel of at least output_frames() frames, of which the first
    // output_frames() are written. Fails, changing nothing, when the shapes do not match.
    std::expected<void, std::string> process(std::span<const std::span<const float>> input,
                                             std::span<const std::span<float>> output);

    // Forgets every input so far, as at creation (a seek's new start).
    void reset();

    // Tests run the baseline (SSE) kernel with this on the machines that would pick AVX2.
    static void use_portable_kernel_for_testing(bool portable);

  private:
    SincResampler(double step, std::size_t channels, double cutoff);

    void compute_next_input();

    double step_;  // input frames per output frame
    std::size_t channels_;
    double cutoff_;
    // (kOversampling + 1) rows of kTaps coefficients; row p is the filter for a sub-sample
    // offset of p / kOversampling, so rows p and p + 1 bracket every offset.
    std::vector<float> table_;
    // Per channel: kHistory carried samples followed by room for the largest step's input.
    std::vector<std::vector<float>> work_;
    // Position of the next output frame in work_ coordinates (input frames).
    double position_;
    std::size_t next_input_ = 0;
    std::size_t max_input_ = 0;
};

}  // namespace kestu::output
