// CueDecoder over a counting stand-in decoder (long files, exact frames) and over a real file
// decoded by FFmpeg.

#include "decoder/cue_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "decoder/ffmpeg/decoder.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "ffmpeg_testing.hpp"

namespace kestu::decoder {
namespace {

using core::AudioBuffer;
using core::AudioError;
using core::AudioResult;
using core::Duration;

// Tests CueDecoder, which presents a stretch of another decoder's stream as a track with its own
// zero and length. Most cases use CountingDecoder, whose samples are their own frame numbers, so a
// sample tells where in the inner stream it came from. make_track() wraps one and keeps a pointer
// to it, through which a test reads the seeks that reached it or makes them fail; drain() plays a
// track to its end. The last fixture repeats the main cases on a WAV file, comparing the samples
// with a computed tone.
Duration secs(std::uint64_t s) {
    return Duration::from_secs(s);
}
Duration millis(std::uint64_t ms) {
    return Duration::from_millis(ms);
}

// Mono at 1000 Hz in buffers of 1000 frames (one second); each sample holds its frame number.
class CountingDecoder final : public core::AudioDecoder {
  public:
    // With duration_known false the format has no duration, though the stream still ends after
    // total_frames; an open-ended track then has no length to work from.
    CountingDecoder(std::uint64_t total_frames, bool duration_known) : total_frames_(total_frames) {
        format_.codec = "FLAC";
        format_.path = "/music/album.flac";
        format_.sample_rate = 1000;
        format_.layout = core::ChannelLayout::kMono;
        format_.channels = 1;
        format_.bit_depth = core::BitDepth::kBits24;
        if (duration_known) {
            format_.duration = Duration::from_frames(total_frames, 1000);
        }
    }

    const core::TrackFormat& format() const override { return format_; }
    AudioResult<std::optional<AudioBuffer>> next_buffer() override {
        // The end of the stream is an empty optional, not an error.
        if (frame_ >= total_frames_) {
            return std::nullopt;
        }
        std::vector<double> samples;
        // Stops at 1000 frames or at the end, so a last buffer may be shorter: 2500 frames come as
        // 1000, 1000 and 500.
        for (std::uint64_t i = 0; i < 1000 && frame_ < total_frames_; ++i) {
            samples.push_back(static_cast<double>(frame_++));
        }
        return AudioBuffer(std::move(samples), 1);
    }
    AudioResult<void> seek(Duration position) override {
        // Refuses before anything changes, so a failed seek is not recorded and the frame stays
        // where it was.
        if (fail_seeks) {
            return std::unexpected(AudioError::decode("Seek failed: error -1"));
        }
        sought.push_back(position);
        // One frame lasts a millisecond: 61.5 s gives 61000 + 500 = 61500, and parts below a
        // millisecond are dropped. The target is not limited to the length; a frame past the end
        // simply counts as finished.
        frame_ = position.seconds() * 1000 + position.nanos() / 1'000'000;
        return {};
    }
    Duration position() const override { return Duration::from_frames(frame_, 1000); }
    bool is_finished() const override { return frame_ >= total_frames_; }
    // Passes through seek(), so a reset shows up in sought and obeys fail_seeks too.
    AudioResult<void> reset() override { return seek(Duration::zero()); }

    std::vector<Duration> sought;
    bool fail_seeks = false;

