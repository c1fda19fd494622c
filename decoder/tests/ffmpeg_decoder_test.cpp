// FfmpegDecoder with Debian's FFmpeg, over the generated fixtures and a few files made here;
// the frame conversion on hand-built frames.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "base/log_testing.hpp"
#include "base/testing/file_bytes.hpp"
#include "base/testing/spawn.hpp"
#include "decoder/ffmpeg/decoder.hpp"
#include "decoder/ffmpeg/loader.hpp"
#include "decoder/ffmpeg/probe.hpp"
#include "ffmpeg_testing.hpp"
#include "native_test_support.hpp"

namespace kestu::decoder::ffmpeg {
namespace {

namespace fs = std::filesystem;
using core::AudioErrorKind;
using core::Duration;

using testing::decode_all;
using testing::Decoded;
using testing::fixture_path;
using testing::load_debian_ffmpeg;
using testing::TempFolder;

// Runs a program (found on PATH) without a shell, its output shown; true when it exits with 0.
bool run(std::vector<std::string> args) {
    return base::testing::run(std::move(args), base::testing::Output::Shown);
}

bool mapped(const std::string& file_name) {
    // Linux lists mapped files under their real names, links resolved. Searching for a part of the
    // text lets "libavcodec.so.59" also match a longer real name that starts with it.
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
    return text.find(file_name) != std::string::npos;
}

// A failure is recorded with its error text but does not stop the test, and null comes back.
// Callers therefore assert on the pointer before they use it.
std::unique_ptr<FfmpegDecoder> open_ok(const fs::path& path) {
    auto decoder = FfmpegDecoder::open(path.string());
    EXPECT_TRUE(decoder) << (decoder ? "" : decoder.error().text());
    return decoder ? std::move(*decoder) : nullptr;
}

// The fixtures' test signal: channel k holds 0.5 * sin(2 pi 440 (k + 1) n / rate).
double tone(std::size_t frame, std::size_t channel, double rate) {
    // Channel 0 is thus 440 Hz and channel 1 is 880 Hz, so swapped channels show up as wrong
    // samples.
    return 0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(channel + 1) *
                          static_cast<double>(frame) / rate);
}

// Meant for comparisons with a tolerance; where a position must be exact, the tests compare
// Duration values themselves.
double seconds(Duration d) {
    return static_cast<double>(d.seconds()) + d.nanos() / 1e9;
}

// Set by the one test that sees the libraries unloaded; see load_debian_ffmpeg().
bool ffmpeg_was_unmapped = false;

// Loads the set before each test and empties the slot afterwards. Tests that need the slot in
// another state are plain TESTs with a suite name of their own.
class FfmpegDecoderTest : public ::testing::Test {
  protected:
    void SetUp() override { load_debian_ffmpeg(); }
    void TearDown() override { unload_ffmpeg(); }
};

// Each file goes through the whole life of a decoder: open, check the format, decode to the end,
// then ask once more.
TEST_F(FfmpegDecoderTest, DecodesTheFormatsItIsFirstChoiceFor) {
    struct Case {
        const char* file;
        const char* codec;
        std::uint32_t rate;
        std::uint8_t layout;
        std::uint8_t channels;
        std::uint8_t bit_depth;
        // Frames per channel, which also give the expected duration: 26460 / 44100 and 28800 /
        // 48000 are both 0.6 s, 6615 / 44100 is 0.15 s.
        std::size_t frames;
        // True also for plain PCM and float files: the decoded length must then match to the
        // frame.
        bool lossless;
    };
    const Case cases[] = {
        {"formats/wma.wma", "WMA", 44100, 1, 2, 2, 26460, false},
        {"formats/wavpack.wv", "WV", 44100, 1, 2, 0, 26460, true},
        {"formats/opus.opus", "OPUS", 48000, 1, 2, 2, 28800, false},
        {"formats/ape-silence.ape", "APE", 44100, 1, 2, 0, 26460, true},
        {"formats/m4a-aac.m4a", "AAC", 44100, 1, 2, 2, 26460, false},
        {"formats/wav-f32.wav", "PCM32F", 44100, 1, 2, 2, 6615, true},
        {"formats/wav-mono.wav", "PCM16", 44100, 0, 1, 0, 26460, true},
        {"formats/wav-4ch.wav", "PCM16", 44100, 5, 4, 0, 6615, true},
        {"formats/wav-6ch.wav", "PCM16", 44100, 3, 6, 0, 6615, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = fixture_path(c.file);
        auto decoder = open_ok(path);
        ASSERT_TRUE(decoder);
        const core::TrackFormat& format = decoder->format();
        EXPECT_EQ(format.codec, c.codec);
        EXPECT_EQ(format.path, path.string());
        EXPECT_EQ(format.sample_rate, c.rate);
        EXPECT_EQ(format.layout, c.layout);
        EXPECT_EQ(format.channels, c.channels);
        EXPECT_EQ(format.bit_depth, c.bit_depth);
        ASSERT_TRUE(format.duration);
        EXPECT_NEAR(seconds(*format.duration), static_cast<double>(c.frames) / c.rate, 0.05);

        const Decoded decoded = decode_all(*decoder);
        // The channel count of the buffers is derived from layout and channels together, so it is
        // compared with the same core function.
        EXPECT_EQ(decoded.channels, core::ChannelLayout::channel_count(c.layout, c.channels));
        if (c.lossless) {
            EXPECT_EQ(decoded.frames(), c.frames);
        } else {
            // Lossy codecs work in blocks and may add or drop some frames at the ends; 2048 frames
            // are about 46 ms at 44100 Hz.
            EXPECT_NEAR(static_cast<double>(decoded.frames()), static_cast<double>(c.frames), 2048);
        }
        // Measured against what was really decoded, not the table's count, so extra frames of a
        // lossy codec do not count as an error.
        EXPECT_NEAR(seconds(decoder->position()), static_cast<double>(decoded.frames()) / c.rate,
                    0.001);
        EXPECT_TRUE(decoder->is_finished());
        // Asking past the end is no failure: the call succeeds and holds no buffer.
        auto after = decoder->next_buffer();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }
}

TEST_F(FfmpegDecoderTest, SamplesMatchTheSource) {
    // 32-bit float is exact; 16-bit WavPack is exact to the integer the fixture stored.
    auto f32 = open_ok(fixture_path("formats/wav-f32.wav"));
    ASSERT_TRUE(f32);
    const Decoded floats = decode_all(*f32);
    ASSERT_EQ(floats.frames(), 6615u);
    // The tone fills the first 4410 frames, 0.1 s. One period of 440 Hz is about 100 frames, so
    // steps of 37 hit it at varying phases.
    for (std::size_t n = 0; n < 4410; n += 37) {
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(floats.samples[n * 2 + k], tone(n, k, 44100), 1e-6) << n << " " << k;
        }
    }
    // Samples are interleaved, so this is channel 0 of frame 5000, in the silence after the tone.
    EXPECT_EQ(floats.samples[5000 * 2], 0.0);

    auto wv = open_ok(fixture_path("formats/wavpack.wv"));
    ASSERT_TRUE(wv);
    const Decoded ints = decode_all(*wv);
    for (std::size_t n = 0; n < 22050; n += 101) {
        for (std::size_t k = 0; k < 2; ++k) {
            // The fixture stored round(x * 32768) as an integer and the decoder divides by 32768.
            // Both are exact in a double, so no tolerance is needed.
            EXPECT_DOUBLE_EQ(ints.samples[n * 2 + k],
                             std::round(tone(n, k, 44100) * 32768) / 32768);
        }
    }
}

TEST_F(FfmpegDecoderTest, SeekAfterTheEndResumesThere) {
    auto decoder = open_ok(fixture_path("formats/wav-f32.wav"));
    ASSERT_TRUE(decoder);
    decode_all(*decoder);
    ASSERT_TRUE(decoder->is_finished());

    const Duration target(0, 50'000'000);  // frame 2205
    ASSERT_TRUE(decoder->seek(target));
    // The seek has to clear the finished state, or the next call would report the end again.
    EXPECT_FALSE(decoder->is_finished());
    EXPECT_EQ(decoder->position(), target);
    auto next = decoder->next_buffer();
    ASSERT_TRUE(next && *next);
    // Frame 2205 lies after 22 whole cycles of 440 Hz, so the expected value is practically zero.
    // Landing one frame off would give about 0.031 in channel 0.
    EXPECT_NEAR((*next)->samples()[0], tone(2205, 0, 44100), 1e-6);
    EXPECT_NEAR((*next)->samples()[1], tone(2205, 1, 44100), 1e-6);
    // The position counts from the seek target and grows by the length of each buffer handed out.
    EXPECT_EQ(decoder->position(), target + Duration::from_frames((*next)->frames(), 44100));

    // Rewinds the decoder itself: the full 6615 frames must come again.
    ASSERT_TRUE(decoder->reset());
    EXPECT_EQ(decoder->position(), Duration::zero());
    EXPECT_EQ(decode_all(*decoder).frames(), 6615u);
}

// A decoder shares ownership of the library set it was opened with, so emptying the slot must not
// pull the code from under it. The test follows the set from the slot to its last user and then
// out of the process.
TEST(FfmpegDecoderUnload, KeepsWorkingAfterTheSlotIsCleared) {
    // Unpinned, because the checks further down expect the libraries to leave the process for
    // real.
    load_debian_ffmpeg(/*pin=*/false);
    auto decoder = open_ok(fixture_path("formats/opus.opus"));
    ASSERT_TRUE(decoder);
    // One buffer before the unload, so that the stream is in the middle of its work when the slot
    // is emptied.
    auto first = decoder->next_buffer();
    ASSERT_TRUE(first && *first);

    unload_ffmpeg();
    ASSERT_FALSE(ffmpeg_loaded());
    EXPECT_TRUE(mapped("libavcodec.so.59"));
    // Every call below runs code of the set the slot no longer holds.
    EXPECT_GT(decode_all(*decoder).frames(), 20000u);
    // 0.1 s is 4800 frames at 48000 Hz, which leaves about 24000 of the 28800; the bound below is
    // set loosely under that.
    ASSERT_TRUE(decoder->seek(Duration(0, 100'000'000)));
    EXPECT_GT(decode_all(*decoder).frames(), 15000u);

    // The set goes with its last user.
    decoder.reset();
    // The reset() just above is the pointer's and destroys the decoder; decoder->reset() would
    // merely rewind it and keep the set mapped. The result is kept for the leak check at exit.
    ffmpeg_was_unmapped = !mapped("libavformat.so.59");
    EXPECT_TRUE(ffmpeg_was_unmapped);
    EXPECT_FALSE(mapped("libavcodec.so.59"));

    // A fresh load must also work after the libraries have really left the process.
    load_debian_ffmpeg(/*pin=*/false);
    EXPECT_TRUE(open_ok(fixture_path("formats/wma.wma")));
    unload_ffmpeg();
}

TEST_F(FfmpegDecoderTest, UncommonRateIsKept) {
    TempFolder temp;
    const fs::path file = temp.path() / "24k.wav";
    // sox makes half a second of mono tone without an input file: 24000 * 0.5 = 12000 frames. Any
    // resampling to a common rate would change that count.
    ASSERT_TRUE(run({"sox", "-n", "-r", "24000", "-c", "1", "-b", "16", file.string(), "synth",
                     "0.5", "sine", "440"}));
    auto decoder = open_ok(file);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->format().sample_rate, 24000u);
    const Decoded decoded = decode_all(*decoder);
    EXPECT_EQ(decoded.frames(), 12000u);
    EXPECT_NEAR(seconds(decoder->position()), 0.5, 1e-6);
}

