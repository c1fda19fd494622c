// The audio thread runs at real-time priority: once a track plays, it allocates nothing per
// buffer (the decoder, the DSP stages, the output and the position all reuse what they have).
// This program's operator new counts the allocations of a thread that the test marks.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <numbers>

#include "base/testing/temp_folder.hpp"
#include "engine_rig.hpp"
#include "stereo_wav.hpp"

namespace {
std::atomic<std::size_t> counted{0};
thread_local bool counting = false;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) {
        counted.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace kestu::engine::testing {
namespace {

// 10 s of a 44.1 kHz tone, played on a device that takes any rate and on one that runs at
// 48 kHz only (the output resamples); counted from the second second to the ninth.
TEST(AudioThreadAllocations, NoneOncePlayingWithOrWithoutResampling) {
    base::testing::TempFolder folder;
    const auto path = folder.path() / "ten.wav";
    constexpr std::uint32_t kRate = 44100;
    write_stereo_wav(path, kRate, 10 * kRate, [](std::size_t f) {
        const auto v = static_cast<std::int16_t>(
            std::lround(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * double(f) / kRate) * 32767));
        return std::pair{v, v};
    });
    for (const bool resampled : {false, true}) {
        SCOPED_TRACE(resampled);
        AudioRig rig;
        audio::VirtualHost fixed_host;
        audio::VirtualDevice fixed = fixed_host.add_device(
            {"Fixed 48 kHz",
             {{2, 48000, 48000, std::nullopt, audio::SampleFormat::F32}},
             audio::DefaultConfig{2, 48000, audio::SampleFormat::F32, std::nullopt},
             512});
        VirtualClock fixed_clock{fixed};
        VirtualClock& clock = resampled ? fixed_clock : rig.clock;
        EngineOptions options = rig.options();
        if (resampled) {
            options.audio.open_host = [&](output::OutputBackend)
                -> audio::Result<std::unique_ptr<audio::Host>> { return fixed_host.open(); };
        }
        // Each period the device plays is one call of the output's sleep, on the audio thread;
        // what the virtual device records meanwhile is not the audio thread's own.
        audio::VirtualDevice& device = resampled ? fixed : rig.device;
        std::atomic<double> played{0.0};  // seconds
        counted.store(0);
        options.audio.sleep = [&](std::chrono::nanoseconds) {
            counting = false;
            clock.tick();
            if (auto stream = device.last_stream()) {
                played = played + double(stream->period_frames()) / stream->config().sample_rate;
            }
            counting = played > 1.0 && played < 9.0;
        };
        {
            EngineRun engine(std::move(options));
            engine.handle().add_to_queue(entry(path.string()), false);
            ASSERT_TRUE(engine.handle().play().has_value());
            ASSERT_TRUE(eventually(
                [&] { return played > 9.0 &&
                             engine.handle().status().state == PlaybackState::Stopped; }))
                << played.load() << " s played";
        }
        EXPECT_EQ(counted.load(), 0u) << "allocations on the audio thread while it played";
    }
}

}  // namespace
}  // namespace kestu::engine::testing
