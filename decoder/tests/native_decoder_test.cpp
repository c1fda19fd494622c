// NativeDecoder over the generated fixtures (bit-exact for the lossless ones, length and tone for
// the lossy ones), seeking and position, the open-time checks and the bad-packet counting through
// a scripted reader, and bad input of every kind.
//
// The M4A, CAF-ALAC and Matroska rows need the MP4 and Matroska readers and the ALAC decoder.

#include "decoder/native_decoder.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "decoder/native/backend.hpp"
#include "native_test_support.hpp"

namespace kestu::decoder {
namespace {

using core::AudioErrorKind;
using core::Duration;
using testing::decode_all;
using testing::Decoded;
using testing::fixture;
using ::testing::HasSubstr;

// Tests a decoder from two sides: on real audio files, whose samples are held against a computed
// signal, a tone or a second decoding of the same file, and on invented packets whose outcome the
// test picks itself. The file tests go through open_ok or NativeDecoder::open and then drain the
// decoder, while the invented packets wait in ScriptedReader's queue until the decoder pulls them
// and ScriptedCodec turns them into a block or a failure. The parameterised suites share one test
// body over a table of files. Log checks read a Capture that has to exist before the decoder is
// opened, and position checks depend on the order of seeks and reads.
constexpr std::string_view kTarget = "kestu_decoder::native_decoder";

// Records a failed open as a test failure and then returns null, so a caller has to stop with
// ASSERT_TRUE before it uses the pointer. The check in here is an EXPECT because GoogleTest's
// fatal assertions work only in functions that return void.
std::unique_ptr<NativeDecoder> open_ok(const std::string& path) {
    auto decoder = NativeDecoder::open(path);
    EXPECT_TRUE(decoder) << path << ": " << decoder.error().text();
    return decoder ? std::move(*decoder) : nullptr;
}

// Keeps the warnings of this decoder's own log target, in the order they were logged. Tests
// compare the whole list, so a warning from another target must not get into it, and an extra one
// from this target must show.
std::vector<std::string> warnings(const log::testing::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
        if (record.level == log::Level::Warn && record.target == kTarget) {
            out.push_back(record.message);
        }
    }
    return out;
}

// --- lossless files: every sample exactly -------------------------------------------------------

struct LosslessCase {
    const char* file;
    const char* codec;
    std::uint32_t rate;
    std::size_t channels;
    // 0 stands for 8-bit and 16-bit files, 1 for 24-bit and 2 for 32-bit ones, whether integer or
    // float.
    std::uint8_t bit_depth_code;
    int stored_bits;  // 0: 32-bit float samples, 64: 64-bit float samples
    std::size_t frames;
    // Passed on to signal_value so that the expected signal changes where the file's does. 22050
    // frames at 44100 Hz are 0.5 s of a file that lasts 0.6 s.
    std::size_t tone;
    // When false, neither the duration nor is_finished() is held to the decoded length, though a
    // duration must still be present.
    bool exact_duration;  // the container's frame count is the signal's
};

// GoogleTest finds this by argument-dependent lookup and prints the file name for a failing row.
// Without it the report would show the raw bytes of the struct.
void PrintTo(const LosslessCase& c, std::ostream* out) {
    *out << c.file;
}

class Lossless : public ::testing::TestWithParam<LosslessCase> {};

// The expected samples are computed afresh for each frame and channel instead of being read from a
// reference file, so the same body serves any rate, channel count and sample width in the table.
TEST_P(Lossless, DecodesEverySampleExactly) {
    const LosslessCase& c = GetParam();
    auto decoder = open_ok(fixture(c.file));
    ASSERT_TRUE(decoder);
    const core::TrackFormat& format = decoder->format();
    EXPECT_EQ(format.codec, c.codec);
    EXPECT_EQ(format.sample_rate, c.rate);
    // The layout code alone does not settle the count: streams of 4 and of 5 channels share one
    // code, so the separate channel field goes into the calculation too.
    EXPECT_EQ(core::ChannelLayout::channel_count(format.layout, format.channels), c.channels);
    EXPECT_EQ(format.bit_depth, c.bit_depth_code);
    ASSERT_TRUE(format.duration);
    if (c.exact_duration) {
        EXPECT_EQ(*format.duration, Duration::from_frames(c.frames, c.rate));
    }

    const Decoded decoded = decode_all(*decoder);
    // Both size checks have to be fatal, since the loop below indexes the samples with c.frames
    // and c.channels and would run past the end of a shorter result.
    ASSERT_EQ(decoded.channels, c.channels);
    ASSERT_EQ(decoded.frames(), c.frames);
    std::size_t mismatches = 0;
    for (std::size_t n = 0; n < c.frames; ++n) {
        for (std::size_t k = 0; k < c.channels; ++k) {
            // signal_value gives the ideal sample and stored_value turns it into what a file of
            // this sample width can hold. After that the comparison needs no tolerance, not even
            // for 8-bit files.
            const double expected =
                testing::stored_value(testing::signal_value(c.rate, k, n, c.tone), c.stored_bits);
            const double got = decoded.samples[n * c.channels + k];
            // The counter moves only when the samples differ, and it goes on counting after the
            // fifth report. A stereo file shifted by one frame could otherwise print up to 52,920
            // failures.
            if (got != expected && mismatches++ < 5) {
                ADD_FAILURE() << "frame " << n << " channel " << k << ": " << got
                              << " != " << expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0U);
    EXPECT_EQ(decoder->position(), Duration::from_frames(c.frames, c.rate));
    // A container that counts more frames than it really holds leaves the position short of the
    // duration at the end, so such a row is not required to be finished.
    EXPECT_TRUE(decoder->is_finished() || !c.exact_duration);
}

// The lengths follow the rate: the longer rows last 0.6 s, which is 26460 frames at 44100 Hz, 7200
// at 12000 Hz and 57600 at 96000 Hz. The rows of 6615 frames last 0.15 s, with 4410 frames (0.1 s)
// as their tone value.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Lossless,
    ::testing::Values(
        LosslessCase{"formats/wav-u8.wav", "PCM8", 44100, 2, 0, 8, 26460, 22050, true},
        LosslessCase{"formats/wav-s16.wav", "PCM16", 44100, 2, 0, 16, 26460, 22050, true},
        LosslessCase{"formats/wav-s24.wav", "PCM24", 44100, 2, 1, 24, 6615, 4410, true},
        LosslessCase{"formats/wav-s32.wav", "PCM32", 44100, 2, 2, 32, 6615, 4410, true},
        LosslessCase{"formats/wav-f32.wav", "PCM32F", 44100, 2, 2, 0, 6615, 4410, true},
        // 64 bits per sample is "unusual" and classed as 24-bit; the samples stay exact.
        LosslessCase{"formats/wav-f64.wav", "PCM64F", 44100, 2, 1, 64, 6615, 4410, true},
        LosslessCase{"formats/wav-mono.wav", "PCM16", 44100, 1, 0, 16, 26460, 22050, true},
        LosslessCase{"formats/wav-4ch.wav", "PCM16", 44100, 4, 0, 16, 6615, 4410, true},
        LosslessCase{"formats/wav-6ch.wav", "PCM16", 44100, 6, 0, 16, 6615, 4410, true},
        LosslessCase{"formats/wav-22050.wav", "PCM16", 22050, 2, 0, 16, 13230, 11025, true},
        LosslessCase{"formats/wav-12000.wav", "PCM16", 12000, 2, 0, 16, 7200, 6000, true},
        LosslessCase{"formats/aiff-s16.aiff", "PCM16", 44100, 2, 0, 16, 26460, 22050, true},
        LosslessCase{"formats/aif-s24.aif", "PCM24", 44100, 2, 1, 24, 6615, 4410, true},
        LosslessCase{"formats/caf-pcm.caf", "PCM16", 44100, 2, 0, 16, 26460, 22050, true},
        LosslessCase{"formats/flac-s16.flac", "FLAC", 44100, 2, 0, 16, 26460, 22050, true},
        LosslessCase{"formats/flac-s24.flac", "FLAC", 44100, 2, 1, 24, 26460, 22050, true},
        LosslessCase{"formats/flac-48k.flac", "FLAC", 48000, 2, 0, 16, 28800, 24000, true},
        LosslessCase{"formats/flac-96k-s24.flac", "FLAC", 96000, 2, 1, 24, 57600, 48000, true},
        LosslessCase{"formats/ogg-flac.ogg", "FLAC", 44100, 2, 0, 16, 26460, 22050, true},
        // The next rows need the hand-written MP4 and Matroska readers and ALAC decoder. The
        // CAF packet table of this encoder counts the last packet as whole.
        LosslessCase{"formats/caf-alac.caf", "ALAC", 44100, 2, 0, 16, 26460, 22050, false},
        LosslessCase{"formats/m4a-alac.m4a", "ALAC", 44100, 2, 0, 16, 26460, 22050, true},
        LosslessCase{"formats/m4a-alac-s24.m4a", "ALAC", 44100, 2, 1, 24, 26460, 22050, true},
        LosslessCase{"formats/mka-flac.mka", "FLAC", 44100, 2, 0, 16, 26460, 22050, true}));

// A-law, mu-law and ADPCM are encoded from the 16-bit signal: close, not exact (RMS error).
struct NearCase {
    const char* file;
    const char* codec;
    // What the decoder hands out, which for ADPCM is more than the 26460 frames of the source: 305
    // more in the 26765 row and 8 more in the 26468 row.
    std::size_t frames;
    // Upper limit for the RMS error over both channels, in the units of the samples. With a tone
    // of amplitude 0.5, the 0.02 of the ADPCM rows is 4% of the peak.
    double tolerance;
};

void PrintTo(const NearCase& c, std::ostream* out) {
    *out << c.file;
}

class NearlyLossless : public ::testing::TestWithParam<NearCase> {};

// Uses one RMS figure for the whole file because single samples may be off by more than the
// average. The length is still checked exactly.
TEST_P(NearlyLossless, DecodesCloseToTheSignal) {
    const NearCase& c = GetParam();
    auto decoder = open_ok(fixture(c.file));
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->format().codec, c.codec);
    EXPECT_EQ(decoder->format().bit_depth, core::BitDepth::kBits16);
    const Decoded decoded = decode_all(*decoder);
    ASSERT_EQ(decoded.channels, 2U);
    EXPECT_EQ(decoded.frames(), c.frames);
    double error = 0;
    // Frames past the source's 26460 have no signal to be compared with. The minimum also keeps
    // the loop inside the result when fewer frames came out, as the length check above does not
    // stop the test.
    const std::size_t frames = std::min<std::size_t>(decoded.frames(), 26460);
    for (std::size_t n = 0; n < frames; ++n) {
        for (std::size_t k = 0; k < 2; ++k) {
            // The signal is taken unrounded here, so the rounding to 16 bits before the encoding
            // is part of the error the tolerance has to cover.
            const double d = decoded.samples[n * 2 + k] - testing::signal_value(44100, k, n, 22050);
            error += d * d;
        }
    }
    // The sum runs over two channels, hence the division by frames * 2. With no frames at all the
    // quotient is NaN, which is not less than anything, so an empty result fails as well.
    EXPECT_LT(std::sqrt(error / (frames * 2)), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, NearlyLossless,
    ::testing::Values(NearCase{"formats/wav-alaw.wav", "ALAW", 26460, 0.005},
                      NearCase{"formats/wav-ulaw.wav", "ULAW", 26460, 0.005},
                      // Whole ADPCM blocks decode past the fact chunk's
                      // count; the codec is named "PCM".
                      NearCase{"formats/wav-ima-adpcm.wav", "PCM", 26765, 0.02},
                      NearCase{"formats/wav-ms-adpcm.wav", "PCM", 26468, 0.02}));

// --- lossy files: length within a frame, and the right tones ----------------------------------

struct LossyCase {
    const char* file;
    const char* codec;
    // Sets how far the decoded length may be from the declared one. An encoder works in whole
    // frames of this size, so its output rarely ends exactly where the source did.
    std::size_t packet_frames;  // the codec's frame
};

void PrintTo(const LossyCase& c, std::ostream* out) {
    *out << c.file;
}

class Lossy : public ::testing::TestWithParam<LossyCase> {};

// Lossy samples cannot be compared one by one, so the test looks at three things that survive the
// encoding: the length, the pitch in each channel and the loudness.
TEST_P(Lossy, DecodesToTheLengthAndTone) {
    const LossyCase& c = GetParam();
    auto decoder = open_ok(fixture(c.file));
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->format().codec, c.codec);
    EXPECT_EQ(decoder->format().sample_rate, 44100U);
    EXPECT_EQ(decoder->format().layout, core::ChannelLayout::kStereo);
    const Decoded decoded = decode_all(*decoder);
    ASSERT_EQ(decoded.channels, 2U);

    // Within one codec frame of what the container says, and of the source beyond the
    // encoder's delay and padding (at most about 2048 frames).
    ASSERT_TRUE(decoder->format().duration);
    // Turns nanoseconds back into frames: 600,000,000 ns * 44100 / 1e9 gives 26460.
    const double declared =
        static_cast<double>(decoder->format().duration->to_chrono().count()) * 44100 / 1e9;
    // The additional 1.0 leaves room for the rounding of a frame count to nanoseconds and back.
    EXPECT_NEAR(static_cast<double>(decoded.frames()), declared, c.packet_frames + 1.0);
    // For MP3, with 1152 frames a packet, this and the next line accept 25308 to 29660 frames.
    EXPECT_GE(decoded.frames() + c.packet_frames, 26460U);
    EXPECT_LE(decoded.frames(), 26460U + 2048 + c.packet_frames);

    // Left holds 440 Hz and right 880 Hz, at amplitude 0.5.
    const std::size_t first = 4096;
    // The window covers frames 4096 to 12287. That is late enough to miss the encoder's start-up
    // and early enough to stay inside the 22050 frames of tone, even when the audio is delayed by
    // 2048 frames.
    const std::size_t count = 8192;
    // A factor of 100 in power is 20 dB. Swapped channels, a mono mix or a wrong playback rate
    // would put the energy at another frequency and fail one of the two comparisons.
    EXPECT_GT(testing::tone_power(decoded, 0, first, count, 440, 44100),
              100 * testing::tone_power(decoded, 0, first, count, 880, 44100));
    EXPECT_GT(testing::tone_power(decoded, 1, first, count, 880, 44100),
              100 * testing::tone_power(decoded, 1, first, count, 440, 44100));
    // The tone comparison is only a ratio and would pass at any volume, so the level is checked
    // separately. A sine of amplitude 0.5 has an RMS of about 0.354, and 0.324 to 0.384 is
    // accepted.
    double energy = 0;
    for (std::size_t i = first * 2; i < (first + count) * 2; ++i) {
        energy += decoded.samples[i] * decoded.samples[i];
    }
    EXPECT_NEAR(std::sqrt(energy / (count * 2)), 0.5 / std::sqrt(2.0), 0.03);
    // The position counts the frames that were really handed out, so it is compared with the
    // decoded length and not with the declared one.
    EXPECT_EQ(decoder->position(), Duration::from_frames(decoded.frames(), 44100));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Lossy,
                         ::testing::Values(LossyCase{"formats/mp3-cbr.mp3", "MP3", 1152},
                                           LossyCase{"formats/mp3-vbr.mp3", "MP3", 1152},
                                           LossyCase{"formats/aac-adts.aac", "AAC", 1024},
                                           LossyCase{"formats/ogg-vorbis.ogg", "OGG", 2048},
                                           // MP4 and Matroska readers:
                                           LossyCase{"formats/m4a-aac.m4a", "AAC", 1024},
                                           LossyCase{"formats/webm-vorbis.webm", "OGG", 2048}));

// --- seeking and position -------------------------------------------------------------------

struct SeekCase {
    const char* file;
    std::size_t tolerance;  // frames between the target and where the reader may land
    bool lossless;          // the samples after the seek are exactly the file's own
};

void PrintTo(const SeekCase& c, std::ostream* out) {
    *out << c.file;
}

class Seeking : public ::testing::TestWithParam<SeekCase> {};

// Where `piece` best matches `reference`, searching `radius` frames around `guess`. The
// pieces span the end of the tone, so only one offset matches.
std::size_t locate(const Decoded& reference, const std::vector<double>& piece, std::size_t guess,
                   std::size_t radius) {
    // piece.size() counts single samples while start counts frames, so start has to be multiplied
    // by the channel count before the two are added.
    const std::size_t channels = reference.channels;
    const std::size_t count = piece.size();
    std::size_t best = 0;
    double best_error = std::numeric_limits<double>::infinity();
    // The frame numbers are unsigned. With a guess of 100 and a radius of 2048 the plain
    // difference would wrap to a huge number and the search would never begin, so it starts at 0
    // instead.
    const std::size_t from = guess > radius ? guess - radius : 0;
    for (std::size_t start = from; start <= guess + radius; ++start) {
        // Once the piece sticks out past the end of the reference, it does so for every later
        // start as well, so the search can stop here.
        if (start * channels + count > reference.samples.size()) {
            break;
        }
        double error = 0;
        // The sum of squares can only grow, so a candidate is dropped as soon as it is no better
        // than the best so far. This keeps the search affordable, with thousands of starts and
        // thousands of samples for each.
        for (std::size_t i = 0; i < count && error < best_error; ++i) {
            const double d = reference.samples[start * channels + i] - piece[i];
            error += d * d;
        }
        // The strict comparison keeps the earliest of several equally good starts.
        if (error < best_error) {
            best_error = error;
            best = start;
        }
    }
    return best;
}

// After a seek, position() reports the requested time, so it cannot tell where the reader really
// landed. The test finds that out by decoding the file once from the start and looking for the
// samples after the seek in that reference.
TEST_P(Seeking, LandsWithinOnePacketAndSetsThePositionToTheTarget) {
    const SeekCase& c = GetParam();
    auto whole = open_ok(fixture(c.file));
    ASSERT_TRUE(whole);
    const Decoded reference = decode_all(*whole);
    const std::uint32_t rate = whole->format().sample_rate;

    auto decoder = open_ok(fixture(c.file));
    ASSERT_TRUE(decoder);
    // Read a little first, so the seek leaves a running stream; then go forward and back.
    ASSERT_TRUE(decoder->next_buffer());
    // At 44100 Hz the targets are frames 20286 and 18522, both before the tone ends at 22050. The
    // first pass drains the decoder, so the second seek also shows that a decoder can go back
    // after it has reached its end.
    for (const Duration target : {Duration(0, 460'000'000), Duration(0, 420'000'000)}) {
        ASSERT_TRUE(decoder->seek(target)) << target.nanos();
        // This must hold even when the reader lands on an earlier packet start, since the position
        // is the time that was asked for.
        EXPECT_EQ(decoder->position(), target);
        // A lossy codec needs a frame to settle after its reset: compare from a little later.
        const std::size_t skip = c.lossless ? 0 : 1024;
        // Everything to the end of the file, which reaches past the end of the tone.
        std::vector<double> after;
        // The loop ends at the empty buffer that marks the end of the stream. An error in between
        // fails the test at once.
        for (;;) {
            auto buffer = decoder->next_buffer();
            ASSERT_TRUE(buffer);
            if (!*buffer) {
                break;
            }
            after.insert(after.end(), (*buffer)->samples().begin(), (*buffer)->samples().end());
        }
        // The piece loses skip frames at the front and 512 at the back, so this much has to be
        // there for it to remain a sensible range. The factor 2 is the stereo channel count.
        ASSERT_GT(after.size(), (skip + 2048) * 2);
        // A piece that ran to the very end of the file would fit the reference only at its true
        // place or earlier. Cutting 512 frames from its end lets locate try later starts too.
        const std::vector<double> piece(after.begin() + static_cast<std::ptrdiff_t>(skip * 2),
                                        after.end() - 512 * 2);
        // Rounds to the nearest frame, because a product that comes out a hair below a whole
        // number would lose one frame if it were cut.
        const auto target_frame = static_cast<std::size_t>(
            std::llround(static_cast<double>(target.nanos()) * rate / 1e9));
        // The piece starts skip frames after the landing point, so skip is added to the guess and
        // taken off the result. The search reaches 2048 frames further than the tolerance allows,
        // so that a bad landing is reported with its real distance.
        const std::size_t landed =
            locate(reference, piece, target_frame + skip, c.tolerance + 2048) - skip;
        // The frame numbers are unsigned, so the distance is taken as the larger minus the
        // smaller.
        EXPECT_LE(std::max(landed, target_frame) - std::min(landed, target_frame), c.tolerance)
            << "target frame " << target_frame << ", landed at " << landed;
        if (c.lossless) {
            // locate returns the closest match, however poor it is. For a lossless file that match
            // must also be perfect, or the decoder has mixed in samples from before the seek.
            for (std::size_t i = 0; i < piece.size(); ++i) {
                ASSERT_EQ(piece[i], reference.samples[landed * 2 + i]) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Seeking,
                         ::testing::Values(SeekCase{"formats/wav-s16.wav", 0, true},
                                           SeekCase{"formats/aiff-s16.aiff", 0, true},
                                           SeekCase{"formats/flac-s16.flac", 0, true},
                                           SeekCase{"formats/ogg-flac.ogg", 0, true},
                                           // libmpg123 and libvorbisfile seek to the exact sample.
                                           SeekCase{"formats/mp3-cbr.mp3", 0, false},
                                           SeekCase{"formats/mp3-vbr.mp3", 0, false},
                                           SeekCase{"formats/ogg-vorbis.ogg", 0, false},
                                           SeekCase{"formats/aac-adts.aac", 1024, false},
                                           // MP4, CAF-ALAC and Matroska readers:
                                           SeekCase{"formats/caf-alac.caf", 4096, true},
                                           SeekCase{"formats/m4a-alac.m4a", 4096, true},
                                           SeekCase{"formats/m4a-aac.m4a", 1024, false},
                                           SeekCase{"formats/mka-flac.mka", 4608, true}));

// Formats differ in how they treat a target past the end, so both answers are allowed. What is
// fixed is the position after each of them and that a later seek within the file works.
TEST(NativeDecoderPosition, SeekingPastTheEndFailsOrEndsAndTheDecoderStaysUsable) {
    for (const char* file :
         {"formats/wav-s16.wav", "formats/flac-s16.flac", "formats/ogg-flac.ogg",
          "formats/mp3-vbr.mp3", "formats/ogg-vorbis.ogg", "formats/aac-adts.aac",
          "formats/caf-alac.caf", "formats/m4a-aac.m4a", "formats/mka-flac.mka"}) {
        SCOPED_TRACE(file);
        auto decoder = open_ok(fixture(file));
        ASSERT_TRUE(decoder);
        ASSERT_TRUE(decoder->next_buffer());
        const Duration before = decoder->position();
        // 5 s is far beyond the end of the fixtures, which last about 0.6 s.
        auto sought = decoder->seek(Duration::from_secs(5));
        if (sought) {
            // Landing within a packet of the target: at most the last packet, then the end.
            EXPECT_EQ(decoder->position(), Duration::from_secs(5));
            // A decoder that answered the seek by starting over would give some 26460 frames and
            // break this limit.
            EXPECT_LE(decode_all(*decoder).frames(), 8192U);
        } else {
            EXPECT_THAT(sought.error().text(), HasSubstr("Decode error: Seek failed: "));
            // A refused seek must leave the position alone, or the displayed time would jump
            // although the audio did not.
            EXPECT_EQ(decoder->position(), before);
        }
        // Comes after either outcome: a refused seek in the middle of the stream, or an accepted
        // one followed by reading to the end.
        ASSERT_TRUE(decoder->seek(Duration(0, 100'000'000)));
        // (A codec that drops its first block after a seek gives an empty buffer first.)
        std::size_t frames = 0;
        // Up to three buffers may be read before one has samples. An end of stream or an error
        // among them fails the test, since 0.1 s is well inside the file.
        for (int i = 0; i < 3 && frames == 0; ++i) {
            auto buffer = decoder->next_buffer();
            ASSERT_TRUE(buffer && *buffer);
            frames = (*buffer)->frames();
        }
        EXPECT_GT(frames, 0U);
    }
}

// Goes through the life of one decoder in order: fresh, after a buffer, after a seek, at the end
// and after a reset. Each step relies on the state the one before it left behind.
TEST(NativeDecoderPosition, FollowsBuffersSeeksAndTheEnd) {
    auto decoder = open_ok(fixture("formats/flac-s16.flac"));
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->position(), Duration::zero());
    EXPECT_FALSE(decoder->is_finished());

    auto first = decoder->next_buffer();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(decoder->position(), Duration::from_frames((*first)->frames(), 44100));

    // A seek sets the position to the target as asked, until the next buffer.
    ASSERT_TRUE(decoder->seek(Duration(0, 500'000'000)));
    EXPECT_EQ(decoder->position(), Duration(0, 500'000'000));
    auto next = decoder->next_buffer();
    ASSERT_TRUE(next && *next);
    // The position goes on from the requested target and not from where the reader landed, so the
    // frames of the new buffer are added to 0.5 s.
    EXPECT_EQ(decoder->position(),
              Duration(0, 500'000'000) + Duration::from_frames((*next)->frames(), 44100));

    decode_all(*decoder);
    // The seek went to frame 22050 and the remaining 4410 frames bring the position to 26460, the
    // full 0.6 s.
    EXPECT_TRUE(decoder->is_finished());
    // The end stays the end.
    for (int i = 0; i < 3; ++i) {
        // Reading at the end must be repeatable: each call gives an empty result and none of them
        // turns into an error.
        auto after = decoder->next_buffer();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }

    // reset() starts over: the same first buffer as a fresh decoder gives.
    ASSERT_TRUE(decoder->reset());
    EXPECT_EQ(decoder->position(), Duration::zero());
    EXPECT_FALSE(decoder->is_finished());
    auto again = decoder->next_buffer();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->samples().size(), (*first)->samples().size());
    // The first buffer is read again here after many later reads, a seek and a reset, so the
    // samples of a buffer must not depend on the decoder's later work.
    EXPECT_TRUE(std::equal((*again)->samples().begin(), (*again)->samples().end(),
                           (*first)->samples().begin()));
}

// Uses a file of 40 s, since the short fixtures cannot show that a far target is kept without
// rounding.
TEST(NativeDecoderPosition, SeekToThirtySecondsIsExactUntilTheNextBuffer) {
    // Declared before the decoder and so destroyed after it, which means that the file is closed
    // by the time the folder goes away.
    testing::TempFolder dir;
    const std::string path = (dir.path() / "long.flac").string();
    ASSERT_TRUE(testing::run(
        {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", "40", "sine", "440"}));
    auto decoder = open_ok(path);
    ASSERT_TRUE(decoder);
    ASSERT_TRUE(decoder->seek(Duration::from_secs(30)));
    EXPECT_EQ(decoder->position(), Duration::from_secs(30));
    EXPECT_FALSE(decoder->is_finished());
    // Past the end: the reader's failure, with the position left as it was.
    auto beyond = decoder->seek(Duration::from_secs(60));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind(), AudioErrorKind::Decode);
    EXPECT_THAT(beyond.error().text(), HasSubstr("Decode error: Seek failed: "));
    EXPECT_EQ(decoder->position(), Duration::from_secs(30));
    // A refused seek must not break the stream either: the audio at 30 s can still be read.
    auto next = decoder->next_buffer();
    ASSERT_TRUE(next && *next);
}

// A stream without a declared length gives the position nothing to be measured against. Its end
// shows only in the empty buffer from next_buffer(), and code that waits for is_finished() would
// wait forever.
TEST(NativeDecoderPosition, UnknownLengthIsNeverFinished) {
    testing::TempFolder dir;
    const std::string raw = (dir.path() / "tone.raw").string();
    const std::string path = (dir.path() / "piped.flac").string();
    // The raw file has no header, which is why the flac command below has to be told the sample
    // format, channel count and rate.
    ASSERT_TRUE(testing::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e",
                              "signed-integer", "-t", "raw", raw, "synth", "0.2", "sine", "440"}));
    // Encoding to a pipe leaves the total length in STREAMINFO at 0 (unknown).
    ASSERT_TRUE(
        testing::run({"sh", "-c",
                      "cat '" + raw +
                          "' | flac --silent --force-raw-format --endian=little "
                          "--sign=signed --channels=2 --bps=16 --sample-rate=44100 -c - > '" +
                          path + "'"}));
    auto decoder = open_ok(path);
    ASSERT_TRUE(decoder);
    EXPECT_FALSE(decoder->format().duration);
    const Decoded decoded = decode_all(*decoder);
    // 0.2 s at 44100 Hz are 8820 frames, so all of the audio comes out although the length is
    // unknown.
    EXPECT_EQ(decoded.frames(), 8820U);
    EXPECT_FALSE(decoder->is_finished());
}

// --- the open-time checks and the packet loop, through a scripted reader ----------------------

// Packet data[0] tells the scripted decoder what to do: 'g' decode `duration` frames of
// data[1] channels, 'e' an empty block, 'b' a recoverable failure, 'f' a fatal one.
class ScriptedCodec final : public native::CodecDecoder {
  public:
    // Reads its instruction from the packet itself, so the order of the queue alone decides which
    // failures and blocks the decoder sees. An empty packet makes at() throw instead of reading
    // past the data.
    native::Result<void> decode(const native::Packet& packet, native::Block& out) override {
        switch (packet.data.at(0)) {
            case 'b':
                return std::unexpected(native::Error{native::ErrorKind::Recoverable, "bad packet"});
            case 'f':
                return std::unexpected(native::Error{native::ErrorKind::Fatal, "broken codec"});
            case 'e':
                // An empty block counts as a success. It sets both the channel count and the
                // samples to nothing, because the same Block may still hold what an earlier packet
                // left in it.
                out.channels = 0;
                out.samples.clear();
                return {};
            default:
                // The count comes from the packet and not from the track, which lets a test send a
                // block that disagrees with the track's header.
                out.channels = packet.data.at(1);
                // The duration is in frames, so 441 frames of 2 channels become 882 samples. The
                // value itself does not matter to the tests; only the counts do.
                out.samples.assign(packet.duration * out.channels, 0.25F);
                // The capacity may grow but never shrinks when a smaller packet follows a larger
                // one.
                out.frame_capacity = std::max<std::size_t>(out.frame_capacity, packet.duration);
                return {};
        }
    }
    void reset() override { ++resets; }
    int resets = 0;
};

// Stands in for a container reader. Its switches and its queue are public, so a test can set them
// before it hands the reader over, or later through a pointer it has kept.
class ScriptedReader final : public native::FormatReader {
  public:
    explicit ScriptedReader(std::vector<native::Track> tracks) : tracks_(std::move(tracks)) {}

    // Returns a reference to the reader's own list, so it is valid only as long as the reader
    // lives.
    const std::vector<native::Track>& tracks() const override { return tracks_; }
    // Hands each packet out once, in the order of add(). With the queue empty it answers EndOfFile
    // however often it is called, which the tests of repeated reads at the end rely on.
    native::Result<void> next_packet(native::Packet& packet) override {
        if (packets.empty()) {
            return std::unexpected(native::Error{native::ErrorKind::EndOfFile, "end"});
        }
        packet = std::move(packets.front());
        packets.pop_front();
        return {};
    }
    // Notes the time only when the seek is accepted, so sought_to keeps its old value after a
    // refusal. The queue is left as it is: a seek here does not bring back packets already taken.
    native::Result<void> seek(std::uint32_t, double seconds) override {
        if (refuse_seek) {
            return std::unexpected(native::Error{native::ErrorKind::Seek, "out of range"});
        }
        sought_to = seconds;
        return {};
    }
    // Makes a new codec at each call, and can refuse in order to play a container that is readable
    // but whose codec is not.
    native::Result<std::unique_ptr<native::CodecDecoder>> make_decoder(
        const native::Track&) override {
        if (refuse_decoder) {
            return std::unexpected(native::Error{native::ErrorKind::Unsupported, "no such codec"});
        }
        return std::unique_ptr<native::CodecDecoder>(std::make_unique<ScriptedCodec>());
    }

    // Puts the letter and the channel count into the two data bytes that ScriptedCodec reads. The
    // default track 1 is the id pcm_track gives, so a packet belongs to the chosen track unless a
    // test says otherwise.
    void add(char what, std::uint64_t frames = 0, std::uint8_t channels = 2,
             std::uint32_t track = 1) {
        packets.push_back(
            native::Packet{track, 0, frames, {static_cast<std::uint8_t>(what), channels}});
    }

    std::deque<native::Packet> packets;
    bool refuse_seek = false;
    bool refuse_decoder = false;
    // Empty until a seek has been accepted.
    std::optional<double> sought_to;

  private:
    std::vector<native::Track> tracks_;
};

// An empty optional means that the header does not state the value, which is not the same as 0: a
// missing rate or channel count gets a default, while a 0 makes the open fail.
native::Track pcm_track(std::optional<std::uint32_t> rate, std::optional<std::uint32_t> channels,
                        std::optional<std::uint32_t> bits = 16,
                        std::optional<std::uint64_t> frames = std::nullopt) {
    native::Track track;
    track.id = 1;
    track.params.codec = native::CodecId::PcmS16;
    track.params.sample_rate = rate;
    track.params.channels = channels;
    track.params.bits_per_sample = bits;
    track.params.n_frames = frames;
    return track;
}

core::AudioResult<std::unique_ptr<NativeDecoder>> open_scripted(
    std::unique_ptr<ScriptedReader> reader) {
    // The path contains quotation marks on purpose: the format must keep them as they are, while
    // log messages must escape them.
    return NativeDecoder::open_reader("/music/a \"b\".wav", std::move(reader));
}

// Puts one rule in each row, together with the full list of warnings it may cause, so a row also
// fails when a value is accepted with a warning nobody expected.
TEST(NativeDecoderOpen, SampleRateChannelAndBitDepthChecks) {
    struct Case {
        std::optional<std::uint32_t> rate;
        std::optional<std::uint32_t> channels;
        std::optional<std::uint32_t> bits;
        std::uint32_t want_rate;
        // In this table 1, 2, 3, 6 and 8 channels have the codes 0 to 4. The counts 4 and 5 share
        // code 5, and only want_channels tells them apart.
        std::uint8_t want_layout;
        std::uint8_t want_channels;
        // Odd depths go to one of the two smaller classes: 4 and 20 bits give 0, 28 and 64 bits
        // give 1. A missing depth gives 0 without a warning.
        std::uint8_t want_bits;
        std::vector<std::string> want_warnings;
    };
    // The rates 8000 and 384000 pass silently, while 1000 and 768000 are the outermost ones
    // accepted and do warn. The next test refuses 999 and 768001, one step beyond on each side.
    const std::vector<Case> cases = {
        {44100, 2, 16, 44100, 1, 2, 0, {}},
        {8000, 1, 8, 8000, 0, 1, 0, {}},
        {384000, 3, 24, 384000, 2, 3, 1, {}},
        {96000, 6, 32, 96000, 3, 6, 2, {}},
        {48000, 8, std::nullopt, 48000, 4, 8, 0, {}},
        {48000, 4, 16, 48000, 5, 4, 0, {}},
        {48000, 5, 16, 48000, 5, 5, 0, {}},
        // Uncommon rates are kept as they are, with a warning: anything else would play the
        // stream at the wrong speed.
        {12000, 2, 16, 12000, 1, 2, 0, {"[DECODER] Uncommon sample rate 12000Hz, keeping 12000Hz"}},
        {24000, 2, 16, 24000, 1, 2, 0, {"[DECODER] Uncommon sample rate 24000Hz, keeping 24000Hz"}},
        {1000, 1, 16, 1000, 0, 1, 0, {"[DECODER] Uncommon sample rate 1000Hz, keeping 1000Hz"}},
        {768000, 2, 16, 768000, 1, 2, 0, {"[DECODER] Uncommon sample rate 768000Hz, keeping 768000Hz"}},
        {std::nullopt,
         2,
         16,
         44100,
         1,
         2,
         0,
         {"[DECODER] No sample rate in metadata, defaulting to 44100Hz"}},
        {44100,
         std::nullopt,
         16,
         44100,
         1,
         2,
         0,
         {"[DECODER] No channel info in metadata, defaulting to stereo"}},
        {44100, 2, 20, 44100, 1, 2, 0, {"[DECODER] Unusual bit depth 20, treating as 16-bit"}},
        {44100, 2, 28, 44100, 1, 2, 1, {"[DECODER] Unusual bit depth 28, treating as 24-bit"}},
        {44100, 2, 64, 44100, 1, 2, 1, {"[DECODER] Unusual bit depth 64, treating as 24-bit"}},
        {44100, 2, 4, 44100, 1, 2, 0, {"[DECODER] Unusual bit depth 4, treating as 16-bit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "rate " << c.rate.value_or(0) << " channels " << c.channels.value_or(0)
                     << " bits " << c.bits.value_or(0));
        // Made anew for each case, so that warnings do not pile up from row to row, and made
        // before the open, because that is when they are logged.
        log::testing::Capture capture;
        auto reader = std::make_unique<ScriptedReader>(
            std::vector<native::Track>{pcm_track(c.rate, c.channels, c.bits, 88200)});
        auto decoder = open_scripted(std::move(reader));
        ASSERT_TRUE(decoder) << decoder.error().text();
        const core::TrackFormat& format = (*decoder)->format();
        EXPECT_EQ(format.sample_rate, c.want_rate);
        EXPECT_EQ(format.layout, c.want_layout);
        EXPECT_EQ(format.channels, c.want_channels);
        EXPECT_EQ(format.bit_depth, c.want_bits);
        // Worked out with the rate in use and not the one in the header: 88200 frames are 2 s at
        // 44100 Hz, also in the row where the rate is missing and 44100 Hz is the default.
        EXPECT_EQ(format.duration, Duration::from_frames(88200, c.want_rate));
        EXPECT_EQ(format.path, "/music/a \"b\".wav");
        // Compares the whole list, so the usual rows also prove that nothing is warned about.
        EXPECT_EQ(warnings(capture), c.want_warnings);
        // The codec parameters are logged for each stream, but not as a warning of this target, or
        // the comparison above would have failed.
        EXPECT_TRUE(capture.contains("[DECODER] Codec params: codec=pcm_s16, sample_rate="));
    }
}

// Here a value is impossible instead of merely unusual, so the open must fail with the exact
// message and not fall back to a default.
TEST(NativeDecoderOpen, StreamsThatCannotBePlayedFailWithDecode) {
    struct Case {
        std::vector<native::Track> tracks;
        bool refuse_decoder;
        std::string want;
    };
    native::Track no_codec = pcm_track(44100, 2);
    no_codec.params.codec = native::CodecId::Unknown;
    // The rates 999 and 768001 lie just outside the accepted range. A count of 300 channels does
    // not fit into 8 bits and would turn into 44 if it were simply cut. The last row has a good
    // track, so only the missing codec can stop it.
    const std::vector<Case> cases = {
        {{}, false, "Decode error: No audio track found"},
        {{no_codec}, false, "Decode error: No audio track found"},
        {{pcm_track(44100, 0)}, false, "Decode error: No audio channels"},
        {{pcm_track(0, 2)}, false, "Decode error: Invalid sample rate 0Hz"},
        {{pcm_track(999, 2)}, false, "Decode error: Invalid sample rate 999Hz"},
        {{pcm_track(768001, 2)}, false, "Decode error: Invalid sample rate 768001Hz"},
        {{pcm_track(67108864, 2)}, false, "Decode error: Invalid sample rate 67108864Hz"},
        {{pcm_track(44100, 300)}, false, "Decode error: Unsupported channel count 300"},
        {{pcm_track(44100, 2)}, true, "Decode error: no such codec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        auto reader = std::make_unique<ScriptedReader>(c.tracks);
        // Set before the reader is moved into the decoder, since the codec is asked for during the
        // open.
        reader->refuse_decoder = c.refuse_decoder;
        auto decoder = open_scripted(std::move(reader));
        ASSERT_FALSE(decoder);
        EXPECT_EQ(decoder.error().kind(), AudioErrorKind::Decode);
        EXPECT_EQ(decoder.error().text(), c.want);
    }
}

// A frame count the file cannot hold at the codec's lowest bit rate came from a broken header.
TEST(NativeDecoderOpen, AFrameCountTheFileCannotHoldLeavesTheDurationUnknown) {
    struct Case {
        native::CodecId codec;
        std::uint64_t frames;
        std::uint64_t file_size;
        bool believed;
    };
    // The rows lie on both sides of the limit. At 1000 bytes a second, 600 s of MPEG audio need
    // exactly the 600,000 bytes given. For FLAC an hour in 45,000 bytes is still believed, while
    // 2^36 - 1 frames, about 18 days, are not.
    const Case cases[] = {
        // 16-bit stereo PCM at 44.1 kHz: at least 88,200 bytes a second.
        {native::CodecId::PcmS16, 44100, 88200, true},
        {native::CodecId::PcmS16, 44100, 88199, false},
        // MPEG audio: 8 kbit/s at least; a frame count of 0xFFFFFFF0 frames of 1152 samples.
        {native::CodecId::Mp3, 0xFFFFFFF0ULL * 1152, 5'000'000, false},
        {native::CodecId::Mp3, 44100 * 600, 600'000, true},
        {native::CodecId::Flac, 44100ULL * 3600, 45'000, true},
        {native::CodecId::Flac, (1ULL << 36) - 1, 45'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frames << " frames in " << c.file_size);
        native::Track track = pcm_track(44100, 2, 16, c.frames);
        track.params.codec = c.codec;
        // This test passes the file size as a third argument, which open_scripted leaves out,
        // because the size is what the frame count is judged by.
        auto decoder = NativeDecoder::open_reader(
            "/music/a.bin", std::make_unique<ScriptedReader>(std::vector{track}), c.file_size);
        ASSERT_TRUE(decoder) << decoder.error().text();
        // A count that is not believed costs the file only its duration. The open itself succeeds
        // in each row.
        EXPECT_EQ((*decoder)->format().duration.has_value(), c.believed);
    }
}

// The track without a known codec comes first and has its own rate and channel count, so taking
// the wrong track would show in the format at once.
TEST(NativeDecoderOpen, ChoosesTheFirstTrackWithACodecAndDropsOtherTracksPackets) {
    native::Track other = pcm_track(44100, 2);
    other.id = 7;
    other.params.codec = native::CodecId::Unknown;
    native::Track audio = pcm_track(48000, 1);
    audio.id = 1;
    auto reader = std::make_unique<ScriptedReader>(std::vector<native::Track>{other, audio});
    // This packet belongs to track 7 and comes first. If it were not dropped, the first buffer
    // would have 100 frames instead of 480.
    reader->add('g', 100, 1, 7);
    reader->add('g', 480, 1, 1);
    auto decoder = open_scripted(std::move(reader));
    ASSERT_TRUE(decoder);
    EXPECT_EQ((*decoder)->format().sample_rate, 48000U);
    auto buffer = (*decoder)->next_buffer();
    ASSERT_TRUE(buffer && *buffer);
    EXPECT_EQ((*buffer)->frames(), 480U);
}

TEST(NativeDecoderOpen, CodecNames) {
    using native::CodecId;
    // Codecs without a name of their own share "PCM", also where they are not PCM at all, such as
    // MP1, MP2 and the ADPCM kinds.
    const std::vector<std::pair<CodecId, std::string_view>> names = {
        {CodecId::PcmS32, "PCM32"},   {CodecId::PcmS24, "PCM24"},  {CodecId::PcmS16, "PCM16"},
        {CodecId::PcmU8, "PCM8"},     {CodecId::PcmF32, "PCM32F"}, {CodecId::PcmF64, "PCM64F"},
        {CodecId::PcmAlaw, "ALAW"},   {CodecId::PcmMulaw, "ULAW"}, {CodecId::Vorbis, "OGG"},
        {CodecId::Mp3, "MP3"},        {CodecId::Aac, "AAC"},       {CodecId::Opus, "OPUS"},
        {CodecId::Flac, "FLAC"},      {CodecId::WavPack, "WV"},    {CodecId::Alac, "ALAC"},
        {CodecId::PcmS8, "PCM"},      {CodecId::PcmU16, "PCM"},    {CodecId::PcmU24, "PCM"},
        {CodecId::PcmU32, "PCM"},     {CodecId::PcmPlanar, "PCM"}, {CodecId::Mp1, "PCM"},
        {CodecId::Mp2, "PCM"},        {CodecId::AdpcmMs, "PCM"},   {CodecId::AdpcmIma, "PCM"},
        {CodecId::AdpcmOther, "PCM"}, {CodecId::Other, "PCM"},
    };
    for (const auto& [codec, name] : names) {
        EXPECT_EQ(native_codec_name(codec), name) << native::codec_id_name(codec);
    }
}

TEST(NativeDecoderOpen, AnMp2StreamIsNamedPcm) {
    testing::TempFolder dir;
    const std::string path = (dir.path() / "tone.mp2").string();
    ASSERT_TRUE(testing::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=0.3", "-c:a", "mp2", path}));
    auto decoder = open_ok(path);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->format().codec, "PCM");
    // 0.3 s at the 44100 Hz of ffmpeg's sine source are 13230 frames. The limit is a little lower
    // because the encoder works in whole frames.
    EXPECT_GT(decode_all(*decoder).frames(), 13000U);
}

// A single call to next_buffer() goes through all 250 bad packets before it gives up. Logging only
// the first and then each hundredth failure keeps a broken file from flooding the log.
TEST(NativeDecoderPackets, EveryPacketBadEndsWithNoFramesAfterWarningsOneHundredAndTwoHundred) {
    log::testing::Capture capture;
    auto reader = std::make_unique<ScriptedReader>(std::vector<native::Track>{pcm_track(44100, 2)});
    for (int i = 0; i < 250; ++i) {
        reader->add('b');
    }
    auto decoder = open_scripted(std::move(reader));
    ASSERT_TRUE(decoder);
    auto result = (*decoder)->next_buffer();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Decode error: No audio frames could be decoded from file");
    const std::string prefix = "[DECODER] Decode error #";
    // The quotation marks in the path are expected with a backslash before them, so the quoted
    // path in the message stays readable as one piece.
    const std::string suffix = " for \"/music/a \\\"b\\\".wav\": bad packet";
    EXPECT_EQ(warnings(capture),
              (std::vector<std::string>{prefix + "1" + suffix, prefix + "100" + suffix,
                                        prefix + "200" + suffix}));
    // Nothing changes at the end: the same error again.
    auto again = (*decoder)->next_buffer();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Decode error: No audio frames could be decoded from file");
}

// Only numbers 1, 100 and 200 are seen in the log, so the second bad packet leaves no trace. If
// the good packet did not clear the count, the third bad one would be number 3 and there would be
// one warning instead of two.
TEST(NativeDecoderPackets, AGoodPacketStartsTheCountAgain) {
    log::testing::Capture capture;
    auto reader = std::make_unique<ScriptedReader>(std::vector<native::Track>{pcm_track(44100, 2)});
    reader->add('b');
    reader->add('b');
    reader->add('g', 10);
    reader->add('b');
    reader->add('g', 10);
    auto decoder = open_scripted(std::move(reader));
    ASSERT_TRUE(decoder);
    const Decoded decoded = decode_all(**decoder);
    // Both good packets of 10 frames arrive: the bad ones are skipped without an error to the
    // caller.
    EXPECT_EQ(decoded.frames(), 20U);
    const std::vector<std::string> logged = warnings(capture);
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_THAT(logged[0], HasSubstr("Decode error #1 for"));
    EXPECT_THAT(logged[1], HasSubstr("Decode error #1 for"));
}

// Plays the packets in order, and the last step depends on the first: because a buffer has been
// handed out, running out of packets is an end and not the error for a file without any frames.
TEST(NativeDecoderPackets, FatalFailuresAndEmptyBlocks) {
    auto reader = std::make_unique<ScriptedReader>(std::vector<native::Track>{pcm_track(44100, 2)});
    reader->add('g', 441, 1);  // the block's own channel count, not the track's
    reader->add('e');
    reader->add('f');
    auto decoder = open_scripted(std::move(reader));
    ASSERT_TRUE(decoder);

    auto mono = (*decoder)->next_buffer();
    ASSERT_TRUE(mono && *mono);
    EXPECT_EQ((*mono)->channels(), 1U);
    EXPECT_EQ((*mono)->frames(), 441U);
    // 441 frames at 44100 Hz are 10 ms. The mono block must count in frames, not in samples
    // divided by the track's two channels.
    EXPECT_EQ((*decoder)->position(), Duration(0, 10'000'000));

    // An empty block is a buffer without samples that leaves the position where it was.
    auto empty = (*decoder)->next_buffer();
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ((*empty)->frames(), 0U);
    EXPECT_TRUE((*empty)->samples().empty());
    EXPECT_EQ((*decoder)->position(), Duration(0, 10'000'000));

    // Unlike a recoverable failure, which is skipped and logged, a fatal one goes straight to the
    // caller.
    auto fatal = (*decoder)->next_buffer();
    ASSERT_FALSE(fatal);
    EXPECT_EQ(fatal.error().text(), "Decode error: broken codec");
    // After buffers were handed out, the end of the file is a clean end.
    auto end = (*decoder)->next_buffer();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(NativeDecoderPackets, SeekPassesTheTimeAndResetsTheCodecOrLeavesAllAsItWas) {
    auto owned = std::make_unique<ScriptedReader>(
        std::vector<native::Track>{pcm_track(44100, 2, 16, 441000)});
    // The decoder takes ownership on the open below. This plain pointer stays valid as long as the
    // decoder lives, and the test uses it to change the reader's answers afterwards.
    ScriptedReader* reader = owned.get();
    reader->add('g', 441);
    auto decoder = open_scripted(std::move(owned));
    ASSERT_TRUE(decoder);
    ASSERT_TRUE((*decoder)->next_buffer());

    ASSERT_TRUE((*decoder)->seek(Duration(2, 500'000'000)));
    // 2.5 has an exact binary form, so the comparison needs no tolerance.
    EXPECT_EQ(reader->sought_to, 2.5);
    EXPECT_EQ((*decoder)->position(), Duration(2, 500'000'000));

    reader->refuse_seek = true;
    auto refused = (*decoder)->seek(Duration::from_secs(20));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Decode error: Seek failed: out of range");
    // Still the 2.5 s of the accepted seek, not the refused 20 s.
    EXPECT_EQ((*decoder)->position(), Duration(2, 500'000'000));

    reader->refuse_seek = false;
    ASSERT_TRUE((*decoder)->seek(Duration::from_secs(10)));
    // 441000 frames at 44100 Hz make 10 s, so the target is the end itself and the stream counts
    // as finished before anything more is read.
    EXPECT_TRUE((*decoder)->is_finished());
}

// --- file names and bad input ---------------------------------------------------------------

TEST(NativeDecoderFiles, TheContentDecidesWhateverTheName) {
    testing::TempFolder dir;
    const auto flac = testing::read_file(fixture("formats/flac-s16.flac"));
    const auto mp3 = testing::read_file(fixture("formats/mp3-cbr.mp3"));
    const auto adts = testing::read_file(fixture("formats/aac-adts.aac"));
    struct Case {
        std::string name;
        // A reference to one of the three byte vectors above, which saves copying a whole file for
        // each row. They have to outlive the table.
        const std::vector<std::uint8_t>& bytes;
        const char* codec;
    };
    // The names mislead in various ways: none or a false extension, a leading or a trailing dot,
    // several dots, and capital letters.
    const std::vector<Case> cases = {
        {"noextension", flac, "FLAC"}, {".hidden", mp3, "MP3"},    {"x.WAV", flac, "FLAC"},
        {"song.mp3", flac, "FLAC"},    {"trailing.", adts, "AAC"}, {"a.b.c.ogg", mp3, "MP3"},
        {"stream.mp3", adts, "AAC"},   {"sound.aac", mp3, "MP3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir.path() / c.name).string();
        testing::write_file(path, c.bytes);
        auto decoder = open_ok(path);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->format().codec, c.codec);
        // The fixtures have about 26460 frames. Asking for more than 20000 shows that the right
        // reader was not only chosen but also plays the file through.
        EXPECT_GT(decode_all(*decoder).frames(), 20000U);
    }
}

TEST(NativeDecoderFiles, FilesThatCannotBeOpened) {
    testing::TempFolder dir;
    const std::string fifo = (dir.path() / "pipe.mp3").string();
    // Nothing ever writes to this pipe, so an open that waited for a writer would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string want;
    };
    // Joining the folder with an empty name leaves the folder's path with a separator at its end,
    // which gives a row for a directory.
    const std::vector<Case> cases = {
        {(dir.path() / "missing.flac").string(),
         "Failed to open audio file: " + (dir.path() / "missing.flac").string() +
             ": No such file or directory"},
        {(dir.path() / "").string(),
         "Failed to open audio file: " + (dir.path() / "").string() + ": Is a directory"},
        // A FIFO would block the open until a writer came; it is refused at once.
        {fifo, "Failed to open audio file: " + fifo + ": not a regular file"},
        {"/dev/zero", "Failed to open audio file: /dev/zero: not a regular file"},
    };
    for (const Case& c : cases) {
        auto decoder = NativeDecoder::open(c.path);
        ASSERT_FALSE(decoder) << c.path;
        // These failures have a kind of their own, apart from files that open but hold nothing
        // playable.
        EXPECT_EQ(decoder.error().kind(), AudioErrorKind::FileOpen);
        EXPECT_EQ(decoder.error().text(), c.want);
    }
}

// What is wrong with a file, in place of the libraries' "Error reading the stream. (code 18)" and
// "seek failed: Invalid argument".
TEST(NativeDecoderFiles, DamagedFilesSayWhatIsWrong) {
    testing::TempFolder dir;
    const std::string wav = (dir.path() / "tone.wav").string();
    const std::string mp3 = (dir.path() / "tone.mp3").string();
    // Both tools come from outside, so a machine without them skips the test instead of failing
    // it.
    if (!testing::run({"sox", "-n", "-r", "44100", "-c", "2", wav, "synth", "1", "sine", "440"}) ||
        !testing::run({"lame", "--quiet", "-b", "128", wav, mp3})) {
        GTEST_SKIP() << "sox and lame could not make the file";
    }
    // The Info frame and a part of the first audio frame (418 bytes each at 128 kbit/s).
    auto bytes = testing::read_file(mp3);
    // The first frame takes 418 bytes, which leaves 182 bytes of the second one, so not a single
    // whole audio frame remains.
    bytes.resize(600);
    const std::string cut = (dir.path() / "too-short.mp3").string();
    testing::write_file(cut, bytes);
    auto decoder = NativeDecoder::open(cut);
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().text(),
              "Unsupported audio format: the MPEG audio ends before its first whole frames (the "
              "file is cut short or too short)");

    std::FILE* file = std::fopen(mp3.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    native::FileSource source(file);
    // 2^50 bytes is far more than the file holds, so a seek to it is expected to fail where the
    // file system limits offsets.
    const std::uint64_t far = std::uint64_t{1} << 50;
    auto sought = source.seek(far);
    // Where the system accepts such an offset there is no error message to look at, so the test is
    // skipped.
    if (sought) {
        GTEST_SKIP() << "this file system seeks to any offset";
    }
    EXPECT_EQ(sought.error().text, fmt::format("the file is damaged: it points to byte {}, past "
                                               "its end at {} bytes",
                                               far, *source.size()));
}

TEST(NativeDecoderFiles, BadFixturesGetTheUnsupportedFormatError) {
    struct Case {
        const char* file;
        // The part after the common "Unsupported audio format: " prefix, which is added in the
        // comparison below.
        const char* why;
    };
    // Two kinds of refusal are kept apart: a format that was recognised but has no decoder is
    // called by its name, and content that was not recognised gets the general message. An empty
    // file has its own wording.
    const std::vector<Case> cases = {
        {"bad/empty.flac", "no reader accepts the file (the file is empty)"},
        {"bad/random.mp3", "no reader accepts the file (its content is not a known audio format)"},
        {"bad/text.wav", "no reader accepts the file (its content is not a known audio format)"},
        {"formats/opus.opus", "Opus has no built-in decoder; FFmpeg plays it (Settings → FFmpeg)"},
        {"formats/wavpack.wv",
         "WavPack has no built-in decoder; FFmpeg plays it (Settings → FFmpeg)"},
        {"formats/wma.wma", "no reader accepts the file (its content is not a known audio format)"},
    };
    for (const Case& c : cases) {
        auto decoder = NativeDecoder::open(fixture(c.file));
        ASSERT_FALSE(decoder) << c.file;
        EXPECT_EQ(decoder.error().kind(), AudioErrorKind::UnsupportedFormat);
        EXPECT_EQ(decoder.error().text(), std::string("Unsupported audio format: ") + c.why);
    }
}

TEST(NativeDecoderFiles, ATruncatedFlacPlaysWhatItHasThenEnds) {
    auto decoder = open_ok(fixture("bad/truncated.flac"));
    ASSERT_TRUE(decoder);
    const Decoded decoded = decode_all(*decoder);
    EXPECT_GT(decoded.frames(), 0U);
    // Fewer frames than the whole file has, so the missing part is neither made up nor filled with
    // silence.
    EXPECT_LT(decoded.frames(), 26460U);
}

// An error a person reads says what is wrong with the file, not which state a decoder library
// was left in ("FLAC__STREAM_DECODER_END_OF_STREAM", "Internal error : SF_INFO struct
// incomplete.", "Unspecified internal error.").
void expect_words(const std::string& text) {
    // The first letter of "nternal error" is left out because the match is case-sensitive, and the
    // text may begin with a capital or a small letter.
    for (const char* internal : {"FLAC__", "SF_INFO", "nternal error"}) {
        EXPECT_THAT(text, ::testing::Not(HasSubstr(internal)));
    }
}

// Opens and decodes to the end. Any answer is fine but a crash, a hang, a huge allocation or an
// error in a library's own terms.
void open_and_drain(const std::string& path) {
    auto decoder = NativeDecoder::open(path);
    if (!decoder) {
        // A failure to open the file is not in this list: the callers have just written it, so
        // only its content can be at fault.
        const auto kind = decoder.error().kind();
        EXPECT_TRUE(kind == AudioErrorKind::UnsupportedFormat || kind == AudioErrorKind::Decode)
            << decoder.error().text();
        expect_words(decoder.error().text());
        return;
    }
    // The limit turns a decoder that keeps handing out buffers without ever ending into a failure
    // with a message.
    for (int i = 0; i < 100'000; ++i) {
        auto buffer = (*decoder)->next_buffer();
        if (!buffer) {
            EXPECT_EQ(buffer.error().kind(), AudioErrorKind::Decode);
            expect_words(buffer.error().text());
            // An error ends the run just as the end of the stream does. Only its kind and its
            // wording matter.
            return;
        }
        if (!*buffer) {
            return;
        }
    }
    ADD_FAILURE() << path << ": no end after 100000 buffers";
}

// MP3 in a WAVE file with a sixth of it zeroed in the middle: decoding goes on after the hole, as
// in an MP3 file and as ffmpeg does (within a frame of its count), instead of ending there.
TEST(NativeDecoderFiles, DamageInsideMp3InWaveIsSkippedToTheNextFrame) {
    testing::TempFolder dir;
    const std::string made = (dir.path() / "mp3.wav").string();
    if (!testing::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=5", "-ac", "2", "-c:a", "libmp3lame", "-f",
                       "wav", made})) {
        GTEST_SKIP() << "ffmpeg could not make the file";
    }
    auto bytes = testing::read_file(made);
    // The hole runs from one half of the file to two thirds. The header and the first half stay
    // whole, and a third of the file is left after it to show that decoding picks up again.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), bytes.size() / 6, 0);
    const std::string path = (dir.path() / "damaged.wav").string();
    testing::write_file(path, bytes);
    const std::string raw = (dir.path() / "damaged.s16").string();
    ASSERT_TRUE(testing::run({"ffmpeg", "-nostdin", "-v", "quiet", "-i", path, "-f", "s16le", raw}));
    // Two channels of 16-bit samples take 4 bytes a frame.
    const std::size_t ffmpeg_frames = testing::read_file(raw).size() / 4;
    // Makes sure that the comparison is worth something: ffmpeg itself must have got past the
    // hole. Stopping there would give about 2.5 s, while more than 4 of the 5 s are asked for.
    ASSERT_GT(ffmpeg_frames, 44100u * 4);

    auto decoder = NativeDecoder::open(path);
    ASSERT_TRUE(decoder) << decoder.error().text();
    EXPECT_EQ((*decoder)->format().codec, "MP3");
    const Decoded decoded = decode_all(**decoder);
    EXPECT_NEAR(static_cast<double>(decoded.frames()), static_cast<double>(ffmpeg_frames), 1152);
}

// Damages each file in two ways, by cutting it at various lengths and by overwriting single bytes.
// The result is not compared with anything; open_and_drain only asks for an orderly end.
TEST(NativeDecoderFiles, EveryFixtureCutShortOrCorruptedNeverCrashesOrHangs) {
    testing::TempFolder dir;
    const std::vector<std::string> files = {
        "formats/wav-s16.wav",  "formats/wav-ms-adpcm.wav", "formats/aiff-s16.aiff",
        "formats/caf-pcm.caf",  "formats/caf-alac.caf",     "formats/flac-s16.flac",
        "formats/ogg-flac.ogg", "formats/mp3-vbr.mp3",      "formats/ogg-vorbis.ogg",
        "formats/aac-adts.aac", "formats/m4a-aac.m4a",      "formats/m4a-alac.m4a",
        "formats/mka-flac.mka", "formats/webm-vorbis.webm",
    };
    // The fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const auto bytes = testing::read_file(fixture(file));
        ASSERT_FALSE(bytes.empty());
        // The shares run from a few bytes, where even the headers are cut, to nearly the whole
        // file, where only the end is missing.
        for (const double keep : {0.001, 0.01, 0.1, 0.5, 0.97}) {
            // The name has no extension and is used again for each cut, so the reader has only the
            // content to go by.
            const std::string path = (dir.path() / "cut").string();
            testing::write_file(
                path, std::vector<std::uint8_t>(
                          bytes.begin(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * keep)));
            open_and_drain(path);
        }
        // Random damage: after the first 64 bytes, and over the headers too.
        for (const std::size_t from : {std::size_t{64}, std::size_t{4}}) {
            // Starts from the undamaged bytes each time, so the second round does not carry the
            // changes of the first.
            auto damaged = bytes;
            for (int i = 0; i < 40; ++i) {
                // The remainder is below size - from, so the index stays inside the file and the
                // first bytes, 64 or 4 of them, are kept. The 40 places may repeat.
                const std::size_t at = from + random() % (damaged.size() - from);
                damaged[at] = static_cast<std::uint8_t>(random());
            }
            const std::string path = (dir.path() / "damaged").string();
            testing::write_file(path, damaged);
            open_and_drain(path);
        }
    }
}

TEST(NativeDecoderFiles, MagicBytesFollowedByGarbageNeverCrashOrHang) {
    testing::TempFolder dir;
    // The strings with zero bytes in them are given with their length, as the constructor would
    // otherwise stop at the first zero. Some are split in two because a hex escape would take a
    // following letter such as A or F as another digit.
    const std::vector<std::string> magics = {
        std::string("RIFF\xFF\xFF\xFF\x7FWAVEfmt ", 16),
        std::string("FORM\x7F\xFF\xFF\xFF"
                    "AIFF",
                    12),
        std::string("caff\0\1\0\0desc\0\0\0\0\0\0\0\x20\x40\xE5\x88\x80\0\0\0\0alac", 32),
        std::string("caff\0\1\0\0", 8),
        "fLaC",
        std::string("OggS\0\2\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\x1E\x01vorbis", 35),
        std::string("OggS\0\2\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\x33\x7F"
                    "FLAC",
                    32),
        "\x1A\x45\xDF\xA3",
        std::string("\0\0\0\x20"
                    "ftypM4A ",
                    12),
        std::string("ID3\4\0\0\0\0\0\0", 10),
        "\xFF\xFB\x90\x64",
        "\xFF\xF1\x50\x80",
    };
    std::mt19937 random(99);
    for (const std::string& magic : magics) {
        // Several rounds for each start, since the random bytes after it decide how far a reader
        // gets before it gives up.
        for (int round = 0; round < 8; ++round) {
            std::vector<std::uint8_t> bytes(magic.begin(), magic.end());
            // 16 to 5015 bytes, so both a header cut off early and a longer stretch of nonsense
            // occur.
            const std::size_t tail = 16 + random() % 5000;
            for (std::size_t i = 0; i < tail; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(random()));
            }
            const std::string path = (dir.path() / "garbage").string();
            testing::write_file(path, bytes);
            open_and_drain(path);
        }
    }
}

// In each part a header promises far more than the file holds. Memory, length and duration must
// follow what is really there.
TEST(NativeDecoderFiles, HugeDeclaredSizesAreNotBelieved) {
    testing::TempFolder dir;
    // A WAV whose data chunk claims 4 GiB: the samples that are there play.
    auto wav = testing::read_file(fixture("formats/wav-s16.wav"));
    const auto data = std::search(wav.begin(), wav.end(), std::begin("data"), std::end("data") - 1);
    ASSERT_NE(data, wav.end());
    // Overwrites only the four size bytes after the chunk's name, so the samples behind them are
    // still whole. The check before it is fatal because these positions count from the place
    // found.
    std::fill(data + 4, data + 8, 0xFF);
    testing::write_file((dir.path() / "huge.wav").string(), wav);
    {
        auto decoder = open_ok((dir.path() / "huge.wav").string());
        ASSERT_TRUE(decoder);
        // The same count as for the undamaged file: no sample is lost and the end of the file ends
        // the stream.
        EXPECT_EQ(decode_all(*decoder).frames(), 26460U);
    }

    // A FLAC whose STREAMINFO claims 2^36 - 1 frames: decodes its real frames, then ends, and
    // lasts those.
    auto flac = testing::read_file(fixture("formats/flac-s16.flac"));
    // STREAMINFO body starts at 8; the 36-bit total is in bytes 13 (low 4 bits) to 17.
    flac[8 + 13] |= 0x0F;
    // Four whole bytes on top of the 4 low bits set above make 36 bits, all ones. The end of the
    // range is exclusive, so byte 18 keeps its value.
    std::fill(flac.begin() + 8 + 14, flac.begin() + 8 + 18, 0xFF);
    testing::write_file((dir.path() / "huge.flac").string(), flac);
    {
        auto decoder = open_ok((dir.path() / "huge.flac").string());
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decode_all(*decoder).frames(), 26460U);
        EXPECT_TRUE(decoder->is_finished());
        // Asked for after the decoding, when the real length is known: 26460 frames, or 0.6 s, and
        // nothing of the 68,719,476,735 declared.
        EXPECT_EQ(decoder->format().duration, core::Duration::from_frames(26460, 44100));
    }

    // An ID3 tag that claims 256 MiB in a tiny file.
    std::vector<std::uint8_t> id3 = {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    const auto mp3 = testing::read_file(fixture("formats/mp3-cbr.mp3"));
    // The real MP3 data that follows lies within the size the tag claims. Each of the four size
    // bytes carries 7 bits, which gives 268,435,455 bytes, so no audio can come after the tag.
    id3.insert(id3.end(), mp3.begin(), mp3.begin() + 2000);
    testing::write_file((dir.path() / "huge-tag.mp3").string(), id3);
    auto tagged = NativeDecoder::open((dir.path() / "huge-tag.mp3").string());
    ASSERT_FALSE(tagged);
    EXPECT_EQ(tagged.error().text(),
              "Unsupported audio format: no reader accepts the file (an ID3 tag with no audio "
              "after it)");

    // An MP4 whose first box claims more than the file holds (MP4 reader).
    std::vector<std::uint8_t> mp4 = {0x7F, 0xFF, 0xFF, 0xFF, 'f', 't', 'y', 'p',
                                     'M',  '4',  'A',  ' ',  0,   0,   0,   0};
    testing::write_file((dir.path() / "huge.m4a").string(), mp4);
    // The box claims 2,147,483,647 bytes in a file of 16. The exact answer is left open; it only
    // has to come without a crash or a huge allocation.
    open_and_drain((dir.path() / "huge.m4a").string());
}

}  // namespace
}  // namespace kestu::decoder