TEST_F(FfmpegDecoderTest, DurationEstimatedBySeekingWhenTheFileHasNone) {
    // FLAC in Matroska written to a pipe carries no duration anywhere.
    TempFolder temp;
    const fs::path file = temp.path() / "streamed.mka";
    // The shell is needed for the redirection. Writing to standard output keeps ffmpeg from going
    // back to fill in the duration. The path stands in single quotes and so must not contain one.
    ASSERT_TRUE(run({"sh", "-c",
                     "ffmpeg -v error -f lavfi -i sine=f=440:d=1 -c:a flac -f matroska - > '" +
                         file.string() + "'"}));
    log::testing::Capture capture;
    auto decoder = open_ok(file);
    ASSERT_TRUE(decoder);
    ASSERT_TRUE(decoder->format().duration);
    // The estimate may fall somewhat short of the real second but must not exceed it.
    EXPECT_GT(seconds(*decoder->format().duration), 0.8);
    EXPECT_LE(seconds(*decoder->format().duration), 1.0);
    EXPECT_TRUE(capture.contains("[FFMPEG] Estimated duration via seek: "));
    // Decoding still starts at the beginning.
    EXPECT_EQ(decode_all(*decoder).frames(), 44100u);
}

TEST_F(FfmpegDecoderTest, PathsAreFilesNeverUrls) {
    TempFolder temp;
    // Protocol-like text, '%', '?' and '#' in a file name are just part of the name.
    const fs::path odd = temp.path() / "concat:a%20b?c#d.wav";
    // Read as a URL, this name would select the concat protocol.
    fs::copy_file(fixture_path("formats/wav-f32.wav"), odd);
    auto decoder = open_ok(odd);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decode_all(*decoder).frames(), 6615u);

    const fs::path working_folder = fs::current_path();
    // Only a bare "pipe:0" looks like the protocol, so the file has to be opened relative to its
    // folder.
    fs::current_path(temp.path());
    fs::copy_file(fixture_path("formats/wav-f32.wav"), temp.path() / "pipe:0");
    auto relative = FfmpegDecoder::open("pipe:0");  // the file, not standard input
    // Restored before the ASSERT: a failed one returns at once and would leave the process in a
    // folder that is about to be deleted.
    fs::current_path(working_folder);
    ASSERT_TRUE(relative);
    EXPECT_EQ(decode_all(**relative).frames(), 6615u);

    struct Case {
        std::string path;
        std::string error;
    };
    // The http text is looked up as a file name and simply not found. The path with a NUL inside
    // needs its length of 7 spelled out, since without it the string would end after "a".
    const Case cases[] = {
        {"http://127.0.0.1:9/x.wav",
         "Failed to open audio file: Failed to open file: No such file "
         "or directory"},
        {temp.path().string(),
         "Failed to open audio file: Failed to open file: not a regular file"},
        {std::string("a\0b.wav", 7), "Failed to open audio file: Invalid path"},
        {fixture_path("bad/text.wav").string(),
         "Failed to open audio file: Failed to open file: error -1094995529 (Invalid data found "
         "when processing input)"},
    };
    for (const Case& c : cases) {
        auto failed = FfmpegDecoder::open(c.path);
        ASSERT_FALSE(failed) << c.path;
        EXPECT_EQ(failed.error().text(), c.error);
    }
}

