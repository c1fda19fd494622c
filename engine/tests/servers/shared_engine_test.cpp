// The engine playing a queue through a real sound server (a private PipeWire and a private
// PulseAudio, each with a null sink whose monitor the test records): tracks heard whole one after
// the other, a pause that loses nothing, and a server that goes away while a track plays.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/sound_server.hpp"
#include "base/testing/sound_server_test.hpp"
#include "engine_rig.hpp"
#include "stereo_wav.hpp"

namespace kestu::engine::testing {
namespace {

using base::testing::SoundServer;

constexpr std::uint32_t kRate = 48000;

// A 16-bit 48 kHz stereo WAV of a tone pair that is never silent in any frame; `shift` tells
// one file from another.
void write_tone(const std::filesystem::path& path, std::size_t frames, double shift) {
    const auto sample = [](double value) {
        return static_cast<std::int16_t>(std::lround(value * 32767));
    };
    write_stereo_wav(path, kRate, frames, [&](std::size_t f) {
        const double t = double(f) / kRate;
        return std::pair{sample(shift + 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * t)),
                         sample(-shift + 0.5 * std::sin(2.0 * std::numbers::pi * 500.0 * t))};
    });
}

// The runs of sound in a recording, as [first, last] frame pairs, split at silences of at least
// `min_gap` frames.
std::vector<base::testing::SoundSpan> sound_runs(const std::vector<float>& samples,
                                                 std::size_t min_gap = 1) {
    std::vector<base::testing::SoundSpan> runs;
    const std::size_t frames = samples.size() / 2;
    for (std::size_t f = 0; f < frames; ++f) {
        const bool sound = std::abs(samples[2 * f]) > 1e-4f || std::abs(samples[2 * f + 1]) > 1e-4f;
        if (!sound) {
            continue;
        }
        if (!runs.empty() && f - runs.back().last <= min_gap) {
            runs.back().last = f;
        } else {
            runs.push_back({f, f});
        }
    }
    return runs;
}

class SharedEngineTest : public base::testing::SoundServerTest {
  protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The system's scheduler: the audio thread runs at real-time priority where allowed, as
        // in the program; at normal priority a busy machine starves it past what the device holds.
        engine_.emplace(EngineOptions{});
    }

    void TearDown() override { engine_.reset(); }

    const EngineHandle& handle() { return engine_->handle(); }

    std::string track(const std::string& name, std::size_t frames, double shift) {
        const auto path = server_->dir() / (name + ".wav");
        write_tone(path, frames, shift);
        return path.string();
    }

    // What a busy machine's server may skip of `frames` (5 %). PulseAudio starts each new stream
    // by rewriting what its sink had rendered, which its monitor never delivers: the first 30 to
    // 80 ms of every stream that starts with music are missing from the recording (aplay's too).
    static std::size_t missing_allowed(std::size_t frames) {
        const bool pulse = GetParam() == SoundServer::Kind::PulseAudio;
        return frames / 20 + (pulse ? 2 * kRate / 10 : 0);
    }

    // The recording once `frames` frames of sound are in (all but missing_allowed()), and 200 ms
    // more.
    std::vector<float> heard(base::testing::MonitorRecording& recording, std::size_t frames) {
        std::size_t seen = 0;
        EXPECT_TRUE(eventually(
            [&] {
                seen = 0;
                for (const auto& run : sound_runs(recording.peek())) {
                    seen += run.frames();
                }
                return seen >= frames - missing_allowed(frames);
            },
            30s))
            << "only " << seen << " of " << frames << " frames of sound were heard";
        const std::size_t until = recording.frames() + kRate / 5;
        EXPECT_TRUE(recording.wait_for_frames(until, 5s))
            << recording.frames() << " of " << until << " frames recorded" << server_->logs();
        return recording.stop();
    }

    // Plays what the queue holds until the position shown reaches `ms`, then pauses there.
    void pause_at(std::uint64_t ms) {
        ASSERT_TRUE(handle().play().has_value());
        ASSERT_TRUE(eventually([&] {
            const auto status = handle().get_status();
            return status && status->position >= core::Duration::from_millis(ms);
        }));
        ASSERT_TRUE(handle().pause().has_value());
        ASSERT_TRUE(eventually([&] { return handle().status().state == PlaybackState::Paused; }));
    }

    // Frames of sound in all.
    static std::size_t total(const std::vector<base::testing::SoundSpan>& runs) {
        std::size_t frames = 0;
        for (const auto& run : runs) {
            frames += run.frames();
        }
        return frames;
    }

    std::optional<EngineRun> engine_;
};

