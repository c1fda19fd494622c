#pragma once

// The ten-band parametric equaliser: biquad filters in series, one per band, designed with the
// Audio EQ Cookbook formulas and run in direct form I on interleaved 64-bit float samples.
//
// The engine thread changes gains and retunes the bands to each track's rate; the audio thread
// filters each decoded buffer. The caller provides the lock (the engine keeps this record behind
// a mutex); nothing here locks, allocates or logs after construction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestu::dsp {

enum class FilterType : std::uint8_t {
    Peaking = 0,
    LowShelf = 1,
    HighShelf = 2,
    LowPass = 3,
    HighPass = 4,
    Notch = 5,
};

struct EqBand {
    double frequency = 1000.0;  // Hz
    double gain_db = 0.0;
    double q = 1.0;
    FilterType filter_type = FilterType::Peaking;
    bool enabled = true;  // a disabled band is skipped and keeps its memory untouched
};

// Already divided by a0. The defaults pass the signal through unchanged.
struct BiquadCoefficients {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    friend bool operator==(const BiquadCoefficients&, const BiquadCoefficients&) = default;
};

// The band's coefficients at `sample_rate`. A band at or above half the rate cannot be
// represented there (the formulas give an unstable filter), so it passes the signal through for
// that rate; so does every band when the rate is not a positive number.
BiquadCoefficients compute_biquad(const EqBand& band, double sample_rate);

// The last two inputs and the last two outputs of one channel.
struct BiquadMemory {
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
};

struct BiquadFilter {
    // Channel c of a stream uses entry c modulo this count, so that the channels of any common
    // layout (up to 7.1) each have their own memory.
    static constexpr std::size_t kMemoryChannels = 8;

    BiquadCoefficients coefficients;
    std::array<BiquadMemory, kMemoryChannels> memory{};

    bool passes_through() const { return coefficients == BiquadCoefficients{}; }
};

class ParametricEq {
  public:
    static constexpr std::size_t kBandCount = 10;
    static constexpr std::array<double, kBandCount> kBandFrequencies = {
        32.0, 64.0, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 16000.0};
    static constexpr double kMinGainDb = -24.0;
    static constexpr double kMaxGainDb = 24.0;
    static constexpr double kDefaultSampleRate = 44100.0;
    // No command changes the preamplification.
    static constexpr double kPreampGain = 1.0;

    // Ten flat peaking bands (q 1.0, enabled) tuned to 44,100 Hz, zero memory, bypassed.
    ParametricEq();

    std::span<const EqBand, kBandCount> bands() const { return bands_; }
    const BiquadFilter& filter(std::size_t band) const { return filters_[band]; }
    double sample_rate() const { return sample_rate_; }

    bool bypass() const { return bypass_; }
    void set_bypass(bool bypass) { bypass_ = bypass; }

    // Sets the band's gain, clamped to -24..24 dB, and recomputes its filter at the current
    // rate. An index at or beyond the band count is ignored, and so is a gain that is not a
    // number (it would silence the output for good).
    void set_band_gain(std::size_t band, double gain_db);

    // Recomputes every band for a new rate; memories stay as they are.
    void retune(double sample_rate);

    // Zeroes every filter's memory (the engine does it at each track start, so that nothing of
    // the previous track rings into the next one).
    void clear_memory();
    // Takes the bands, the filters' coefficients, the rate and the bypass of `settings`; the
    // filters' memories stay this one's (the audio thread's copy takes the engine's changes so).
    void take_settings(const ParametricEq& settings);

    // Filters the whole frames of `samples` (interleaved, `channels` per frame) in place, bands
    // in series; a trailing partial frame is left untouched. Does nothing while bypassed or when
    // the buffer holds no whole frame. A filter whose memory ends up holding a non-finite value
    // (after a non-finite input sample) is reset to zero, so one bad sample cannot silence every
    // later buffer.
    void process(std::span<double> samples, std::size_t channels);

  private:
    std::array<EqBand, kBandCount> bands_{};
    std::array<BiquadFilter, kBandCount> filters_{};
    double sample_rate_ = kDefaultSampleRate;
    bool bypass_ = true;
};

}  // namespace kestu::dsp
