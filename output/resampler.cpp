/*
 * Converts planar float audio from one sample rate to another with a windowed-sinc filter, in
 * blocks of a fixed output size and a varying input size. The constructor tabulates the filter for
 * evenly spaced sub-sample offsets. Each process() call appends the input behind the kept history,
 * renders the block with the AVX2 or the portable kernel, then moves the history and the
 * fractional read position on. The caller must supply exactly the input count worked out at the
 * end of the previous call, or by the constructor or reset().
 */
#include "output/resampler.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kestu::output {
namespace {

// Input samples kept from one step to the next; more than the 31 that the taps reach back.
constexpr std::size_t kHistory = 64;
// Taps run from kBack samples before the output's integer position to kAhead after it.
constexpr std::size_t kBack = SincResampler::kTaps / 2 - 1;
// With 64 taps this is 32 and kBack is 31, which together with the sample at the position itself
// makes 64.
constexpr std::size_t kAhead = SincResampler::kTaps / 2;

using v4sf = float __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;
constexpr std::size_t kVectors = SincResampler::kTaps / kLanes;

// Copies instead of dereferencing a v4sf pointer, because tap windows start at any sample and need
// not be 16-byte aligned.
v4sf load(const float* at) {
    v4sf v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Zero needs its own branch, as the formula would give 0/0; it occurs at the centre tap of the row
// for offset 0.
double sinc(double x) {
    if (x == 0.0) {
        return 1.0;
    }
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// Blackman-Harris over [0, 1], squared.
double window(double x) {
    // The terms add up to 1 at x = 0.5 and to 0.00006 at both ends, so squaring leaves the centre
    // alone and pushes the edges further down.
    const double w = 0.35875 - 0.48829 * std::cos(2.0 * std::numbers::pi * x) +
                     0.14128 * std::cos(4.0 * std::numbers::pi * x) -
                     0.01168 * std::cos(6.0 * std::numbers::pi * x);
    return w * w;
}

// One step's output for up to kMaxKernelChannels planes. Every output frame n sits at
// position + n * step in the planes; its coefficients are the two table rows that bracket its
// sub-sample offset, mixed linearly, and are shared by all channels.
constexpr std::size_t kMaxKernelChannels = 8;
struct Block {
    // Holds kOversampling + 1 rows of kTaps coefficients, so each row that tap_for() picks has one
    // above it.
    const float* table;
    double position;
    double step;
    std::size_t channels;
    const float* const* planes;
    float* const* out;
};

struct Tap {
    std::size_t first;  // index of the sample under tap 0
    const float* lower;
    float mix;  // weight of the row above `lower`
};

// Splits the position of frame n into a sample index and a table row. For t = 100.25 the window
// starts at sample 69, which puts tap 31 on sample 100, and the row lies a quarter of the way up
// the table.
inline Tap tap_for(const Block& block, std::size_t n) {
    // Worked out from n each time, so rounding errors do not pile up over the block.
    const double t = block.position + double(n) * block.step;
    const double whole = std::floor(t);
    const double scaled = (t - whole) * double(SincResampler::kOversampling);
    auto row = static_cast<std::size_t>(scaled);
    if (row >= SincResampler::kOversampling) {  // t - whole rounded up to 1.0
        // The weight below then becomes 1, which selects the table's last row in full without
        // reading past it.
        row = SincResampler::kOversampling - 1;
    }
    // The subtraction is unsigned, so `whole` must be at least kBack; the position process()
    // carries over keeps to that.
    return {static_cast<std::size_t>(whole) - kBack, block.table + row * SincResampler::kTaps,
            float(scaled - double(row))};
}

void render_sse(const Block& block) {
    alignas(16) v4sf coefs[kVectors];
    for (std::size_t n = 0; n < SincResampler::kOutputFrames; ++n) {
        const Tap tap = tap_for(block, n);
        const float* upper = tap.lower + SincResampler::kTaps;
        for (std::size_t v = 0; v < kVectors; ++v) {
            const v4sf lo = load(tap.lower + v * kLanes);
            const v4sf hi = load(upper + v * kLanes);
            coefs[v] = lo + (hi - lo) * tap.mix;
        }
        for (std::size_t c = 0; c < block.channels; ++c) {
            const float* x = block.planes[c] + tap.first;
            v4sf acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
            // Four separate sums let the additions overlap instead of each waiting for the one
            // before. The stride needs kVectors to be a multiple of 4.
            for (std::size_t v = 0; v < kVectors; v += 4) {
                acc0 += coefs[v] * load(x + v * kLanes);
                acc1 += coefs[v + 1] * load(x + (v + 1) * kLanes);
                acc2 += coefs[v + 2] * load(x + (v + 2) * kLanes);
                acc3 += coefs[v + 3] * load(x + (v + 3) * kLanes);
            }
            const v4sf acc = (acc0 + acc1) + (acc2 + acc3);
            block.out[c][n] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        }
    }
}

// Eight partial sums of the 64-tap product; the caller adds them up.
__attribute__((target("avx2,fma"))) inline __m256 dot8(const __m256* coefs, const float* x) {
    constexpr std::size_t kWide = SincResampler::kTaps / 8;
    // The first two products start the sums, hence the loop begins at 2.
    __m256 acc0 = _mm256_mul_ps(coefs[0], _mm256_loadu_ps(x));
    __m256 acc1 = _mm256_mul_ps(coefs[1], _mm256_loadu_ps(x + 8));
    for (std::size_t v = 2; v < kWide; v += 2) {
        acc0 = _mm256_fmadd_ps(coefs[v], _mm256_loadu_ps(x + v * 8), acc0);
        acc1 = _mm256_fmadd_ps(coefs[v + 1], _mm256_loadu_ps(x + (v + 1) * 8), acc1);
    }
    return _mm256_add_ps(acc0, acc1);
}

// Compiled for AVX2 and FMA whatever the build's baseline is, so it may run only after
// has_avx2_fma() has answered true; other processors would fault on its instructions.
__attribute__((target("avx2,fma"))) void render_avx2(const Block& block) {
    constexpr std::size_t kWide = SincResampler::kTaps / 8;
    __m256 coefs[kWide];
    for (std::size_t n = 0; n < SincResampler::kOutputFrames; ++n) {
        const Tap tap = tap_for(block, n);
        const float* upper = tap.lower + SincResampler::kTaps;
        const __m256 mix = _mm256_set1_ps(tap.mix);
        for (std::size_t v = 0; v < kWide; ++v) {
            const __m256 lo = _mm256_loadu_ps(tap.lower + v * 8);
            const __m256 hi = _mm256_loadu_ps(upper + v * 8);
            coefs[v] = _mm256_fmadd_ps(_mm256_sub_ps(hi, lo), mix, lo);
        }
        // Channels in pairs share the horizontal sums.
        std::size_t c = 0;
        for (; c + 1 < block.channels; c += 2) {
            const __m256 a = dot8(coefs, block.planes[c] + tap.first);
            const __m256 b = dot8(coefs, block.planes[c + 1] + tap.first);
            // Within each 128-bit half this gives two pair sums of a, then two of b. Adding the
            // halves and pairing once more leaves the total of a in lane 0 and that of b in lane
            // 1.
            const __m256 h = _mm256_hadd_ps(a, b);
            __m128 sum = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
            sum = _mm_hadd_ps(sum, sum);
            block.out[c][n] = _mm_cvtss_f32(sum);
            block.out[c + 1][n] = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, 1));
        }
        // An odd channel count leaves one channel over, whose four remaining sums take two
        // pairings to fold into one.
        if (c < block.channels) {
            const __m256 a = dot8(coefs, block.planes[c] + tap.first);
            __m128 sum = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
            sum = _mm_hadd_ps(sum, sum);
            sum = _mm_hadd_ps(sum, sum);
            block.out[c][n] = _mm_cvtss_f32(sum);
        }
    }
}

// Shared by all resamplers in the process. Relaxed order is enough because no other data depends
// on the flag.
std::atomic<bool> portable_only{false};

// The processor is asked once, while the flag is read on each call and so can change between
// blocks.
bool has_avx2_fma() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported && !portable_only.load(std::memory_order_relaxed);
}

}  // namespace

