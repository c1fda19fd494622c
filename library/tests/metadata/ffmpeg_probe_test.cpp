// The FFmpeg probe: its duration rule on its own, then real files through Debian's FFmpeg.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "decoder/ffmpeg/loader.hpp"
#include "decoder/ffmpeg/probe.hpp"
#include "decoder/tests/ffmpeg_testing.hpp"
#include "library/metadata/extract_metadata.hpp"
#include "metadata/metadata_testing.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using decoder::ffmpeg::probe_duration;
using decoder::ffmpeg::usable_duration_from_secs;

// Passed as a stream duration this means the stream states no length, which the rule must tell
// apart from a real count of ticks.
constexpr std::int64_t kNoValue = std::numeric_limits<std::int64_t>::min();  // AV_NOPTS_VALUE
// At a time base of 1/1 this count is about 9.2e18 seconds, which the duration rule has to turn
// down instead of storing.
constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();

// The arguments of one probe_duration call and what must come of them. Stream durations and pts
// count ticks of time_base, so 441000 ticks of 1/44100 are 10 seconds, while the container's
// length is in microseconds, so 2'500'000 is 2.5 seconds.
struct DurationCase {
    const char* name;
    AVRational time_base;
    std::int64_t stream_duration;
    std::int64_t container_us;
    // Counted in ticks like the stream duration: 88200 at 1/44100 is 2 seconds. An empty value
    // stands for a seek that failed and 0 for a file without packets, and both must end as a zero
    // duration.
    std::optional<std::int64_t> highest_pts;  // what the seek estimate finds
    core::Duration expected;
    // Checked apart from the duration because a zero alone does not tell which path was taken: "no
    // time base" gives zero without asking, "failed seek" gives zero after asking.
    bool estimated;  // whether the estimate is asked
};

// The sources are tried in a fixed order: the stream's own length, then the container's, then the
// seek estimate. A usable earlier value wins even when a later one is larger, so 1500 ms from the
// stream beats 9 s from the container.
TEST(ProbeDuration, Rules) {
    const DurationCase cases[] = {
        {"stream", {1, 44100}, 441000, 0, 1, core::Duration::from_secs(10), false},
        {"stream beats container",
         {1, 1000},
         1500,
         9'000'000,
         1,
         core::Duration::from_millis(1500),
         false},
        {"under a second still counts", {1, 1000}, 1, 0, 5, core::Duration::from_millis(1), false},
        {"container", {1, 44100}, kNoValue, 2'500'000, 1, core::Duration::from_millis(2500), false},
        {"estimate", {1, 44100}, 0, 0, 88200, core::Duration::from_secs(2), true},
        {"failed seek", {1, 44100}, 0, 0, std::nullopt, core::Duration::zero(), true},
        {"no packets", {1, 44100}, 0, 0, 0, core::Duration::zero(), true},
        {"no time base", {1, 0}, 441000, 0, 1, core::Duration::zero(), false},
        // Seconds too large to store count as no value: the container's, else nothing.
        {"huge stream", {1, 1}, kHuge, 5'000'000, 1, core::Duration::from_secs(5), false},
        {"huge estimate", {1, 1}, kHuge, 0, kHuge, core::Duration::zero(), true},
    };
    for (const DurationCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        // Stands in for the seek, so the table needs no media file. It notes the call by reference
        // in `asked`, which starts as false for each row.
        const auto estimate = [&] {
            asked = true;
            return c.highest_pts;
        };
        EXPECT_EQ(probe_duration(c.time_base, c.stream_duration, c.container_us, estimate, "x"),
                  c.expected);
        EXPECT_EQ(asked, c.estimated);
    }

    // Neither stream nor container gives a length here, so the estimate is used and logged: 88200
    // / 44100 is printed as 2.00 with two decimals, next to the path passed as the last argument.
    const Capture capture;
    (void)probe_duration(
        {1, 44100}, 0, 0, [] { return std::optional<std::int64_t>(88200); }, "/m/a.wma");
    EXPECT_TRUE(logged(capture, Level::Debug, "kestu_decoder::ffmpeg::metadata",
                       "[FFMPEG META] Estimated duration via seek: 2.00s for /m/a.wma"));
}

