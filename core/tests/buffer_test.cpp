/*
 * Checks how AudioBuffer groups a flat run of samples into frames of one sample per channel, and
 * that writes through the mutable views land in the buffer's own storage. Trailing samples that
 * fill no whole frame stay stored but are not visited. Empty, default-built and moved-from buffers
 * must report no frames, and a channel count of zero behaves differently in debug and release
 * builds.
 */
#include "core/buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <utility>
#include <vector>

namespace kestu::core {
namespace {

// Checked at compile time: forward iteration promises that a range can be walked more than once
// with the same result, which single-pass input iterators do not.
static_assert(std::forward_iterator<AudioBuffer::FrameIterator>);
static_assert(std::ranges::forward_range<AudioBuffer::Frames>);

TEST(AudioBufferTest, FramesAreSamplesDividedByChannels) {
    struct Case {
        std::size_t samples;
        std::size_t channels;
        std::size_t frames;
    };
    for (const auto& c :
         {Case{4096, 2, 2048}, Case{4096, 6, 682}, Case{0, 2, 0}, Case{1, 2, 0}, Case{5, 1, 5}}) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, " << c.channels << " ch");
        // 4096 samples in 6 channels make 682 frames with 4 samples left over; samples() still has
        // to report all 4096.
        const AudioBuffer buffer(std::vector<double>(c.samples, 0.25), c.channels);
        EXPECT_EQ(buffer.channels(), c.channels);
        EXPECT_EQ(buffer.frames(), c.frames);
        EXPECT_EQ(buffer.samples().size(), c.samples);
    }
}

TEST(AudioBufferTest, FramesMutVisitsWholeFramesInPlace) {
    // Seven samples in two channels: three frames and one trailing sample.
    AudioBuffer buffer({0, 1, 10, 11, 20, 21, 99}, 2);
    std::size_t visited = 0;
    for (std::span<double> frame : buffer.frames_mut()) {
        ASSERT_EQ(frame.size(), 2u);
        // Holds for the pairs (0, 1), (10, 11) and (20, 21), so a span starting at a wrong offset
        // fails here.
        EXPECT_EQ(frame[1], frame[0] + 1);
        frame[0] = -frame[0];
        ++visited;
    }
    EXPECT_EQ(visited, 3u);
    // The first sample becomes -0.0, which compares equal to 0. The trailing 99 belongs to no
    // whole frame and keeps its value.
    const std::vector<double> expected = {0, 1, -10, 11, -20, 21, 99};
    EXPECT_TRUE(std::ranges::equal(buffer.samples(), expected));
}

TEST(AudioBufferTest, FramesMutOfEmptyBufferVisitsNothing) {
    AudioBuffer buffer({}, 2);
    EXPECT_EQ(std::ranges::distance(buffer.frames_mut()), 0);
    AudioBuffer defaulted;
    EXPECT_EQ(defaulted.frames(), 0u);
    EXPECT_EQ(std::ranges::distance(defaulted.frames_mut()), 0);
}

TEST(AudioBufferTest, SamplesMutChangesValues) {
    AudioBuffer buffer({1.5, -2.0}, 1);
    buffer.samples_mut()[1] = 3.0;  // values beyond full scale are kept
    EXPECT_EQ(buffer.samples()[1], 3.0);
    EXPECT_EQ(buffer.frames(), 2u);
}

TEST(AudioBufferTest, MovedFromBufferHasNoFrames) {
    AudioBuffer source({1, 2, 3, 4}, 2);
    AudioBuffer target(std::move(source));
    EXPECT_EQ(target.frames(), 2u);
    EXPECT_EQ(source.frames(), 0u);  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_EQ(std::ranges::distance(source.frames_mut()), 0);

    AudioBuffer other({9, 9}, 1);
    // The target starts with one channel, so the checks below show that assignment carries over
    // the channel count along with the samples.
    other = std::move(target);
    EXPECT_EQ(other.frames(), 2u);
    EXPECT_EQ(other.channels(), 2u);
    EXPECT_EQ(target.frames(), 0u);  // NOLINT(bugprone-use-after-move)
}

// GoogleTest runs suites whose name ends in DeathTest ahead of the others. In a debug build the
// block runs in a child process that has to die with the given message; with NDEBUG it runs in
// place and the inner expectations decide.
TEST(AudioBufferDeathTest, ZeroChannelsIsACallerError) {
    // Debug builds stop at the assertion; release builds read the count as 1.
    EXPECT_DEBUG_DEATH(
        {
            const AudioBuffer buffer({1, 2, 3}, 0);
            EXPECT_EQ(buffer.channels(), 1u);
            EXPECT_EQ(buffer.frames(), 3u);
        },
        "at least one channel");
}

}  // namespace
}  // namespace kestu::core
