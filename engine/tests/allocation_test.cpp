// The audio thread runs at real-time priority: once a track plays, it allocates nothing per
// buffer (the decoder, the DSP stages, the output and the position all reuse what they have).
// This program's operator new counts the allocations of a thread that the test marks; what a C
// library allocates with malloc inside its own calls is not counted.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "base/testing/spawn.hpp"
#include "base/testing/temp_folder.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "engine_rig.hpp"
#include "stereo_wav.hpp"

// ThreadSanitizer brings its own operator new and delete, which the linker would find twice:
// under it nothing is counted and the tests are skipped.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTU_ALLOCATOR_TAKEN 1
#endif
#endif

namespace {
std::atomic<std::size_t> counted{0};
thread_local bool counting = false;
#ifdef KESTU_ALLOCATOR_TAKEN
constexpr bool kCounts = false;
#else
constexpr bool kCounts = true;
#endif
}  // namespace

#ifndef KESTU_ALLOCATOR_TAKEN
void* operator new(std::size_t size) {
    if (counting) {
        counted.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (counting) {
        counted.fetch_add(1, std::memory_order_relaxed);
    }
    const auto alignment = static_cast<std::size_t>(align);
    if (void* memory =
            std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
#endif

namespace kestu::engine::testing {
namespace {

// Plays `track` on `device` (whose clock the output's sleep drives) to its end and answers the
// allocations made on the audio thread from the second second played to the eighth. `settings`
// runs before the track starts and again (uncounted) once 3 s have played.
// Each period the device plays is one call of the output's sleep, on the audio thread; what the
// virtual device records meanwhile is not the audio thread's own.
std::size_t allocations_while_playing(
    EngineOptions options, audio::VirtualDevice& device, VirtualClock& clock, QueueTrack track,
    std::function<void(const EngineHandle&)> settings = [](const EngineHandle&) {}) {
    std::atomic<double> played{0.0};  // seconds
    std::atomic<const EngineHandle*> handle{nullptr};
    bool changed = false;
    counted.store(0);
    options.audio.sleep = [&](std::chrono::nanoseconds) {
        counting = false;
        clock.tick();
        if (auto stream = device.last_stream()) {
            played = played + double(stream->period_frames()) / stream->config().sample_rate;
        }
        if (played > 3.0 && !std::exchange(changed, true)) {
            settings(*handle.load());
        }
        counting = played > 1.0 && played < 8.0;
    };
    EngineRun engine(std::move(options));
    handle = &engine.handle();
    settings(engine.handle());
    engine.handle().add_to_queue(std::move(track), false);
    EXPECT_TRUE(engine.handle().play().has_value());
    EXPECT_TRUE(eventually([&] {
        return played > 8.0 && engine.handle().status().state == PlaybackState::Stopped;
    })) << played.load()
        << " s played";
    EXPECT_EQ(engine.handle().status().playback_error, std::nullopt);
    return counted.load();
}

constexpr std::uint32_t kTenSecondsRate = 44100;

// A 10 s 44.1 kHz stereo WAV in the folder, each frame given by `sample`.
template <class Sample>
std::filesystem::path ten_seconds(const base::testing::TempFolder& folder, Sample sample) {
    auto path = folder.path() / "ten.wav";
    write_stereo_wav(path, kTenSecondsRate, 10 * kTenSecondsRate, sample);
    return path;
}

// 10 s of a 44.1 kHz tone, played on a device that takes any rate and on one that runs at
// 48 kHz only (the output resamples).
TEST(AudioThreadAllocations, NoneOncePlayingWithOrWithoutResampling) {
    if (!kCounts) {
        GTEST_SKIP() << "ThreadSanitizer's allocator is not counted";
    }
    base::testing::TempFolder folder;
    const auto path = ten_seconds(folder, [](std::size_t f) {
        const auto v = static_cast<std::int16_t>(std::lround(
            0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * double(f) / kTenSecondsRate) * 32767));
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
        EngineOptions options = rig.options();
        if (resampled) {
            options.audio.open_host =
                [&](output::OutputBackend) -> audio::Result<std::unique_ptr<audio::Host>> {
                return fixed_host.open();
            };
        }
        EXPECT_EQ(
            allocations_while_playing(std::move(options), resampled ? fixed : rig.device,
                                      resampled ? fixed_clock : rig.clock, entry(path.string())),
            0u)
            << "allocations on the audio thread while it played";
    }
}

// The equaliser, the crossfeed and the volume on, and changed while the track plays: the audio
// thread's copies take the new settings without allocating.
TEST(AudioThreadAllocations, NoneWithTheFiltersOnAndChangedWhilePlaying) {
    if (!kCounts) {
        GTEST_SKIP() << "ThreadSanitizer's allocator is not counted";
    }
    base::testing::TempFolder folder;
    const auto path = ten_seconds(folder, [](std::size_t f) {
        const auto v = static_cast<std::int16_t>((f * 37) % 20000);
        return std::pair{v, static_cast<std::int16_t>(-v)};
    });
    int round = 0;
    const auto settings = [&](const EngineHandle& handle) {
        ++round;
        (void)handle.set_eq_enabled(false);
        (void)handle.set_crossfeed_enabled(false);
        (void)handle.set_eq_band_gain(2, round * 3.0);
        (void)handle.set_crossfeed_preset(round == 1 ? "medium" : "strong");
        (void)handle.set_volume(round == 1 ? 0.8 : 0.6);
    };
    AudioRig rig;
    EXPECT_EQ(allocations_while_playing(rig.options(), rig.device, rig.clock, entry(path.string()),
                                        settings),
              0u)
        << "allocations on the audio thread while it played";
    EXPECT_EQ(round, 2);
}

// One container and codec, made by ffmpeg from 10 s of a tone; `ffmpeg` marks the files that
// only FFmpeg decodes (and those it is tried first for), played with FFmpeg loaded; `cue` plays
// the stretch from 0.5 s to 9.5 s, as a CUE track does.
struct Format {
    std::string name;  // also the file's extension
    std::string file;
    std::vector<std::string> encode;
    bool ffmpeg = false;
    bool cue = false;
};

void PrintTo(const Format& format, std::ostream* out) {
    *out << format.name;
}

class FormatAllocations : public ::testing::TestWithParam<Format> {};

// FFmpeg loaded from Debian's folder and never unloaded (its libraries keep what they allocate
// while they load in their globals).
void load_ffmpeg() {
    const std::filesystem::path folder = "/usr/lib/x86_64-linux-gnu";
    const decoder::ffmpeg::FfmpegStatus status = decoder::ffmpeg::FfmpegLibrary::load(folder);
    ASSERT_TRUE(status.available) << status.error.value_or("");
    ASSERT_NE(
        dlopen((folder / "libavformat.so.59").c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE),
        nullptr);
}

TEST_P(FormatAllocations, NoneOncePlaying) {
    if (!kCounts) {
        GTEST_SKIP() << "ThreadSanitizer's allocator is not counted";
    }
    const Format& format = GetParam();
    base::testing::TempFolder folder;
    const std::string path = (folder.path() / format.file).string();
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error",
                                     "-f",     "lavfi",    "-i", "sine=f=440:r=44100:d=10",
                                     "-ac",    "2"};
    args.insert(args.end(), format.encode.begin(), format.encode.end());
    args.push_back(path);
    ASSERT_TRUE(base::testing::run(args, base::testing::Output::Shown)) << "ffmpeg failed";
    if (format.ffmpeg) {
        load_ffmpeg();
        if (HasFatalFailure()) {
            return;
        }
    }
    AudioRig rig;
    QueueTrack track = format.cue ? QueueTrack::for_file(path, 500, 9500) : entry(path);
    EXPECT_EQ(allocations_while_playing(rig.options(), rig.device, rig.clock, std::move(track)), 0u)
        << "allocations on the audio thread while " << format.name << " played";
}

std::vector<Format> formats() {
    return {
        {"wav_s16", "t.wav", {"-c:a", "pcm_s16le"}},
        {"wav_s24", "t.wav", {"-c:a", "pcm_s24le"}},
        {"aiff", "t.aiff", {}},
        {"flac", "t.flac", {"-c:a", "flac"}},
        {"ogg_flac", "t.oga", {"-c:a", "flac", "-f", "ogg"}},
        {"mp3", "t.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"ogg_vorbis", "t.ogg", {"-c:a", "libvorbis"}},
        {"aac_adts", "t.aac", {"-c:a", "aac", "-b:a", "96k"}},
        {"m4a_aac", "t.m4a", {"-c:a", "aac", "-b:a", "96k"}},
        {"m4a_alac", "t.m4a", {"-c:a", "alac"}},
        {"caf_pcm", "t.caf", {"-c:a", "pcm_s16le"}},
        {"caf_alac", "t.caf", {"-c:a", "alac"}},
        {"mka_flac", "t.mka", {"-c:a", "flac"}},
        {"mka_pcm", "t.mka", {"-c:a", "pcm_s16le"}},
        {"webm_vorbis", "t.webm", {"-c:a", "libvorbis"}},
        {"cue_flac", "t.flac", {"-c:a", "flac"}, false, true},
        {"ffmpeg_opus", "t.opus", {"-c:a", "libopus", "-ar", "48000"}, true},
        {"ffmpeg_webm_opus", "t.webm", {"-c:a", "libopus", "-ar", "48000"}, true},
        {"ffmpeg_wavpack", "t.wv", {"-c:a", "wavpack"}, true},
        {"ffmpeg_wma", "t.wma", {"-c:a", "wmav2"}, true},
        {"ffmpeg_m4a_aac", "t.m4a", {"-c:a", "aac", "-b:a", "96k"}, true},
        {"ffmpeg_m4a_alac", "t.m4a", {"-c:a", "alac"}, true},
        {"ffmpeg_cue_wma", "t.wma", {"-c:a", "wmav2"}, true, true},
    };
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatAllocations, ::testing::ValuesIn(formats()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestu::engine::testing