// Gigabytes of zeros under an audio name: FFmpeg's MP3 parser would gather the whole file
// looking for a frame (2 GB of memory, minutes of reading). Both the decoder and the scanner's
// probe give up after a bounded read. The file is sparse: it costs no disk.
TEST_F(FfmpegDecoderTest, AFileWithoutAudioCostsABoundedRead) {
    TempFolder temp;
    const fs::path zeros = temp.path() / "zeros.mp3";
    std::ofstream(zeros).close();
    // Grows the empty file to 2 GiB; the added range reads as zeros.
    fs::resize_file(zeros, std::uint64_t{2} << 30);
    // 100 MiB: far below the 2 GiB of the file, yet roomy above the 8 MiB limit that the probe's
    // message names.
    constexpr std::uint64_t kBound = 100ull << 20;

    // The counter covers the whole process, so only differences mean anything; the probe below
    // takes a start value of its own.
    const std::uint64_t before_decoder = testing::bytes_read_by_process();
    auto decoder = FfmpegDecoder::open(zeros.string());
    // Either step may be the one that gives up; the bound on reading covers both together.
    if (decoder) {
        // Should the opening pass, the first buffer must fail just as soon.
        EXPECT_FALSE((*decoder)->next_buffer());
    }
    EXPECT_LT(testing::bytes_read_by_process() - before_decoder, kBound);

    const std::uint64_t before_probe = testing::bytes_read_by_process();
    auto probed = probe_stream_metadata(zeros);
    ASSERT_FALSE(probed);
    EXPECT_LT(testing::bytes_read_by_process() - before_probe, kBound);
    EXPECT_THAT(probed.error().text(), ::testing::HasSubstr("no audio found in 8 MiB read"));
}