std::expected<SincResampler, std::string> SincResampler::create(double ratio,
                                                                std::size_t channels) {
    // The finiteness test also stops NaN, which the comparison with zero would let through.
    if (!std::isfinite(ratio) || ratio <= 0.0) {
        return std::unexpected(fmt::format("invalid resampling ratio {}", ratio));
    }
    if (channels == 0) {
        return std::unexpected(std::string("no channels to resample"));
    }
    // When the rate goes down, the filter must also remove what the output rate cannot carry.
    // Going from 96000 to 48000 Hz has ratio 0.5, which halves the cutoff and makes the step 2
    // input samples per output frame.
    const double cutoff = ratio < 1.0 ? kCutoff * ratio : kCutoff;
    return SincResampler(1.0 / ratio, channels, cutoff);
}

SincResampler::SincResampler(double step, std::size_t channels, double cutoff)
    : step_(step), channels_(channels), cutoff_(cutoff), position_(double(kHistory)) {
    // The extra row is for offset 1.0, the upper neighbour of the last interval.
    table_.resize((kOversampling + 1) * kTaps);
    for (std::size_t p = 0; p <= kOversampling; ++p) {
        const double offset = double(p) / double(kOversampling);
        float* row = &table_[p * kTaps];
        double sum = 0.0;
        std::vector<double> taps(kTaps);
        for (std::size_t j = 0; j < kTaps; ++j) {
            // Distance from the output position to the input sample under tap j.
            const double d = offset + double(kBack) - double(j);
            // Maps distances from -32 to 32 onto the window's range of 0 to 1, given 64 taps.
            const double x = (d + double(kTaps / 2)) / double(kTaps);
            taps[j] = cutoff * sinc(cutoff * d) * window(x);
            sum += taps[j];
        }
        // Unity gain at DC for every sub-sample position.
        for (std::size_t j = 0; j < kTaps; ++j) {
            // Since each row sums to 1, so does any linear mix of two rows, apart from float
            // rounding.
            row[j] = float(taps[j] / sum);
        }
    }
    // The first step reads kAhead samples beyond its last output on top of the history; later
    // steps start with the position just below kHistory - kAhead.
    max_input_ = std::size_t(std::ceil(double(kOutputFrames) * step_)) + kHistory + 2;
    // Sized for the largest step, so process() never has to grow it. The zeros in front act as
    // silence before the first sample.
    work_.assign(channels_, std::vector<float>(kHistory + max_input_, 0.0f));
    compute_next_input();
}

