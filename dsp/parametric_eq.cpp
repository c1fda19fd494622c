/*
 * Runs interleaved audio through up to ten biquad filters in series and designs those filters from
 * the band settings. compute_biquad turns one band and a rate into coefficients; the constructor,
 * set_band_gain and retune store its results in filters_, and process applies them to each buffer.
 * Stereo goes through filter_stereo, which handles both sides at once on a working copy of the
 * memory, while other channel counts use a plain loop on the memory itself. Changing a setting
 * replaces coefficients only, so the filters' history carries on.
 */
#include "dsp/parametric_eq.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestu::dsp {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Dividing by a0 makes the leading feedback coefficient 1, so the recursions need no division per
// sample.
BiquadCoefficients normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

bool is_finite(const BiquadMemory& m) {
    return std::isfinite(m.x1) && std::isfinite(m.x2) && std::isfinite(m.y1) && std::isfinite(m.y2);
}

// Left and right side by side; every lane does exactly the scalar arithmetic.
typedef double Pair __attribute__((vector_size(16)));

// One band's working copy for a stereo buffer: each coefficient is repeated in both lanes, and the
// memory holds left in lane 0 and right in lane 1. process fills it from filters_ and must write
// the memory back afterwards.
struct StereoStage {
    Pair b0, b1, b2, a1, a2;
    Pair x1, x2, y1, y2;
};

Pair pair(double left, double right) {
    return Pair{left, right};
}

// Every active band for one frame before the next: the recursions of successive bands
// overlap in the processor, which a band-by-band pass over the buffer cannot do.
void filter_stereo(double* samples, std::size_t frames, std::span<StereoStage> stages) {
    for (std::size_t i = 0; i < frames; ++i) {
        Pair x;
        // Copied with memcpy because a Pair needs 16-byte alignment, which a buffer of doubles
        // need not have.
        std::memcpy(&x, samples + 2 * i, sizeof x);
        for (StereoStage& s : stages) {
            const Pair y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
            // The order matters: x1 moves to x2 before the new input replaces it, and y1 to y2
            // likewise.
            s.x2 = s.x1, s.x1 = x, s.y2 = s.y1, s.y1 = y;
            x = y;
        }
        std::memcpy(samples + 2 * i, &x, sizeof x);
    }
}

}  // namespace

BiquadCoefficients compute_biquad(const EqBand& band, double sample_rate) {
    // Written so that a rate that is not a number also lands here.
    if (!(band.frequency < sample_rate / 2.0)) {
        // At 22,050 Hz, for example, the 16,000 Hz band lies above 11,025 Hz and gets the default
        // coefficients, while the 8,000 Hz band is designed as usual.
        return {};
    }
    const double w0 = kTwoPi * band.frequency / sample_rate;
    const double cs = std::cos(w0);
    const double sn = std::sin(w0);
    const double alpha = sn / (2.0 * band.q);
    // The square root of the linear gain, hence 40 and not 20: a peaking band multiplies by a in
    // the numerator and divides by a in the denominator, so its centre gain is a squared. For 24
    // dB, a is about 3.98 and the centre gain about 15.8.
    const double a = std::pow(10.0, band.gain_db / 40.0);
    const double sqrt_a_alpha = 2.0 * std::sqrt(a) * alpha;

    // Only the peaking and shelf formulas use the gain; for the low-pass, high-pass and notch
    // types gain_db has no effect.
    switch (band.filter_type) {
        case FilterType::Peaking:
            return normalised(1.0 + alpha * a, -2.0 * cs, 1.0 - alpha * a, 1.0 + alpha / a,
                              -2.0 * cs, 1.0 - alpha / a);
        case FilterType::LowShelf:
            return normalised(a * ((a + 1.0) - (a - 1.0) * cs + sqrt_a_alpha),
                              2.0 * a * ((a - 1.0) - (a + 1.0) * cs),
                              a * ((a + 1.0) - (a - 1.0) * cs - sqrt_a_alpha),
                              (a + 1.0) + (a - 1.0) * cs + sqrt_a_alpha,
                              -2.0 * ((a - 1.0) + (a + 1.0) * cs),
                              (a + 1.0) + (a - 1.0) * cs - sqrt_a_alpha);
        case FilterType::HighShelf:
            return normalised(a * ((a + 1.0) + (a - 1.0) * cs + sqrt_a_alpha),
                              -2.0 * a * ((a - 1.0) + (a + 1.0) * cs),
                              a * ((a + 1.0) + (a - 1.0) * cs - sqrt_a_alpha),
                              (a + 1.0) - (a - 1.0) * cs + sqrt_a_alpha,
                              2.0 * ((a - 1.0) - (a + 1.0) * cs),
                              (a + 1.0) - (a - 1.0) * cs - sqrt_a_alpha);
        case FilterType::LowPass:
            return normalised((1.0 - cs) / 2.0, 1.0 - cs, (1.0 - cs) / 2.0, 1.0 + alpha, -2.0 * cs,
                              1.0 - alpha);
        case FilterType::HighPass:
            return normalised((1.0 + cs) / 2.0, -(1.0 + cs), (1.0 + cs) / 2.0, 1.0 + alpha,
                              -2.0 * cs, 1.0 - alpha);
        case FilterType::Notch:
            return normalised(1.0, -2.0 * cs, 1.0, 1.0 + alpha, -2.0 * cs, 1.0 - alpha);
    }
    // Reached only for a value outside the enumerators; the band then passes the signal through.
    return {};
}