// What a person reads: FFmpeg's words beside its number.
TEST_F(FfmpegDecoderTest, ErrorCodesCarryTheirMeaning) {
    // Stays in scope for the whole test because api refers into the library that the reader gives
    // access to.
    const FfmpegSlotReader reader;
    ASSERT_TRUE(reader.library());
    const FfmpegEntryPoints& api = reader.library()->entry_points();
    // AVERROR negates the system's error number: EACCES is 13 on Linux, hence -13.
    EXPECT_EQ(ffmpeg_error_text(api, AVERROR(EACCES)), "-13 (Permission denied)");
    EXPECT_EQ(ffmpeg_error_text(api, AVERROR_INVALIDDATA),
              "-1094995529 (Invalid data found when processing input)");
    EXPECT_EQ(ffmpeg_error_text(api, AVERROR_EOF), "-541478725 (End of file)");
}

// A file cut short after its header: the header promises seconds of audio, nothing decodes.
// That is a file that cannot be played, not a track that played.
TEST_F(FfmpegDecoderTest, NoAudioWhereTheHeaderPromisedSomeIsAnError) {
    TempFolder temp;
    const fs::path cut = temp.path() / "cut.wv";
    {
        std::ifstream whole(fixture_path("formats/wavpack.wv"), std::ios::binary);
        // 200 bytes keep the start of the file, enough to open it, and cut off the audio.
        std::string head(200, '\0');
        whole.read(head.data(), static_cast<std::streamsize>(head.size()));
        // Writes gcount() bytes, what was really read, so a short read would not pad the file with
        // zeros.
        std::ofstream(cut, std::ios::binary).write(head.data(), whole.gcount());
    }
    auto decoder = FfmpegDecoder::open(cut.string());
    ASSERT_TRUE(decoder) << decoder.error().text();
    ASSERT_TRUE((*decoder)->format().duration);
    auto next = (*decoder)->next_buffer();
    // An empty buffer would mean a normal end of the track, so the result itself has to be an
    // error.
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().text(), "Decode error: No audio frames could be decoded from file");
}