// Two queued tracks: each heard to its last frame, the second after a short gap, which the test
// reports.
TEST_P(SharedEngineTest, TwoQueuedTracksAreHeardWholeOneAfterTheOther) {
    constexpr std::size_t kFrames = kRate;  // 1 s each
    auto recording = server_->record();
    ASSERT_TRUE(recording) << recording.error();
    handle().add_to_queue(entry(track("a", kFrames, 0.25)), false);
    handle().add_to_queue(entry(track("b", kFrames, -0.2)), false);
    ASSERT_TRUE(handle().play().has_value());

    const std::vector<float> got = heard(*recording, 2 * kFrames);
    EXPECT_TRUE(eventually([&] { return handle().status().state == PlaybackState::Stopped; }));
    const auto runs = sound_runs(got);
    ASSERT_FALSE(runs.empty()) << "nothing was heard";
    const std::size_t heard_frames = total(runs);
    EXPECT_GE(heard_frames, 2 * kFrames - missing_allowed(2 * kFrames))
        << "frames of sound heard in all";
    EXPECT_LE(heard_frames, 2 * kFrames);
    // The first track's left channel sits above zero, the second's below: the gap is the
    // silence before the first run that belongs to the second.
    auto second = [&](const base::testing::SoundSpan& run) {
        double sum = 0;
        for (std::size_t f = run.first; f <= run.last; ++f) {
            sum += got[2 * f];
        }
        return sum < 0;
    };
    EXPECT_FALSE(second(runs.front())) << "the first track is heard first";
    EXPECT_TRUE(second(runs.back())) << "the second track is heard last";
    std::size_t gap = 0;
    for (std::size_t i = 1; i < runs.size(); ++i) {
        if (second(runs[i]) && !second(runs[i - 1])) {
            gap = runs[i].first - runs[i - 1].last - 1;
        }
    }
    std::cout << "[gap] " << SoundServer::kind_name(GetParam()) << ": " << gap << " frames ("
              << double(gap) * 1000.0 / kRate << " ms) between two queued tracks\n";
    RecordProperty("gap_frames", std::to_string(gap));
}

// A pause holds the position and loses nothing: after the resume the track goes on where the
// listener heard it stop, to its end.
TEST_P(SharedEngineTest, PauseHoldsThePositionAndLosesNothing) {
    constexpr std::size_t kFrames = 2 * kRate;
    auto recording = server_->record();
    ASSERT_TRUE(recording) << recording.error();
    handle().add_to_queue(entry(track("a", kFrames, 0.25)), false);
    ASSERT_NO_FATAL_FAILURE(pause_at(700));
    const auto at_pause = handle().get_status()->position;
    std::this_thread::sleep_for(500ms);  // time passing while paused, which must not show
    EXPECT_EQ(handle().get_status()->position, at_pause);
    ASSERT_TRUE(handle().play().has_value());

    const std::vector<float> got = heard(*recording, kFrames);
    // A paused stream that dropped what the device held would lose a quarter of a second (and
    // more on PulseAudio, whose device buffer holds 300 ms); the server itself may skip a cycle
    // on a busy machine, PulseAudio's pause (a cork) moves its read position by a few frames,
    // and its monitor misses up to a period (100 ms) of the stream's start.
    const std::size_t heard_frames = total(sound_runs(got));
    const bool pulse = GetParam() == SoundServer::Kind::PulseAudio;
    EXPECT_GE(heard_frames, kFrames - kFrames / 20 - (pulse ? kRate / 10 : 0))
        << "frames heard in all";
    EXPECT_LE(heard_frames, kFrames + kFrames / 20) << "frames heard in all";
}