// Finds how many new samples the block's last frame needs beyond the history. At step 1 and N
// output frames, the first call starts at 64 and needs N + 32; the next starts at 32 and needs N.
void SincResampler::compute_next_input() {
    const double last = position_ + double(kOutputFrames - 1) * step_;
    const auto last_index = static_cast<std::size_t>(std::floor(last));
    const std::size_t end = last_index + kAhead + 1;  // one past the last sample read
    next_input_ = end > kHistory ? end - kHistory : 0;
}

std::expected<void, std::string> SincResampler::process(
    std::span<const std::span<const float>> input, std::span<const std::span<float>> output) {
    // All checks come before the first write, so a refused call leaves the stream state as it was.
    if (input.size() != channels_ || output.size() != channels_) {
        return std::unexpected(fmt::format("expected {} channels, got {} in and {} out", channels_,
                                           input.size(), output.size()));
    }
    for (std::size_t c = 0; c < channels_; ++c) {
        if (input[c].size() != next_input_) {
            return std::unexpected(fmt::format("channel {}: expected {} input frames, got {}", c,
                                               next_input_, input[c].size()));
        }
        if (output[c].size() < kOutputFrames) {
            return std::unexpected(fmt::format("channel {}: output block of {} frames is below {}",
                                               c, output[c].size(), kOutputFrames));
        }
    }
    const std::size_t consumed = next_input_;
    for (std::size_t c = 0; c < channels_; ++c) {
        std::copy(input[c].begin(), input[c].end(), work_[c].begin() + kHistory);
    }

    const float* planes[kMaxKernelChannels];
    float* outs[kMaxKernelChannels];
    // Ten channels run as groups of 8 and 2. Each group starts from the same position_, which
    // therefore moves on only after the loop.
    for (std::size_t first = 0; first < channels_; first += kMaxKernelChannels) {
        const std::size_t count = std::min(kMaxKernelChannels, channels_ - first);
        for (std::size_t c = 0; c < count; ++c) {
            planes[c] = work_[first + c].data();
            outs[c] = output[first + c].data();
        }
        const Block block{table_.data(), position_, step_, count, planes, outs};
        if (has_avx2_fma()) {
            render_avx2(block);
        } else {
            render_sse(block);
        }
    }

    // Keep the last kHistory samples for the next step's taps.
    for (std::size_t c = 0; c < channels_; ++c) {
        // The ranges overlap when fewer than kHistory samples were consumed, which rules out
        // memcpy.
        std::memmove(work_[c].data(), work_[c].data() + consumed, kHistory * sizeof(float));
    }
    // Rebases the position onto the shifted planes. It comes to 31 plus the fraction of the last
    // frame's position plus one step, so it stays small however long the stream runs.
    position_ += double(kOutputFrames) * step_ - double(consumed);
    compute_next_input();
    return {};
}

// Keeps the table and forgets the signal. The input count returns to the larger one of a first
// step, so a count read earlier no longer holds.
void SincResampler::reset() {
    for (auto& plane : work_) {
        std::fill(plane.begin(), plane.end(), 0.0f);
    }
    position_ = double(kHistory);
    compute_next_input();
}

void SincResampler::use_portable_kernel_for_testing(bool portable) {
    portable_only.store(portable, std::memory_order_relaxed);
}

}  // namespace kestu::output
