// The audio thread's processing of decoded audio: the equaliser with all ten bands active, the
// crossfeed, the level meter (every fourth buffer) and the volume, on one second of stereo
// audio per iteration in buffers of 4,096 frames. The "x_realtime" counter is the number of
// seconds of audio processed per second of CPU time. Each buffer is first refilled from a
// source block, as the decoder would hand over fresh samples; the copy is part of the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "dsp/crossfeed.hpp"
#include "dsp/level_meter.hpp"
#include "dsp/parametric_eq.hpp"

namespace {

using kestu::dsp::Crossfeed;
using kestu::dsp::LevelMeter;
using kestu::dsp::ParametricEq;

constexpr std::size_t kChannels = 2;
constexpr std::size_t kFramesPerBuffer = 4096;

enum Stages : unsigned { kEq = 1, kCrossfeed = 2, kMeter = 4, kVolume = 8, kAll = 15 };

std::vector<double> source_block() {
    std::mt19937 random(1);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    std::vector<double> samples(kFramesPerBuffer * kChannels);
    for (double& s : samples) {
        s = uniform(random);
    }
    return samples;
}

void run(benchmark::State& state, unsigned stages) {
    const double rate = static_cast<double>(state.range(0));
    const auto frames_per_second = static_cast<std::size_t>(state.range(0));

    ParametricEq eq;
    eq.retune(rate);
    eq.set_bypass(false);
    for (std::size_t k = 0; k < ParametricEq::kBandCount; ++k) {
        eq.set_band_gain(k, k % 2 == 0 ? 4.5 : -3.0);
    }
    Crossfeed crossfeed;
    crossfeed.set_preset("strong");
    crossfeed.retune(rate);
    crossfeed.set_bypass(false);
    LevelMeter meter;
    const double volume = 0.5;

    const std::vector<double> source = source_block();
    std::vector<double> buffer(source.size());
    std::uint64_t buffers_decoded = 0;
    for (auto _ : state) {
        for (std::size_t done = 0; done < frames_per_second; done += kFramesPerBuffer) {
            const std::size_t frames = std::min(kFramesPerBuffer, frames_per_second - done);
            const std::span<double> samples(buffer.data(), frames * kChannels);
            std::copy_n(source.begin(), samples.size(), samples.begin());
            ++buffers_decoded;
            if (stages & kEq) {
                eq.process(samples, kChannels);
            }
            if (stages & kCrossfeed) {
                crossfeed.process(samples, kChannels);
            }
            if ((stages & kMeter) && LevelMeter::due(buffers_decoded)) {
                benchmark::DoNotOptimize(meter.measure(samples, kChannels));
            }
            if (stages & kVolume) {
                for (double& s : samples) {
                    s *= volume;
                }
            }
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AudioThreadChain(benchmark::State& state) {
    run(state, kAll);
}
BENCHMARK(BM_AudioThreadChain)->Arg(44100)->Arg(192000)->Unit(benchmark::kMillisecond);

void BM_EqualiserOnly(benchmark::State& state) {
    run(state, kEq);
}
BENCHMARK(BM_EqualiserOnly)->Arg(44100)->Arg(192000)->Unit(benchmark::kMillisecond);

void BM_CrossfeedOnly(benchmark::State& state) {
    run(state, kCrossfeed);
}
BENCHMARK(BM_CrossfeedOnly)->Arg(44100)->Arg(192000)->Unit(benchmark::kMillisecond);

void BM_MeterAndVolumeOnly(benchmark::State& state) {
    run(state, kMeter | kVolume);
}
BENCHMARK(BM_MeterAndVolumeOnly)->Arg(44100)->Arg(192000)->Unit(benchmark::kMillisecond);

// Refilling the buffers alone: the floor under every figure above.
void BM_CopyOnly(benchmark::State& state) {
    run(state, 0);
}
BENCHMARK(BM_CopyOnly)->Arg(44100)->Arg(192000)->Unit(benchmark::kMillisecond);

}  // namespace