void write_whole(const fs::path& path, const std::string& bytes) {
    // Replaces whatever the file held. The stream is a temporary and closes with the statement, so
    // a program started next sees all bytes.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Frames of 16-bit stereo that the ffmpeg program decodes from the file.
std::size_t frames_ffmpeg_decodes(const fs::path& file, const fs::path& scratch) {
    // -y lets the same scratch file be used for several runs. Exit code 0 is expected for a
    // damaged input too.
    EXPECT_TRUE(run({"ffmpeg", "-v", "quiet", "-y", "-i", file.string(), "-f", "s16le", "-ac", "2",
                     scratch.string()}));
    // One frame is two channels of two bytes: 176400 bytes are 44100 frames.
    return static_cast<std::size_t>(fs::file_size(scratch) / 4);
}

// A WavPack file ending in an APEv2 and an ID3v1 tag, as taggers leave them: every frame plays,
// and the bytes of the tags end the track instead of failing it.
TEST_F(FfmpegDecoderTest, TagsAfterTheLastFrameEndTheStream) {
    TempFolder temp;
    const fs::path wav = temp.path() / "in.wav";
    const fs::path tagged = temp.path() / "tagged.wv";
    ASSERT_TRUE(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1", "-ac",
                     "2", "-ar", "44100", wav.string()}));
    // The -w option has wavpack itself write the APEv2 tag.
    ASSERT_TRUE(
        run({"wavpack", "-q", "-y", "-w", "Title=Tagged", wav.string(), "-o", tagged.string()}));
    // An ID3v1 tag is 128 bytes that begin with "TAG", hence 3 + 125. The old content is read in
    // full before write_whole() opens the file and empties it.
    write_whole(tagged, base::testing::file_text(tagged) + "TAG" + std::string(125, '\0'));

    log::testing::Capture capture;
    auto decoder = open_ok(tagged);
    ASSERT_TRUE(decoder);
    const Decoded decoded = decode_all(*decoder);
    EXPECT_EQ(decoded.frames(), 44100u);
    EXPECT_TRUE(decoder->is_finished());
    // The leftover bytes are not passed over silently: the log must say why decoding stopped
    // there.
    EXPECT_TRUE(capture.contains("ends in data that is no audio"));
}