// A seek while playing is heard at once: what the output and the device held of the old place
// is dropped, not played first (half a second and more).
TEST_P(SharedEngineTest, ASeekWhilePlayingIsHeardAtOnce) {
    // The first half's right channel sits above zero, the second half's below.
    constexpr std::size_t kHalf = 2 * kRate;
    const auto path = server_->dir() / "halves.wav";
    write_stereo_wav(path, kRate, 2 * kHalf, [](std::size_t f) {
        const double t = double(f) / kRate;
        const double side = f < kHalf ? 0.3 : -0.3;
        const double tone = std::sin(2.0 * std::numbers::pi * 500.0 * t);
        return std::pair{static_cast<std::int16_t>(std::lround((0.5 * tone) * 32767)),
                         static_cast<std::int16_t>(std::lround((side + 0.1 * tone) * 32767))};
    });
    auto recording = server_->record();
    ASSERT_TRUE(recording) << recording.error();
    handle().add_to_queue(entry(path.string()), false);
    ASSERT_TRUE(handle().play().has_value());
    ASSERT_TRUE(recording->wait_for_frames(0, 1s));
    ASSERT_TRUE(eventually([&] {
        const auto runs = sound_runs(recording->peek());
        return !runs.empty() && runs.back().last >= runs.front().first + kRate / 2;
    })) << "half a second of the track was never heard";
    // The recording's length stands for the time of the command (the recorder's own latency
    // makes it a little early, which only lengthens what is measured below).
    const std::size_t at_seek = recording->frames();
    ASSERT_TRUE(handle().seek(core::Duration::from_millis(2500)).has_value());

    const std::vector<float> got = heard(*recording, kRate);
    std::optional<std::size_t> last_old;
    std::optional<std::size_t> first_new;
    for (std::size_t f = at_seek; f < got.size() / 2; ++f) {
        if (got[2 * f + 1] > 0.15f) {
            last_old = f;
        } else if (got[2 * f + 1] < -0.15f && !first_new) {
            first_new = f;
        }
    }
    ASSERT_TRUE(first_new) << "the target was never heard";
    const std::size_t old_after = last_old ? *last_old + 1 - std::min(*last_old + 1, at_seek) : 0;
    std::cout << "[seek] " << SoundServer::kind_name(GetParam()) << ": the old place heard for "
              << double(old_after) * 1000.0 / kRate << " ms after the command, the new one "
              << double(*first_new - at_seek) * 1000.0 / kRate << " ms after it\n";
    // A device period or two; the ring and the device buffer together held 750 ms.
    EXPECT_LT(old_after, std::size_t{kRate / 4}) << "frames of the old place heard after the seek";
    EXPECT_LT(*first_new - at_seek, std::size_t{kRate / 4});
}

// The position the status shows is what is heard, not what was decoded: at a pause it is the
// last frame the sink received, not half a second and more beyond it.
TEST_P(SharedEngineTest, ThePositionAtAPauseIsTheLastFrameHeard) {
    // The right channel tells each frame's place: a ramp over the track.
    constexpr std::size_t kFrames = 4 * kRate;
    const auto path = server_->dir() / "ramp.wav";
    write_stereo_wav(path, kRate, kFrames, [](std::size_t f) {
        const double t = double(f) / kRate;
        const double ramp = 0.05 + 0.9 * double(f) / double(kFrames);
        return std::pair{
            static_cast<std::int16_t>(std::lround(0.5 * std::sin(2.0 * std::numbers::pi * 500.0 * t) * 32767)),
            static_cast<std::int16_t>(std::lround(ramp * 32767))};
    });
    auto recording = server_->record();
    ASSERT_TRUE(recording) << recording.error();
    handle().add_to_queue(entry(path.string()), false);
    ASSERT_NO_FATAL_FAILURE(pause_at(1200));
    // Whatever the server still had to play has reached the monitor in this time.
    ASSERT_TRUE(recording->wait_for_frames(recording->frames() + kRate / 2, 5s));
    const auto position = handle().get_status()->position;
    const std::vector<float> got = recording->stop();
    const auto runs = sound_runs(got);
    ASSERT_FALSE(runs.empty()) << "nothing was heard";
    const double ramp = got[2 * runs.back().last + 1];
    const double last_heard_ms = (ramp - 0.05) / 0.9 * double(kFrames) * 1000.0 / kRate;
    const double shown_ms = double(position.as_millis());
    std::cout << "[position] " << SoundServer::kind_name(GetParam()) << ": shown " << shown_ms
              << " ms at the pause, last heard " << last_heard_ms << " ms\n";
    // Once the status ran ahead by what the ring and the device held (674 ms); with 20 ms
    // periods on PulseAudio the sink went on for 80 ms after the position shown at the pause.
    EXPECT_NEAR(shown_ms, last_heard_ms, 50.0) << "the position shown against the one heard";
}

// Killing the server while a track plays stops playback, with the error in the status that the
// window shows (how soon is measured by bench/sound_servers.py).
TEST_P(SharedEngineTest, AServerThatGoesAwayStopsPlaybackWithTheError) {
    handle().add_to_queue(entry(track("a", 10 * kRate, 0.25)), false);
    ASSERT_TRUE(handle().play().has_value());
    ASSERT_TRUE(eventually([&] {
        const auto status = handle().get_status();
        return status && status->position >= core::Duration::from_millis(700);
    }));
    server_->kill_server();
    ASSERT_TRUE(eventually(
        [&] {
            const auto status = handle().get_status();
            return status && status->state == PlaybackState::Stopped && status->playback_error;
        },
        5s))
        << "no playback error 5 s after the server was killed";
    EXPECT_NE(handle().get_status()->playback_error->find("Audio device error"), std::string::npos)
        << *handle().get_status()->playback_error;
}

INSTANTIATE_TEST_SUITE_P(Servers, SharedEngineTest,
                         ::testing::Values(SoundServer::Kind::PipeWire,
                                           SoundServer::Kind::PulseAudio),
                         [](const auto& info) { return SoundServer::kind_name(info.param); });

}  // namespace
}  // namespace kestu::engine::testing
