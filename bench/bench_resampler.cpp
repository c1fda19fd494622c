// The shared-mode resampler against libsoxr (high quality) at 44.1 -> 48 kHz and 96 -> 44.1 kHz:
// throughput of each on one second of stereo input per iteration, the ratio between them, and
// the THD+N of a 1 kHz sine at -6 dBFS through each.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "output/resampler.hpp"

namespace {

using kestu::output::SincResampler;

// The timed runs feed the same sine to both channels. The distortion runs in main use a single
// channel.
constexpr std::size_t kChannels = 2;

struct Conversion {
    double in_rate;
    double out_rate;
};
// Rates pass through integer benchmark arguments and are printed as ints, so keep them whole
// numbers.
constexpr Conversion kConversions[] = {{44100, 48000}, {96000, 44100}};

// The sine starts at phase zero, and amplitude is the linear peak: 0.5 is 20·log10(0.5), about -6
// dB relative to full scale.
std::vector<float> sine(double frequency, double rate, std::size_t frames, double amplitude) {
    std::vector<float> samples(frames);
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = float(amplitude * std::sin(w * double(i)));
    }
    return samples;
}

// Residual after the best-fitting sine at `frequency` (and a constant), relative to that sine.
double thd_n_db(std::span<const float> samples, double frequency, double rate) {
    // Radians per sample, so `rate` must be the rate of the samples passed in: the output rate for
    // a resampled signal.
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    // Sums for a least-squares fit of x0·sin + x1·cos + x2. Fitting sine and cosine together
    // absorbs any gain and phase shift, so a resampler's delay does not count as distortion.
    double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, ys = 0, yc = 0, y1 = 0;
    const double n = double(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double s = std::sin(w * double(i)), c = std::cos(w * double(i));
        ss += s * s, sc += s * c, cc += c * c, s1 += s, c1 += c;
        ys += samples[i] * s, yc += samples[i] * c, y1 += samples[i];
    }
    // Solve the 3x3 normal equations [ss sc s1; sc cc c1; s1 c1 n] x = [ys yc y1].
    double m[3][4] = {{ss, sc, s1, ys}, {sc, cc, c1, yc}, {s1, c1, n, y1}};
    // Forward elimination without row swaps. It relies on the diagonal dominating, which holds
    // over many whole periods: for 192000 samples of 1 kHz at 48 kHz the diagonal is about 96000,
    // 96000 and 192000, and the other entries are near zero.
    for (int col = 0; col < 3; ++col) {
        for (int row = col + 1; row < 3; ++row) {
            const double f = m[row][col] / m[col][col];
            for (int k = col; k < 4; ++k) {
                m[row][k] -= f * m[col][k];
            }
        }
    }
    double x[3];
    // Back substitution runs from the last row up, because each unknown needs the ones after it.
    for (int row = 2; row >= 0; --row) {
        double v = m[row][3];
        for (int k = row + 1; k < 3; ++k) {
            v -= m[row][k] * x[k];
        }
        x[row] = v / m[row][row];
    }
    // The constant x[2] is taken out of the error but not added to the signal, so a DC offset
    // affects neither sum.
    double residual = 0, signal = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double fitted = x[0] * std::sin(w * double(i)) + x[1] * std::cos(w * double(i));
        const double e = samples[i] - fitted - x[2];
        residual += e * e;
        signal += fitted * fitted;
    }
    // Both sums are powers, hence 10 and not 20: a residual of 1e-10 of the signal gives -100 dB.
    return 10.0 * std::log10(residual / signal);
}

// Runs `input` through our resampler in whole steps; `planes` channels of the same signal.
std::vector<float> ours(SincResampler& resampler, std::span<const float> input) {
    std::vector<float> out;
    // `outs` holds spans into these blocks, so they must not be resized while the loop runs.
    std::vector<std::vector<float>> blocks(resampler.channels(),
                                           std::vector<float>(resampler.output_frames()));
    std::vector<std::span<const float>> ins(resampler.channels());
    std::vector<std::span<float>> outs(blocks.begin(), blocks.end());
    std::size_t at = 0;
    // The input needed is asked anew before each step, since it may differ from one step to the
    // next. `at` never passes the end, so the unsigned subtraction cannot wrap. A tail shorter
    // than one step is dropped, not flushed.
    while (input.size() - at >= resampler.input_frames_next()) {
        const std::size_t need = resampler.input_frames_next();
        for (auto& in : ins) {
            in = input.subspan(at, need);
        }
        if (!resampler.process(ins, outs)) {
            std::abort();
        }
        // Every channel got the same input, so the first one stands for them all.
        out.insert(out.end(), blocks[0].begin(), blocks[0].end());
        at += need;
    }
    return out;
}

soxr_t make_soxr(const Conversion& c, unsigned channels) {
    // The _S formats mean split channels: soxr_process then takes an array with one pointer per
    // channel, not interleaved samples.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread, so the comparison is per core. The caller owns the returned handle and must pass
    // it to soxr_delete.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(c.in_rate, c.out_rate, channels, &error, &io, &quality, &runtime);
    if (error != nullptr) {
        std::fprintf(stderr, "soxr_create: %s\n", error);
        std::abort();
    }
    return soxr;
}