ParametricEq::ParametricEq() {
    for (std::size_t k = 0; k < kBandCount; ++k) {
        bands_[k].frequency = kBandFrequencies[k];
    }
    retune(kDefaultSampleRate);
}

void ParametricEq::set_band_gain(std::size_t band, double gain_db) {
    if (band >= kBandCount || std::isnan(gain_db)) {
        return;
    }
    // An infinite gain passes the NaN test above and ends up at the nearer limit here.
    bands_[band].gain_db = std::clamp(gain_db, kMinGainDb, kMaxGainDb);
    filters_[band].coefficients = compute_biquad(bands_[band], sample_rate_);
}

void ParametricEq::take_settings(const ParametricEq& settings) {
    bands_ = settings.bands_;
    for (std::size_t i = 0; i < kBandCount; ++i) {
        // Copied field by field, since assigning the whole filter would overwrite its memory; the
        // finished coefficients are taken over without designing them again.
        filters_[i].coefficients = settings.filters_[i].coefficients;
    }
    sample_rate_ = settings.sample_rate_;
    bypass_ = settings.bypass_;
}

void ParametricEq::retune(double sample_rate) {
    sample_rate_ = sample_rate;
    for (std::size_t k = 0; k < kBandCount; ++k) {
        filters_[k].coefficients = compute_biquad(bands_[k], sample_rate_);
    }
}

void ParametricEq::clear_memory() {
    for (BiquadFilter& filter : filters_) {
        filter.memory.fill(BiquadMemory{});
    }
}

void ParametricEq::process(std::span<double> samples, std::size_t channels) {
    if (bypass_ || channels == 0) {
        return;
    }
    const std::size_t frames = samples.size() / channels;
    if (frames == 0) {
        return;
    }
    double* data = samples.data();
    if (kPreampGain != 1.0) {
        for (std::size_t i = 0; i < frames * channels; ++i) {
            data[i] *= kPreampGain;
        }
    }

    std::array<std::size_t, kBandCount> active{};
    std::size_t active_count = 0;
    for (std::size_t k = 0; k < kBandCount; ++k) {
        // A peaking band at 0 dB normally still counts as active: its b and a terms match each
        // other but are not the default ones.
        if (bands_[k].enabled && !filters_[k].passes_through()) {
            active[active_count++] = k;
        }
    }
    const std::span<const std::size_t> active_bands(active.data(), active_count);

    if (channels == 2) {
        // Only the first active_count entries are filled, and the span passed on stops there. With
        // no active band the frames are copied back unchanged.
        std::array<StereoStage, kBandCount> stages;
        for (std::size_t n = 0; n < active_count; ++n) {
            const BiquadFilter& f = filters_[active_bands[n]];
            const BiquadCoefficients& c = f.coefficients;
            const BiquadMemory& l = f.memory[0];
            const BiquadMemory& r = f.memory[1];
            stages[n] = {pair(c.b0, c.b0), pair(c.b1, c.b1), pair(c.b2, c.b2),
                         pair(c.a1, c.a1), pair(c.a2, c.a2), pair(l.x1, r.x1),
                         pair(l.x2, r.x2), pair(l.y1, r.y1), pair(l.y2, r.y2)};
        }
        filter_stereo(data, frames, std::span(stages.data(), active_count));
        // Without this write-back the next buffer would start from old history and the signal
        // would jump at the boundary.
        for (std::size_t n = 0; n < active_count; ++n) {
            const StereoStage& s = stages[n];
            BiquadFilter& f = filters_[active_bands[n]];
            f.memory[0] = {s.x1[0], s.x2[0], s.y1[0], s.y2[0]};
            f.memory[1] = {s.x1[1], s.x2[1], s.y1[1], s.y2[1]};
        }
    } else {
        // Channels beyond the memory slots share them, in stream order.
        double* sample = data;
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::size_t ch = 0; ch < channels; ++ch, ++sample) {
                // With ten channels, for example, channels 8 and 9 use slots 0 and 1 again.
                const std::size_t slot = ch % BiquadFilter::kMemoryChannels;
                double x = *sample;
                for (const std::size_t k : active_bands) {
                    const BiquadCoefficients& c = filters_[k].coefficients;
                    BiquadMemory& m = filters_[k].memory[slot];
                    const double y =
                        c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
                    // The right side is built in full from the old memory before m is assigned, so
                    // m.x1 and m.y1 are still the previous values.
                    m = {x, m.x1, y, m.y1};
                    x = y;
                }
                *sample = x;
            }
        }
    }

    // The check runs once per buffer, not per sample: a NaN stays in the feedback until the end of
    // this buffer, and the next one starts from zero. Mono looks at slot 0 alone.
    const std::size_t used_slots = std::min(channels, BiquadFilter::kMemoryChannels);
    for (const std::size_t k : active_bands) {
        for (std::size_t slot = 0; slot < used_slots; ++slot) {
            if (!is_finite(filters_[k].memory[slot])) {
                filters_[k].memory[slot] = BiquadMemory{};
            }
        }
    }
}

}  // namespace kestu::dsp