// A WMA file with one damaged packet: the packet is skipped and counted, the rest plays, as the
// ffmpeg program plays it.
TEST_F(FfmpegDecoderTest, ADamagedPacketIsSkippedAsFfmpegSkipsIt) {
    TempFolder temp;
    const fs::path intact = temp.path() / "intact.wma";
    const fs::path damaged = temp.path() / "damaged.wma";
    // The bitexact flags keep version-dependent text out of the file, which helps the fixed
    // offsets below to land in the audio.
    ASSERT_TRUE(run({"ffmpeg",       "-v",      "error",          "-y",       "-f",
                     "lavfi",        "-i",      "sine=f=440:d=2", "-ac",      "2",
                     "-ar",          "44100",   "-c:a",           "wmav2",    "-b:a",
                     "96k",          "-fflags", "+bitexact",      "-flags:a", "+bitexact",
                     intact.string()}));
    std::string bytes = base::testing::file_text(intact);
    // Makes sure that the 40 bytes changed below exist; writing past the end of the string would
    // be undefined.
    ASSERT_GT(bytes.size(), 10'140u);
    for (std::size_t i = 10'100; i < 10'140; ++i) {
        // XOR with a value other than zero changes each byte whatever it held, so the damage
        // cannot vanish by chance.
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    }
    write_whole(damaged, bytes);
    const fs::path scratch = temp.path() / "out.raw";
    const std::size_t expected = frames_ffmpeg_decodes(damaged, scratch);
    // Proves first that the damage costs frames. If both counts were equal, the comparison below
    // would say nothing about skipping.
    ASSERT_LT(expected, frames_ffmpeg_decodes(intact, scratch)) << "the damage was not seen";

    log::testing::Capture capture;
    auto decoder = open_ok(damaged);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decode_all(*decoder).frames(), expected);
    EXPECT_TRUE(capture.contains("Skipped damaged packet #1"));
}

// Without a set the direct open must return an error a person can act on. The slot is emptied
// first because another test may have filled it.
TEST(FfmpegDecoderWithoutFfmpeg, AnswersUnsupportedFormat) {
    unload_ffmpeg();
    auto decoder = FfmpegDecoder::open(fixture_path("formats/wma.wma").string());
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().kind(), AudioErrorKind::UnsupportedFormat);
    EXPECT_EQ(decoder.error().text(),
              "Unsupported audio format: FFmpeg not available. Configure FFmpeg path in Settings.");
}