// Zero is a usable length while an empty result means no value, so a caller can go on to its next
// source only in the second case.
TEST(ProbeDuration, UsableSeconds) {
    // The fraction becomes nanoseconds: 1.5 is 1 second and 500,000,000 ns.
    EXPECT_EQ(usable_duration_from_secs(1.5), core::Duration(1, 500'000'000));
    EXPECT_EQ(usable_duration_from_secs(0), core::Duration::zero());
    EXPECT_EQ(usable_duration_from_secs(-1), std::nullopt);
    EXPECT_EQ(usable_duration_from_secs(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(usable_duration_from_secs(std::numeric_limits<double>::infinity()), std::nullopt);
    // 1e19 is finite and positive but above 2^63, about 9.22e18, so it is refused for its size
    // alone.
    EXPECT_EQ(usable_duration_from_secs(1e19), std::nullopt);
}

TEST(FfmpegProbeNotLoaded, FailsAtOnceForEveryFile) {
    // The library's loaded state outlives a single test, so it is cleared here and the result does
    // not depend on which tests ran before.
    decoder::ffmpeg::unload_ffmpeg();
    // One file exists and one does not, yet both must give the same error: availability is settled
    // before the file matters.
    for (const fs::path& file : {fixture("formats/wma.wma"), fs::path("/nonexistent/x.wma")}) {
        // A new capture for each file, so the count of exactly one message below applies to each
        // call and not to their sum.
        const Capture capture;
        const auto track = extract_metadata_ffmpeg(file, 1);
        ASSERT_FALSE(track);
        EXPECT_EQ(track.error(), MetadataError::unsupported_format());
        const auto records = capture.records();
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [](const auto& record) {
                                    return record.level == Level::Debug &&
                                           record.target == "kestu_library::metadata" &&
                                           record.message ==
                                               "FFmpeg not available for metadata extraction";
                                }),
                  1);
    }
}

// A one-second tone made by ffmpeg with the given output options.
fs::path make_with_ffmpeg(const TempFolder& folder, const std::string& name,
                          const std::string& options) {
    const fs::path file = folder.path() / name;
    // The options go into the shell command unquoted so that one string can carry several of them;
    // their values therefore must not hold spaces or shell characters. Only the output path is
    // quoted, and it must not hold a single quote.
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "sine=d=1:sample_rate=44100 " +
        options + " '" + file.string() + "'";
    // ASSERT_EQ would not compile in a function that returns a value. After a failure the path is
    // returned all the same, and the caller's own check on the track stops the test.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
}

class FfmpegProbe : public ::testing::Test {
  protected:
    // Runs once before the first test of this suite, so these tests find the library loaded even
    // after the test above has unloaded it.
    static void SetUpTestSuite() { decoder::testing::load_debian_ffmpeg(); }
};