  private:
    core::TrackFormat format_;
    std::uint64_t total_frames_;
    std::uint64_t frame_ = 0;
};

struct Track {
    std::unique_ptr<CueDecoder> cue;
    // Not owned: the decoder belongs to cue and lives as long as it does, so a test uses this
    // pointer only after checking that cue is set.
    CountingDecoder* inner;
};

Track make_track(Duration start, std::optional<Duration> end, bool duration_known = true) {
    auto inner = std::make_unique<CountingDecoder>(300'000, duration_known);  // 300 s
    // Taken before the move, which leaves inner null.
    CountingDecoder* raw = inner.get();
    auto cue = CueDecoder::create(std::move(inner), start, end);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the null cue stops the test at the caller's own ASSERT_TRUE.
    EXPECT_TRUE(cue);
    return {cue ? std::move(*cue) : nullptr, raw};
}

std::vector<double> drain(core::AudioDecoder& decoder) {
    std::vector<double> out;
    while (true) {
        auto next = decoder.next_buffer();
        EXPECT_TRUE(next);
        // An error ends the loop just as the end of the stream does, so a failing decoder cannot
        // keep it running; the samples gathered so far are returned.
        if (!next || !*next) {
            return out;
        }
        const auto samples = (*next)->samples();
        out.insert(out.end(), samples.begin(), samples.end());
    }
}

TEST(CueDecoder, TrackWithAnEnd) {
    Track t = make_track(secs(60), secs(120));
    ASSERT_TRUE(t.cue);
    // Creating the track makes exactly one seek, to its start.
    EXPECT_EQ(t.inner->sought, std::vector<Duration>{secs(60)});
    EXPECT_EQ(t.cue->position(), Duration::zero());

    core::TrackFormat expected = t.inner->format();
    // The track takes over the inner format except for the duration, which is 120 - 60 = 60 s.
    expected.duration = secs(60);
    EXPECT_EQ(t.cue->format(), expected);
    EXPECT_EQ(t.cue->spec(), t.inner->spec());

    auto first = t.cue->next_buffer();
    ASSERT_TRUE(first && *first);
    // Frame 60000 is 60 s at 1000 Hz, so the audio begins exactly at the start of the track.
    EXPECT_EQ((*first)->samples()[0], 60000.0);
    EXPECT_EQ(t.cue->position(), secs(1));

    ASSERT_TRUE(t.cue->seek(secs(30)));
    // Track time is shifted by the start: 60 + 30 = 90 s.
    EXPECT_EQ(t.inner->sought.back(), secs(90));
    EXPECT_EQ(t.cue->position(), secs(30));
    EXPECT_FALSE(t.cue->is_finished());

    // Beyond the length: the inner decoder goes to the end of the track.
    ASSERT_TRUE(t.cue->seek(secs(90)));
    // 60 + 90 = 150 s would lie in the next track, so the target is held at 120 s and the position
    // at the length of 60 s.
    EXPECT_EQ(t.inner->sought.back(), secs(120));
    EXPECT_EQ(t.cue->position(), secs(60));
    EXPECT_TRUE(t.cue->is_finished());
    auto after = t.cue->next_buffer();
    ASSERT_TRUE(after);
    // The inner decoder still has 180 s of audio here, so it is the track's own end that stops
    // playback.
    EXPECT_FALSE(*after);

    ASSERT_TRUE(t.cue->reset());
    // A reset goes to the start of the track, not to the start of the file.
    EXPECT_EQ(t.inner->sought.back(), secs(60));
    EXPECT_EQ(t.cue->position(), Duration::zero());
    EXPECT_FALSE(t.cue->is_finished());
}

TEST(CueDecoder, LastBufferIsCutAtTheEnd) {
    Track t = make_track(secs(60), millis(61'500));
    ASSERT_TRUE(t.cue);
    const std::vector<double> samples = drain(*t.cue);
    // The second inner buffer holds frames 61000 to 61999, of which only the first 500 belong to
    // the track: 1000 + 500 = 1500.
    ASSERT_EQ(samples.size(), 1500u);
    EXPECT_EQ(samples.front(), 60000.0);
    EXPECT_EQ(samples.back(), 61499.0);  // nothing of the next track
    EXPECT_EQ(t.cue->position(), millis(1500));
    EXPECT_TRUE(t.cue->is_finished());
}

TEST(CueDecoder, OpenEndedLastTrack) {
    Track known = make_track(secs(240), std::nullopt);
    ASSERT_TRUE(known.cue);
    // Without an end the length comes from the inner duration: 300 - 240 = 60 s.
    EXPECT_EQ(known.cue->format().duration, secs(60));
    EXPECT_FALSE(known.cue->is_finished());
    const std::vector<double> samples = drain(*known.cue);
    EXPECT_EQ(samples.size(), 60'000u);
    EXPECT_EQ(samples.back(), 299'999.0);
    EXPECT_EQ(known.cue->position(), secs(60));
    EXPECT_TRUE(known.cue->is_finished());

    // Without a known length nothing limits a seek.
    Track unknown = make_track(secs(240), std::nullopt, false);
    ASSERT_TRUE(unknown.cue);
    EXPECT_EQ(unknown.cue->format().duration, std::nullopt);
    ASSERT_TRUE(unknown.cue->seek(secs(100)));
    // 240 + 100 = 340 s is past the real end at 300 s, but with no length known the target is
    // passed on as it is.
    EXPECT_EQ(unknown.inner->sought.back(), secs(340));
    EXPECT_EQ(unknown.cue->position(), secs(100));

    // A start past the end of the file gives length zero.
    Track beyond = make_track(secs(400), std::nullopt);
    ASSERT_TRUE(beyond.cue);
    // 300 - 400 would be negative, so the length stops at zero.
    EXPECT_EQ(beyond.cue->format().duration, Duration::zero());
}

TEST(CueDecoder, EndBeforeStartIsAnEmptyTrack) {
    Track t = make_track(secs(120), secs(60));
    ASSERT_TRUE(t.cue);
    EXPECT_EQ(t.cue->format().duration, Duration::zero());
    auto next = t.cue->next_buffer();
    ASSERT_TRUE(next);
    // Playback would start at 120 s, where the inner decoder has audio, yet none of it may come
    // out.
    EXPECT_FALSE(*next);
    EXPECT_TRUE(t.cue->is_finished());
}

TEST(CueDecoder, InnerErrorsPassUnchanged) {
    auto inner = std::make_unique<CountingDecoder>(300'000, true);
    // Set before creation, because it is the seek to the start that has to fail; the error comes
    // back with its text intact.
    inner->fail_seeks = true;
    auto cue = CueDecoder::create(std::move(inner), secs(60), secs(120));
    ASSERT_FALSE(cue);
    EXPECT_EQ(cue.error(), AudioError::decode("Seek failed: error -1"));

    Track t = make_track(secs(60), secs(120));
    ASSERT_TRUE(t.cue);
    ASSERT_TRUE(t.cue->seek(secs(10)));
    t.inner->fail_seeks = true;
    EXPECT_FALSE(t.cue->seek(secs(20)));
    EXPECT_FALSE(t.cue->reset());
    // Neither the failed seek nor the failed reset moves the position, which stays at the last
    // target that was reached.
    EXPECT_EQ(t.cue->position(), secs(10));
}

// A range of a real file through FFmpeg. formats/wav-s16.wav: 26460 frames at 44100 Hz, the test
// tone in frames 0 to 22049 and silence after; PCM seeks land on the exact frame.
class CueDecoderOverAFile : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::load_debian_ffmpeg();
        path_ = testing::fixture_path("formats/wav-s16.wav");
    }

    std::unique_ptr<CueDecoder> open(Duration start, std::optional<Duration> end) {
        auto inner = ffmpeg::FfmpegDecoder::open(path_.string());
        EXPECT_TRUE(inner) << (inner ? "" : inner.error().text());
        if (!inner) {
            return nullptr;
        }
        auto cue = CueDecoder::create(std::move(*inner), start, end);
        EXPECT_TRUE(cue);
        return cue ? std::move(*cue) : nullptr;
    }

    // The expected sample of the fixture: 440 Hz on channel 0 and 880 Hz on channel 1 at half
    // scale. It holds only for frames below 22050, where the silence begins.
    static double tone(std::size_t frame, std::size_t channel) {
        const double x =
            0.5 * std::sin(2 * std::numbers::pi * 440.0 * (channel + 1) * frame / 44100);
        // Rounds to the steps of 16-bit samples, 1/32768, since the file holds the tone in that
        // form.
        return std::round(x * 32768) / 32768;
    }

    std::filesystem::path path_;
};

TEST_F(CueDecoderOverAFile, RangeWithAnEnd) {
    // 0.25 s is 0.25 x 44100 = 11025, and the end at 22050 is the first frame left out.
    auto cue = open(millis(250), millis(500));  // frames 11025 to 22049
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->format().codec, "PCM16");
    EXPECT_EQ(cue->format().duration, millis(250));

    const std::vector<double> samples = drain(*cue);
    // 11025 frames of two channels, one sample for each.
    ASSERT_EQ(samples.size(), 11025u * 2);
    EXPECT_DOUBLE_EQ(samples[0], tone(11025, 0));
    EXPECT_DOUBLE_EQ(samples[1], tone(11025, 1));
    EXPECT_DOUBLE_EQ(samples[samples.size() - 2], tone(22049, 0));
    EXPECT_DOUBLE_EQ(samples.back(), tone(22049, 1));
    EXPECT_EQ(cue->position(), millis(250));
    EXPECT_TRUE(cue->is_finished());

    // 350 ms is frame 15435; the seek timestamp is truncated from 0.35 s x 44100, which lands
    // on 15434.
    ASSERT_TRUE(cue->seek(millis(100)));
    EXPECT_EQ(cue->position(), millis(100));
    auto next = cue->next_buffer();
    ASSERT_TRUE(next && *next);
    EXPECT_THAT((*next)->samples()[0], ::testing::AnyOf(tone(15434, 0), tone(15435, 0)));
    // The position counts from the requested 100 ms plus the frames handed out, whichever of the
    // two frames the seek landed on.
    EXPECT_EQ(cue->position(), millis(100) + Duration::from_frames((*next)->frames(), 44100));
}

TEST_F(CueDecoderOverAFile, OpenEndedLastTrack) {
    auto cue = open(millis(500), std::nullopt);
    ASSERT_TRUE(cue);
    // The file's 26460 frames are 0.6 s, as FFmpeg reports it in floating point.
    ASSERT_TRUE(cue->format().duration);
    // 0.6 - 0.5 = 0.1 s, with a microsecond allowed for the floating-point duration.
    EXPECT_NEAR(cue->format().duration->nanos(), 100'000'000, 1000);
    const std::vector<double> samples = drain(*cue);
    // The track starts at frame 22050, so 26460 - 22050 = 4410 frames remain.
    EXPECT_EQ(samples.size(), 4410u * 2);
    EXPECT_TRUE(cue->is_finished());
    // Each buffer's length is rounded to the nanosecond on its own.
    EXPECT_EQ(cue->position().seconds(), 0u);
    EXPECT_NEAR(cue->position().nanos(), 100'000'000, 1000);
    // This stretch lies wholly in the silence after the tone.
    EXPECT_EQ(samples.back(), 0.0);
}

}  // namespace
}  // namespace kestu::decoder