// Frames built by hand: the conversion reads only the fields a decoded frame fills.
struct HandFrame {
    // Value-initialized, so data pointers a test does not set stay null; two of the tests below
    // rely on this.
    AVFrame frame{};
    explicit HandFrame(AVSampleFormat format, int samples, int channels) {
        frame.format = format;
        frame.nb_samples = samples;
        frame.ch_layout.nb_channels = channels;
        // FFmpeg's own arrangement for up to eight planes. The pointer leads into this very
        // object, so a copy of a HandFrame would still refer to the original's planes.
        frame.extended_data = frame.data;
    }
};

// Signed integers are divided by their full scale, 2 to the power of bits - 1, and floating-point
// samples pass as they are. The output is interleaved frame by frame, whether the input was planar
// or packed.
TEST(ConvertFfmpegFrame, ScalesEachSampleType) {
    {
        // 16384 / 32768 is 0.5. Two planes of two samples come out as left, right, left, right.
        std::int16_t left[] = {16384, -16384};
        std::int16_t right[] = {0, 32767};
        HandFrame f(AV_SAMPLE_FMT_S16P, 2, 2);
        f.frame.data[0] = reinterpret_cast<uint8_t*>(left);
        f.frame.data[1] = reinterpret_cast<uint8_t*>(right);
        EXPECT_EQ(convert_ffmpeg_frame(f.frame),
                  (std::vector<double>{0.5, 0.0, -0.5, 32767.0 / 32768.0}));
    }
    {
        // Unsigned bytes have their zero at 128: (0 - 128) / 128 is -1.0, (255 - 128) / 128 is
        // 0.9921875 and (64 - 128) / 128 is -0.5.
        std::uint8_t packed[] = {0, 255, 128, 64};
        HandFrame f(AV_SAMPLE_FMT_U8, 2, 2);
        f.frame.data[0] = packed;
        EXPECT_EQ(convert_ffmpeg_frame(f.frame), (std::vector<double>{-1.0, 0.9921875, 0.0, -0.5}));
    }
    {
        // 2^30 / 2^31 is 0.5. The smallest value maps to exactly -1.0, while the largest stays
        // just below 1.0.
        std::int32_t packed[] = {INT32_MIN, 1 << 30};
        HandFrame f(AV_SAMPLE_FMT_S32, 2, 1);
        f.frame.data[0] = reinterpret_cast<uint8_t*>(packed);
        EXPECT_EQ(convert_ffmpeg_frame(f.frame), (std::vector<double>{-1.0, 0.5}));
    }
    {
        // The same proportions in 64 bits, 2^62 / 2^63. Both values are powers of two, so a double
        // holds the results exactly.
        std::int64_t planar[] = {INT64_MIN, INT64_C(1) << 62};
        HandFrame f(AV_SAMPLE_FMT_S64P, 2, 1);
        f.frame.data[0] = reinterpret_cast<uint8_t*>(planar);
        EXPECT_EQ(convert_ffmpeg_frame(f.frame), (std::vector<double>{-1.0, 0.5}));
    }
    {
        // Values beyond full scale are not clamped; a missing plane reads as silence.
        float left[] = {1.5f, -0.25f};
        HandFrame f(AV_SAMPLE_FMT_FLTP, 2, 2);
        f.frame.data[0] = reinterpret_cast<uint8_t*>(left);
        EXPECT_EQ(convert_ffmpeg_frame(f.frame), (std::vector<double>{1.5, 0.0, -0.25, 0.0}));
    }
    {
        double packed[] = {0.125, -2.0};
        HandFrame f(AV_SAMPLE_FMT_DBL, 1, 2);
        f.frame.data[0] = reinterpret_cast<uint8_t*>(packed);
        EXPECT_EQ(convert_ffmpeg_frame(f.frame), (std::vector<double>{0.125, -2.0}));
    }
}