TEST_F(FfmpegProbe, StreamPropertiesAndCodecNames) {
    struct Case {
        const char* file;
        const char* codec;
        std::uint32_t sample_rate;
        std::uint8_t bit_depth;
    };
    const Case cases[] = {
        {"formats/wma.wma", "WMA", 44100, 16},  // no bits in the stream: 16
        {"formats/m4a-aac.m4a", "AAC", 44100, 16},    {"formats/aac-adts.aac", "AAC", 44100, 16},
        {"formats/flac-s24.flac", "FLAC", 44100, 24}, {"formats/wav-s16.wav", "PCM16", 44100, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Capture capture;
        const auto track = extract_metadata_ffmpeg(fixture(c.file), 9);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a track that was read.
        ASSERT_TRUE(track) << track.error().text();
        EXPECT_EQ(track->codec, c.codec);
        EXPECT_EQ(track->sample_rate, c.sample_rate);
        EXPECT_EQ(track->channels, 2);
        EXPECT_EQ(track->bit_depth, c.bit_depth);
        EXPECT_TRUE(track->bitrate.has_value());
        // A range instead of one value, because lossy formats pad the sound to whole frames and
        // their lengths differ by some milliseconds.
        EXPECT_GE(track->duration.as_millis(), 590u);
        EXPECT_LE(track->duration.as_millis(), 660u);
        EXPECT_EQ(track->file_size, fs::file_size(fixture(c.file)));
        EXPECT_EQ(track->library_id, 9);
        // The expected title is the file name without its extension, such as "wma" for
        // "formats/wma.wma".
        EXPECT_EQ(track->title, fs::path(c.file).stem().string());
        // The message is matched only up to "sample_rate=", since `logged` looks for a part of the
        // text and the rest differs from file to file.
        EXPECT_TRUE(logged(capture, Level::Info, "kestu_decoder::ffmpeg::metadata",
                           "[FFMPEG META] " + fixture(c.file).string() + ": sample_rate="));
    }
}

TEST_F(FfmpegProbe, ContainerTagKeys) {
    TempFolder folder;
    {
        // Only the WM/ names: the last keys of their lists.
        const fs::path file = make_with_ffmpeg(
            folder, "wm.flac",
            "-metadata WM/AlbumArtist=Owner -metadata WM/TrackNumber=4 -metadata WM/Year=1999 "
            "-metadata WM/Genre=Folk -metadata WM/PartOfSet=2/2 -metadata TITLE=Upper");
        const auto track = extract_metadata_ffmpeg(file, 1);
        ASSERT_TRUE(track) << track.error().text();
        EXPECT_EQ(track->album_artist, "Owner");
        EXPECT_EQ(track->track_number, 4u);
        EXPECT_EQ(track->year, 1999u);
        EXPECT_EQ(track->genre, "Folk");
        EXPECT_EQ(track->disc_number, 2u);
        EXPECT_EQ(track->title, "Upper");  // "title" matches in any case
    }
    {
        // "date" is present, so "year" is never looked at, although "date" reads as no year.
        const fs::path file = make_with_ffmpeg(
            folder, "dates.flac",
            "-metadata date=1850 -metadata year=1999 -metadata track=3/12 -metadata artist=A "
            "-metadata album=B");
        const auto track = extract_metadata_ffmpeg(file, 1);
        ASSERT_TRUE(track) << track.error().text();
        EXPECT_EQ(track->year, std::nullopt);
        // "3/12" is number and total; only the part before the slash is kept.
        EXPECT_EQ(track->track_number, 3u);
        EXPECT_EQ(track->artist, "A");
        EXPECT_EQ(track->album, "B");
        // No title was written to this file, so its name without the extension takes the place.
        EXPECT_EQ(track->title, "dates");
    }
    {
        const auto track = extract_metadata_ffmpeg(fixture("tags/tagged-id3v24.mp3"), 1);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->title, "Tagged Title");
        EXPECT_EQ(track->album_artist, "Tag Album Artist");
        EXPECT_EQ(track->year, 2001u);
        EXPECT_EQ(track->disc_number, 1u);
    }
}

TEST_F(FfmpegProbe, Errors) {
    // The length 2 keeps the NUL and the "x" after it; without it the literal would end at once
    // and the path would be the valid fixture. A C call would see just the part before the NUL and
    // open that fixture, so the path must be refused before opening.
    const fs::path with_nul(fixture("formats/wma.wma").string() + std::string("\0x", 2));
    const auto nul = extract_metadata_ffmpeg(with_nul, 1);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text(), "Failed to parse audio file: Decode error: Invalid path");

    const auto text = extract_metadata_ffmpeg(fixture("bad/text.wav"), 1);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(),
              "Failed to parse audio file: Decode error: Failed to open file: error code "
              "-1094995529 (Invalid data found when processing input)");

    // The image gets further than the text file: it opens, and the probe fails only when it looks
    // for an audio stream.
    const auto image = extract_metadata_ffmpeg(fixture("tags/cover.png"), 1);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().text(),
              "Failed to parse audio file: Decode error: No audio stream found");

    // With the library loaded, a missing file is an I/O error; the same path gave
    // unsupported_format while it was unloaded.
    const auto gone = extract_metadata_ffmpeg("/nonexistent/x.wma", 1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), MetadataError::Kind::IoError);
}

TEST_F(FfmpegProbe, NamesAreOpenedAsFilesByTheirOwnBytes) {
    TempFolder folder;
    // The single byte E9 is not valid UTF-8, so the open succeeds only if the name's bytes are
    // passed on unchanged.
    fs::copy_file(fixture("formats/wma.wma"), folder.path() / "caf\xE9.wma");
    const auto latin1 = decoder::ffmpeg::probe_stream_metadata(folder.path() / "caf\xE9.wma");
    ASSERT_TRUE(latin1) << latin1.error().text();
    EXPECT_EQ(latin1->codec, "WMA");

    // A relative name that reads like a protocol is still a file here.
    fs::copy_file(fixture("formats/wma.wma"), folder.path() / "http:song.wma");
    // The working folder belongs to the whole process. It is put back before the assertion,
    // because a failing ASSERT leaves the test at once and later tests would run in the wrong
    // folder.
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    const auto relative = decoder::ffmpeg::probe_stream_metadata("http:song.wma");
    fs::current_path(previous);
    ASSERT_TRUE(relative) << relative.error().text();
    EXPECT_EQ(relative->codec, "WMA");
}

}  // namespace
}  // namespace kestu::library
