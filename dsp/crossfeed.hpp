#pragma once

// Headphone crossfeed: each stereo side keeps its own signal at 1 - 0.3 * gain and receives a
// first-order low-passed copy of the other side at `gain`.
//
// The engine keeps this record behind a mutex; the engine thread changes the setting and
// retunes it to each track's rate, the audio thread filters each buffer. The processing neither
// locks nor allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestu::dsp {

enum class CrossfeedPreset : std::uint8_t { Default = 0, Medium = 1, Strong = 2, Custom = 3 };

struct CrossfeedSetting {
    double cutoff_hz;
    double feed_db;
};

// The fixed presets, indexed by their number.
inline constexpr std::array<CrossfeedSetting, 3> kCrossfeedPresets = {{
    {700.0, 4.5},  // Default
    {650.0, 6.0},  // Medium
    {650.0, 9.5},  // Strong
}};

// "medium" or "strong" in any letter case; every other name is Default.
CrossfeedPreset crossfeed_preset_from_name(std::string_view name);

class Crossfeed {
  public:
    static constexpr double kMinCutoffHz = 300.0;
    static constexpr double kMaxCutoffHz = 2000.0;
    static constexpr double kMinFeedDb = 0.0;
    static constexpr double kMaxFeedDb = 15.0;
    static constexpr double kDefaultSampleRate = 44100.0;
    // The low-pass design reaches its pole at -1 when the cutoff is a quarter of the rate, so the
    // retune never uses a cutoff above this fraction of the rate (it matters below 16 kHz).
    static constexpr double kMaxCutoffFraction = 0.125;

    // Default preset (700 Hz, 4.5 dB) tuned to 44,100 Hz, zero memory, bypassed.
    Crossfeed();

    CrossfeedPreset preset() const { return preset_; }
    double cutoff_hz() const { return cutoff_hz_; }
    double feed_db() const { return feed_db_; }
    double sample_rate() const { return sample_rate_; }
    // The one-pole low-pass coefficients (b1 equals b0) and the linear feed level.
    double b0() const { return b0_; }
    double b1() const { return b1_; }
    double a1() const { return a1_; }
    double gain() const { return gain_; }

    bool bypass() const { return bypass_; }
    void set_bypass(bool bypass) { bypass_ = bypass; }

    // The named preset's cutoff and feed (see crossfeed_preset_from_name), then a retune.
    void set_preset(std::string_view name);

    // Cutoff clamped to 300..2000 Hz and feed to 0..15 dB, preset Custom, then a retune. A value
    // that is not a number keeps the current one.
    void set_custom(double cutoff_hz, double feed_db);

    // Recomputes the coefficients for a new rate; the memory stays as it is.
    void retune(double sample_rate);

    // Zeroes the low-pass memory of both sides.
    void clear_memory() { memory_ = {0.0, 0.0}; }

    // Takes every setting of `settings` (preset, cutoff, feed, rate, coefficients, bypass); the
    // low-pass memory stays this one's (the audio thread's copy takes the engine's changes so).
    void take_settings(const Crossfeed& settings) {
        const std::array<double, 2> memory = memory_;
        *this = settings;
        memory_ = memory;
    }

    // Crossfeeds the first two samples of every whole frame in place; further channels and a
    // trailing partial frame are untouched. Does nothing while bypassed or for fewer than two
    // channels. Memory that ends up non-finite is reset to zero.
    void process(std::span<double> samples, std::size_t channels);

  private:
    void apply(const CrossfeedSetting& setting, CrossfeedPreset preset);

    double cutoff_hz_ = kCrossfeedPresets[0].cutoff_hz;
    double feed_db_ = kCrossfeedPresets[0].feed_db;
    double sample_rate_ = kDefaultSampleRate;
    double b0_ = 0.0;
    double b1_ = 0.0;
    double a1_ = 0.0;
    double gain_ = 1.0;
    std::array<double, 2> memory_{0.0, 0.0};  // left, right
    CrossfeedPreset preset_ = CrossfeedPreset::Default;
    bool bypass_ = true;
};

}  // namespace kestu::dsp