// AVFrame::data has eight slots; with more planar channels the full list of planes is found
// through extended_data alone.
TEST(ConvertFfmpegFrame, PlanesBeyondTheEighthComeFromTheExtendedList) {
    std::vector<std::vector<double>> planes(10);
    std::vector<uint8_t*> pointers;
    for (std::size_t c = 0; c < planes.size(); ++c) {
        // Sixteenths are exact in binary, so each plane carries a distinct value that can be
        // compared with ==.
        planes[c] = {static_cast<double>(c) / 16};
        // The pointers stay valid because planes already has its final size and each inner vector
        // is filled before its address is taken.
        pointers.push_back(reinterpret_cast<uint8_t*>(planes[c].data()));
    }
    HandFrame f(AV_SAMPLE_FMT_DBLP, 1, 10);
    for (std::size_t c = 0; c < 8; ++c) {
        f.frame.data[c] = pointers[c];
    }
    // Replaces the pointer to the eight slots that the constructor set; a conversion that kept
    // reading data would run past them for channels 8 and 9.
    f.frame.extended_data = pointers.data();
    const std::vector<double> out = convert_ffmpeg_frame(f.frame);
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[9], 9.0 / 16);
}

// Each of the five frames lacks one thing: samples, channels, a data pointer, or a valid format
// below or above the known range. The answer is an empty vector, not an error.
TEST(ConvertFfmpegFrame, NothingToConvert) {
    std::int16_t samples[] = {1, 2};
    HandFrame no_samples(AV_SAMPLE_FMT_S16, 0, 2);
    no_samples.frame.data[0] = reinterpret_cast<uint8_t*>(samples);
    HandFrame no_channels(AV_SAMPLE_FMT_S16, 1, 0);
    no_channels.frame.data[0] = reinterpret_cast<uint8_t*>(samples);
    HandFrame no_data(AV_SAMPLE_FMT_S16, 1, 2);
    HandFrame unknown(AV_SAMPLE_FMT_NONE, 1, 2);
    unknown.frame.data[0] = reinterpret_cast<uint8_t*>(samples);
    HandFrame beyond(AV_SAMPLE_FMT_NB, 1, 2);
    beyond.frame.data[0] = reinterpret_cast<uint8_t*>(samples);
    // Goes through pointers because an initializer list of frames would copy them, and the copies'
    // extended_data would lead back to the originals.
    for (const HandFrame* f : {&no_samples, &no_channels, &no_data, &unknown, &beyond}) {
        EXPECT_TRUE(convert_ffmpeg_frame(f->frame).empty());
    }
}

// PCM names give the bits and an F for floating point, and drop sign and byte order: both U16BE
// and S16LE style codecs are PCM16. A codec without a name of its own is shown by its id in
// hexadecimal, as in the last line.
TEST(FfmpegCodecName, Table) {
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_PCM_U16BE), "PCM16");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_PCM_U8), "PCM8");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_PCM_S24BE), "PCM24");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_PCM_S32LE), "PCM32");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_PCM_F64BE), "PCM64F");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_WMAV1), "WMA");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_WMAPRO), "WMA Pro");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_WMALOSSLESS), "WMA Lossless");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_ALAC), "ALAC");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_FLAC), "FLAC");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_MP3), "MP3");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_VORBIS), "OGG");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_AAC), "AAC");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_AC3), "AC-3");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_EAC3), "E-AC-3");
    EXPECT_EQ(ffmpeg_codec_name(AV_CODEC_ID_PCM_LXF), "FFmpeg (0x10019)");
}

}  // namespace
}  // namespace kestu::decoder::ffmpeg

// Read by LeakSanitizer at exit (and unused without it): the check is off only in the process
// whose test unloaded the libraries for real, see load_debian_ffmpeg().
extern "C" int __lsan_is_turned_off() {
    return kestu::decoder::ffmpeg::ffmpeg_was_unmapped ? 1 : 0;
}
