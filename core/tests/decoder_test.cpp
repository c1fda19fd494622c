/*
 * Exercises the AudioDecoder interface through a fake that plays silence, then DecoderPosition by
 * itself. In the fake, next_buffer() moves a frame cursor and the DecoderPosition forward
 * together, seek() sets both, and reset() is a seek to zero. The tests follow the reported
 * position through playing to the end, good and failed seeks and a handover to another thread, and
 * finish with the rounding and saturation of the position.
 */
#include "core/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace kestu::core {
namespace {

// A decoder over a fixed number of silent stereo buffers, built like the file decoders on
// DecoderPosition. A seek beyond the length fails.
class FakeDecoder final : public AudioDecoder {
  public:
    // The duration comes from the same product as total_frames_: 3 buffers of 400 frames at 1000
    // Hz give 1200 frames and 1.2 s. When that division is exact, playing from the start brings
    // the position to the duration with the last buffer.
    FakeDecoder(std::uint32_t rate, std::size_t buffers, std::size_t frames_per_buffer)
        : state_(TrackFormat{
              .codec = "PCM16",
              .path = "/fake.wav",
              .sample_rate = rate,
              .layout = ChannelLayout::kStereo,
              .channels = 2,
              .bit_depth = BitDepth::kBits16,
              .duration = Duration::from_frames(buffers * frames_per_buffer, rate),
          }),
          total_frames_(buffers * frames_per_buffer),
          frames_per_buffer_(frames_per_buffer) {}

    const TrackFormat& format() const override { return state_.format(); }

    AudioResult<std::optional<AudioBuffer>> next_buffer() override {
        if (next_frame_ >= total_frames_) {
            // The end is a successful result holding an empty optional, which callers must tell
            // apart from an error.
            return std::nullopt;
        }
        // A seek can leave less than a full buffer before the end. With 1000 frames in buffers of
        // 250, a seek to 600 yields 250 frames and then 150.
        const std::size_t frames = std::min(frames_per_buffer_, total_frames_ - next_frame_);
        next_frame_ += frames;
        state_.advance(frames);
        return AudioBuffer(std::vector<double>(frames * 2, 0.0), 2);
    }

    AudioResult<void> seek(Duration position) override {
        // Tested before anything changes, so a failed seek leaves cursor and position alone. The
        // exact end is accepted. The dereference relies on the constructor always setting a
        // duration.
        if (position > *format().duration) {
            return std::unexpected(AudioError::decode("seek past end"));
        }
        // The cursor is cut to a whole millisecond and then to a whole frame, while the position
        // below keeps the exact target.
        next_frame_ = position.as_millis() * format().sample_rate / 1000;
        state_.set(position);
        return {};
    }

    Duration position() const override { return state_.position(); }
    // Judged by the reported time and not by the cursor, so it depends on seek() and next_buffer()
    // keeping the two in step.
    bool is_finished() const override { return position() >= *format().duration; }
    AudioResult<void> reset() override { return seek(Duration::zero()); }

  private:
    DecoderPosition state_;
    std::size_t total_frames_;
    std::size_t frames_per_buffer_;
    // Index of the next frame to deliver, from 0 to total_frames_.
    std::size_t next_frame_ = 0;
};

TEST(AudioDecoderTest, PlaysToACleanEndThenAnswersNothing) {
    std::unique_ptr<AudioDecoder> decoder = std::make_unique<FakeDecoder>(1'000, 3, 400);
    EXPECT_EQ(decoder->spec(), (AudioSpec{1'000, ChannelLayout::kStereo, 2, BitDepth::kBits16}));
    EXPECT_EQ(decoder->position(), Duration::zero());

    std::vector<std::size_t> frames;
    while (true) {
        auto next = decoder->next_buffer();
        // The outer has_value() rules out an error, the inner one below tells a buffer from the
        // end. The message after << is evaluated only on failure, when there is an error to read.
        ASSERT_TRUE(next.has_value()) << next.error().text();
        if (!next->has_value()) {
            break;
        }
        frames.push_back((*next)->frames());
    }
    EXPECT_EQ(frames, (std::vector<std::size_t>{400, 400, 400}));
    EXPECT_EQ(decoder->position(), Duration::from_millis(1'200));
    EXPECT_TRUE(decoder->is_finished());

    // The end is not an error, and it stays the end.
    auto again = decoder->next_buffer();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
}

TEST(AudioDecoderTest, SeekAndResetMoveThePosition) {
    FakeDecoder decoder(1'000, 4, 250);
    ASSERT_TRUE(decoder.seek(Duration::from_millis(600)).has_value());
    EXPECT_EQ(decoder.position(), Duration::from_millis(600));  // exactly the target
    ASSERT_TRUE(decoder.next_buffer().has_value());
    // One buffer of 250 frames at 1000 Hz adds 250 ms to the 600 ms target.
    EXPECT_EQ(decoder.position(), Duration::from_millis(850));

    const auto failed = decoder.seek(Duration::from_secs(5));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "Decode error: seek past end");
    EXPECT_EQ(decoder.position(), Duration::from_millis(850));  // unchanged by the failure

    ASSERT_TRUE(decoder.reset().has_value());
    EXPECT_EQ(decoder.position(), Duration::zero());
    EXPECT_FALSE(decoder.is_finished());
}

TEST(AudioDecoderTest, MovesToAnotherThread) {
    // Opened here, played and destroyed on another thread, as the engine does.
    std::unique_ptr<AudioDecoder> decoder = std::make_unique<FakeDecoder>(48'000, 2, 480);
    Duration reached;
    // The lambda takes ownership of the decoder and is mutable because it empties the captured
    // pointer at the end.
    std::thread player([owned = std::move(decoder), &reached]() mutable {
        while (true) {
            auto next = owned->next_buffer();
            if (!next || !next->has_value()) {
                break;
            }
        }
        reached = owned->position();
        // This is the smart pointer's reset(), which destroys the decoder on this thread, not
        // AudioDecoder::reset().
        owned.reset();
    });
    // The join has to come before reading reached, which the other thread writes through a
    // reference.
    player.join();
    EXPECT_EQ(reached, Duration::from_millis(20));
}

TEST(DecoderPositionTest, AdvancesByRoundedBufferLengthsAndSetsSeekTargets) {
    DecoderPosition state(TrackFormat{.codec = "MP3", .path = "a.mp3", .sample_rate = 44'100});
    EXPECT_EQ(state.format().codec, "MP3");
    EXPECT_EQ(state.position(), Duration::zero());

    // Each buffer is rounded on its own: 1024 frames are 23,219,954.6 ns, counted as 23,219,955.
    state.advance(1'024);
    state.advance(1'024);
    // Rounding the 2048 frames in one step would give 46,439,909 ns, one less than the sum of two
    // rounded buffers.
    EXPECT_EQ(state.position(), Duration(0, 46'439'910));
    state.advance(0);  // an empty block leaves the position where it was
    EXPECT_EQ(state.position(), Duration(0, 46'439'910));

    state.set(Duration::from_secs(30));
    EXPECT_EQ(state.position(), Duration::from_secs(30));

    state.set(Duration::max());
    // 44,100 frames are one more second, which has to saturate and not wrap.
    state.advance(44'100);
    EXPECT_EQ(state.position(), Duration::max());

    DecoderPosition no_rate(TrackFormat{});
    // The default format has a sample rate of 0, so frames measure no time and the position stays
    // at zero.
    no_rate.advance(1'000);
    EXPECT_EQ(no_rate.position(), Duration::zero());
}

}  // namespace
}  // namespace kestu::core
