// Per-frame traversal of a decoded block, the way the audio thread's processing walks it,
// against a flat loop over the samples.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/buffer.hpp"

namespace {

kestu::core::AudioBuffer make_block(std::size_t frames) {
    return kestu::core::AudioBuffer(std::vector<double>(frames * 2, 0.25), 2);
}

void BM_FramesMut(benchmark::State& state) {
    auto block = make_block(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (std::span<double> frame : block.frames_mut()) {
            frame[0] *= 0.999;
            frame[1] *= 0.999;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FramesMut)->Arg(4096);

void BM_FlatSamples(benchmark::State& state) {
    auto block = make_block(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (double& sample : block.samples_mut()) {
            sample *= 0.999;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FlatSamples)->Arg(4096);

}  // namespace