// Runs `input` through soxr as one channel and flushes it.
std::vector<float> soxr_run(const Conversion& c, std::span<const float> input) {
    soxr_t soxr = make_soxr(c, 1);
    // Expected length plus slack: 960000 frames from 96 to 44.1 kHz give 441000 + 4096.
    std::vector<float> out(std::size_t(double(input.size()) * c.out_rate / c.in_rate) + 4096);
    const float* in_planes[1] = {input.data()};
    float* out_planes[1] = {out.data()};
    std::size_t done_in = 0, done_out = 0, total = 0;
    soxr_process(soxr, in_planes, input.size(), &done_in, out_planes, out.size(), &done_out);
    total += done_out;
    out_planes[0] = out.data() + total;
    // A null input marks the end of the stream and drains the samples soxr still holds. They go
    // after the first call's output, and done_out is overwritten, so the total is added up after
    // each call.
    soxr_process(soxr, nullptr, 0, nullptr, out_planes, out.size() - total, &done_out);
    total += done_out;
    soxr_delete(soxr);
    out.resize(total);
    return out;
}

void BM_Ours(benchmark::State& state) {
    const Conversion c{double(state.range(0)), double(state.range(1))};
    // The ratio is output over input, about 1.088 for 44.1 -> 48 kHz.
    auto resampler = SincResampler::create(c.out_rate / c.in_rate, kChannels);
    const auto input = sine(1000.0, c.in_rate, std::size_t(c.in_rate), 0.5);
    std::vector<std::vector<float>> blocks(kChannels, std::vector<float>(1024));
    std::vector<std::span<const float>> ins(kChannels);
    std::vector<std::span<float>> outs(blocks.begin(), blocks.end());
    for (auto _ : state) {
        std::size_t at = 0;
        while (input.size() - at >= resampler->input_frames_next()) {
            const std::size_t need = resampler->input_frames_next();
            for (auto& in : ins) {
                in = std::span(input).subspan(at, need);
            }
            (void)resampler->process(ins, outs);
            benchmark::DoNotOptimize(blocks[0].data());
            at += need;
        }
    }
    // Counts frames, not samples times channels. The library turns this into the items_per_second
    // counter that Collector reads.
    state.SetItemsProcessed(state.iterations() * std::int64_t(input.size()));
}

void BM_Soxr(benchmark::State& state) {
    const Conversion c{double(state.range(0)), double(state.range(1))};
    soxr_t soxr = make_soxr(c, kChannels);
    const auto input = sine(1000.0, c.in_rate, std::size_t(c.in_rate), 0.5);
    std::vector<float> out(std::size_t(c.out_rate) + 4096);
    const float* in_planes[kChannels] = {input.data(), input.data()};
    std::vector<float> out2(out.size());
    float* out_planes[kChannels] = {out.data(), out2.data()};
    for (auto _ : state) {
        std::size_t done_in = 0, done_out = 0;
        // The stream is never ended here, so the same handle carries on from one iteration to the
        // next.
        soxr_process(soxr, in_planes, input.size(), &done_in, out_planes, out.size(), &done_out);
        benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(soxr);
    state.SetItemsProcessed(state.iterations() * std::int64_t(input.size()));
}

// Must match the suffix the library builds from Args, as in "BM_Ours/44100/48000", because main
// looks rates up by that name.
std::string fmt_args(const Conversion& c) {
    return std::to_string(int(c.in_rate)) + "/" + std::to_string(int(c.out_rate));
}

void register_all() {
    for (const auto& c : kConversions) {
        for (auto* fn : {&BM_Ours, &BM_Soxr}) {
            // Adding Iterations or MinTime here would lengthen the reported name and break the
            // lookup in main.
            benchmark::RegisterBenchmark(fn == &BM_Ours ? "BM_Ours" : "BM_Soxr", fn)
                ->Args({std::int64_t(c.in_rate), std::int64_t(c.out_rate)})
                ->Unit(benchmark::kMillisecond);
        }
    }
}

// Keeps each run's input frames per second, by benchmark name.
class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
                // With repetitions, a later run of the same name replaces the earlier rate.
                rates[run.benchmark_name()] = it->second.value;
            }
        }
        // Passing the runs on keeps the usual console table.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    Collector collector;
    // Must come before the table below, which reads the rates collected here.
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    std::printf("\n%-18s %14s %14s %8s %12s %12s\n", "conversion", "ours frames/s", "soxr frames/s",
                "ours/soxr", "THD+N ours", "THD+N soxr");
    for (const auto& c : kConversions) {
        const std::string args = fmt_args(c);
        // A benchmark left out by a filter has no entry, so operator[] yields 0. The ratio below
        // is then printed as 0 instead of dividing by zero.
        const double ours_rate = collector.rates["BM_Ours/" + args];
        const double soxr_rate = collector.rates["BM_Soxr/" + args];

        // Ten seconds of the sine; measure a steady stretch of 4 s past the start-up.
        const auto input = sine(1000.0, c.in_rate, std::size_t(c.in_rate) * 10, 0.5);
        auto resampler = SincResampler::create(c.out_rate / c.in_rate, 1);
        const auto a = ours(*resampler, input);
        const auto b = soxr_run(c, input);
        // Seconds 1 to 5 of the output: samples 48000 up to 240000 at 48 kHz, which is 4000 whole
        // periods of the sine.
        const std::size_t from = std::size_t(c.out_rate), length = std::size_t(c.out_rate) * 4;
        const double thd_ours = thd_n_db(std::span(a).subspan(from, length), 1000.0, c.out_rate);
        const double thd_soxr = thd_n_db(std::span(b).subspan(from, length), 1000.0, c.out_rate);
        std::printf(
            "%-18s %14.4g %14.4g %8.2f %9.1f dB %9.1f dB\n",
            (std::to_string(int(c.in_rate)) + "->" + std::to_string(int(c.out_rate))).c_str(),
            ours_rate, soxr_rate, soxr_rate > 0 ? ours_rate / soxr_rate : 0.0, thd_ours, thd_soxr);
    }
    return 0;
}
