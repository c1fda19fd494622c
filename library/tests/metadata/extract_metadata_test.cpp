// Reading one file into a Track through the tag reader, and the fallback to the FFmpeg probe.

#include "library/metadata/extract_metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "decoder/ffmpeg/loader.hpp"
#include "decoder/native_decoder.hpp"
#include "decoder/tests/ffmpeg_testing.hpp"
#include "decoder/tests/he_aac_testing.hpp"
#include "library/metadata/local_artwork.hpp"
#include "library/tests/matchers.hpp"
#include "metadata/metadata_testing.hpp"

namespace kestu::library {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Log target passed to the logged() checks in these tests. The reader's messages are expected
// under this exact name, so a renamed target fails the checks even when the text is unchanged.
constexpr std::string_view kTarget = "kestu_library::metadata";

// What a probe was asked, and what it answers.
struct FakeProbe {
    // Starts as a refusal, so a test that sets no answer gets a failed probe, not a made-up track.
    MetadataResult<Track> answer = std::unexpected(MetadataError::unsupported_format());
    // Paths in the order they were asked for, kept across calls. Tests use the count to show that
    // the probe ran once, or not at all.
    std::vector<fs::path> calls;

    // The returned callable holds a pointer to this object, so the FakeProbe must outlive it and
    // stay where it is. It reads the answer at call time, and the second argument is ignored.
    MetadataProbe function() {
        return [this](const fs::path& path, std::int64_t) {
            calls.push_back(path);
            return answer;
        };
    }
};

// The rate of 22050 and the codec "WMA" differ from the 44100 and "WAV" that the tag reader is
// expected to find, so a test can tell from a field which of the two readers supplied it.
Track probe_record(const fs::path& path) {
    Track track;
    track.path = path;
    track.title = "From FFmpeg";
    track.duration = core::Duration(3, 500'000'000);
    track.file_size = 1'000'000;  // room for the duration at any bit rate
    track.sample_rate = 22050;
    track.bit_depth = 24;
    track.channels = 1;
    track.codec = "WMA";
    return track;
}

// One row of the table: a fixture and the properties expected from it. The length bounds are
// inclusive, and equal bounds demand an exact number of milliseconds.
struct FormatCase {
    std::string file;
    std::string codec;
    std::uint32_t sample_rate;
    std::uint8_t bit_depth;
    std::uint8_t channels;
    std::uint64_t min_ms;  // lossy encoders add delay and padding
    std::uint64_t max_ms;
};

// Every container the tag reader handles, without any help from FFmpeg.
TEST(ExtractMetadata, StreamPropertiesPerContainer) {
    // The loaded FFmpeg is shared state that outlives a test, so it is dropped here first. What
    // follows must then come from the tag reader alone.
    decoder::ffmpeg::unload_ffmpeg();
    // Lossless rows have equal bounds, such as 600 and 600, while the lossy ones allow 60 ms on
    // top. Ogg FLAC is the one row whose codec is "Unknown", although its rate, depth and channels
    // are still read.
    const FormatCase cases[] = {
        {"formats/wav-s16.wav", "WAV", 44100, 16, 2, 600, 600},
        {"formats/wav-mono.wav", "WAV", 44100, 16, 1, 600, 600},
        {"formats/wav-6ch.wav", "WAV", 44100, 16, 6, 150, 150},
        {"formats/wav-s24.wav", "WAV", 44100, 24, 2, 150, 150},
        {"formats/wav-f32.wav", "WAV", 44100, 32, 2, 150, 150},
        {"formats/wav-22050.wav", "WAV", 22050, 16, 2, 600, 600},
        {"formats/aiff-s16.aiff", "AIFF", 44100, 16, 2, 600, 600},
        {"formats/aif-s24.aif", "AIFF", 44100, 24, 2, 150, 150},
        {"formats/flac-s24.flac", "FLAC", 44100, 24, 2, 600, 600},
        {"formats/flac-96k-s24.flac", "FLAC", 96000, 24, 2, 600, 600},
        {"formats/ogg-flac.ogg", "Unknown", 44100, 16, 2, 600, 600},
        // No bit depth in these formats: 16.
        {"formats/mp3-cbr.mp3", "MP3", 44100, 16, 2, 600, 660},
        {"formats/mp3-vbr.mp3", "MP3", 44100, 16, 2, 600, 660},
        {"formats/ogg-vorbis.ogg", "Vorbis", 44100, 16, 2, 600, 660},
        {"formats/opus.opus", "Opus", 48000, 16, 2, 600, 660},
        {"formats/aac-adts.aac", "AAC", 44100, 16, 2, 600, 660},
        // Every MP4 is "ALAC/AAC", whatever its codec.
        {"formats/m4a-aac.m4a", "ALAC/AAC", 44100, 16, 2, 600, 660},
        {"formats/m4a-alac-s24.m4a", "ALAC/AAC", 44100, 24, 2, 600, 600},
        {"formats/wavpack.wv", "WavPack", 44100, 16, 2, 600, 600},
        {"formats/ape-silence.ape", "APE", 44100, 16, 2, 600, 600},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.file);
        const auto track = extract_metadata(fixture(c.file), 7);
        // A failed ASSERT leaves the whole test, so the remaining rows are not tried. It has to
        // stop here because the lines below dereference the result.
        ASSERT_TRUE(track) << track.error().text();
        EXPECT_EQ(track->codec, c.codec);
        EXPECT_EQ(track->sample_rate, c.sample_rate);
        EXPECT_EQ(track->bit_depth, c.bit_depth);
        EXPECT_EQ(track->channels, c.channels);
        EXPECT_GE(track->duration.as_millis(), c.min_ms);
        EXPECT_LE(track->duration.as_millis(), c.max_ms);
        // Only the presence of a bit rate is checked here. Its value is tested with the ADTS file
        // and with the large pictures.
        EXPECT_TRUE(track->bitrate.has_value());
        EXPECT_EQ(track->file_size, fs::file_size(fixture(c.file)));
        EXPECT_EQ(track->library_id, 7);
    }
}

// ffmpeg writes 2 channels in the sample entry of a mono AAC track, and HE-AAC entries name the
// core's rate: the track keeps the rate and channels its codec's configuration gives, which are
// what plays (and what ffprobe reports).
TEST(ExtractMetadata, Mp4AudioPropertiesComeFromTheCodec) {
    decoder::ffmpeg::unload_ffmpeg();
    TempFolder dir;
    // The lambda is called for the generated AAC files with the rate and channels each should
    // have. An ASSERT inside it returns from the lambda only, not from the test.
    decoder::testing::with_aac_files(dir.path(), [](const fs::path& file,
                                                     const decoder::testing::AacFile& c) {
        const auto track = extract_metadata(file, 1);
        ASSERT_TRUE(track) << track.error().text();
        EXPECT_EQ(track->sample_rate, c.rate);
        EXPECT_EQ(track->channels, c.channels);
        EXPECT_NEAR(static_cast<double>(track->duration.as_millis()), 1000.0, 50.0);
    });
}

// Seconds of audio in a file, by the built-in decoder that plays it: every frame counted.
double seconds_played(const fs::path& file) {
    // Decodes the file buffer by buffer and divides the frames by the sample rate: 882,000 frames
    // at 44100 Hz are 20 s. This gives a length that does not rely on what the header claims.
    auto decoder = decoder::NativeDecoder::open(file.native());
    // ASSERT cannot be used in a function that returns a value, hence the EXPECT and the explicit
    // return. The 0 then also fails the caller's check that more than 0.1 s was played.
    EXPECT_TRUE(decoder) << (decoder ? "" : decoder.error().text());
    if (!decoder) {
        return 0;
    }
    std::uint64_t frames = 0;
    while (true) {
        auto next = (*decoder)->next_buffer();
        // Both a decoding error and the end of the stream stop the count. For a file cut in the
        // middle of a frame, what was decoded before the cut is what counts.
        if (!next || !*next) {
            break;
        }
        frames += (*next)->frames();
    }
    return static_cast<double>(frames) / (*decoder)->format().sample_rate;
}

// Joins whole seconds and nanoseconds for comparisons with a tolerance: Duration(3, 500'000'000)
// becomes 3.5.
double seconds_of(core::Duration d) {
    return static_cast<double>(d.seconds()) + d.nanos() / 1e9;
}

// Files cut short and MP4 files with movie fragments: the header's length is not what the file
// holds. The stored length is what plays, and what the player is told.
TEST(ExtractMetadata, TheLengthIsWhatTheFileHolds) {
    // This unloads the library inside the process only. The ffmpeg program run below is a separate
    // process and still works.
    decoder::ffmpeg::unload_ffmpeg();
    TempFolder folder;
    const std::string in = (folder.path() / "in.wav").string();
    const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=f=440:d=20 -ac 2 -ar 44100 ";
    // The source is 20 s of stereo sine. The test needs the ffmpeg, lame and flac programs on the
    // path, and a missing one fails it here or in the loop through the exit status.
    ASSERT_EQ(std::system((sine + in).c_str()), 0);
    struct Case {
        const char* name;
        std::string command;  // makes the file from in.wav
        std::uint64_t keep;   // bytes kept of it; 0: all
    };
    const std::string out = folder.path().string() + "/";
    // The cut MP4 is made with faststart, which puts the index before the audio. Otherwise the
    // index would sit at the end and be lost with the cut. The fragment length is in microseconds,
    // so 2000000 splits the 20 s into pieces of about 2 s.
    const Case cases[] = {
        {"cut.mp3", "lame --quiet -V 5 " + in + " " + out + "cut.mp3", 8192},
        {"cut.flac", "flac -s " + in + " -o " + out + "cut.flac", 60'000},
        {"cut.m4a",
         "ffmpeg -v error -y -i " + in + " -c:a alac -movflags +faststart " + out + "cut.m4a",
         200'000},
        {"fragments.m4a",
         "ffmpeg -v error -y -i " + in + " -c:a alac -frag_duration 2000000 " + out +
             "fragments.m4a",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system((c.command + " 2>/dev/null").c_str()), 0);
        const fs::path file = folder.path() / c.name;
        if (c.keep != 0) {
            // The size kept must be smaller than the file made above, because resize_file would
            // extend a shorter file with zeros instead of cutting it.
            fs::resize_file(file, c.keep);
        }
        const auto track = extract_metadata(file, 1);
        ASSERT_TRUE(track) << track.error().text();
        const double played = seconds_played(file);
        // Guards the comparisons below: without it, a stored length of zero and a decoder that
        // plays nothing would agree with each other.
        EXPECT_GT(played, 0.1);
        if (c.keep == 0) {
            EXPECT_NEAR(played, 20.0, 0.05);  // all of it, fragments included
        }
        EXPECT_NEAR(seconds_of(track->duration), played, 0.05);
        // A fresh decoder is opened because seconds_played used up its own. The length is read
        // before any buffer is decoded, so it is what a player sees on opening the file.
        auto decoder = decoder::NativeDecoder::open(file.native());
        ASSERT_TRUE(decoder);
        ASSERT_TRUE((*decoder)->format().duration);
        EXPECT_NEAR(seconds_of(*(*decoder)->format().duration), played, 0.05);
    }
}

TEST(ExtractMetadata, AdtsBitrateFromFrameSizes) {
    // 6493 bytes of frames over about 0.626 s.
    const auto track = extract_metadata(fixture("formats/aac-adts.aac"), 1);
    ASSERT_TRUE(track);
    // 6493 bytes are 51,944 bits, and over 0.626 s that is about 83 kbit/s, inside the band of 78
    // to 86. A missing bit rate becomes 0 and fails the lower bound.
    EXPECT_GE(track->bitrate.value_or(0), 78u);
    EXPECT_LE(track->bitrate.value_or(0), 86u);
}

TEST(ExtractMetadata, AdtsBehindAnId3v2Tag) {
    TempFolder folder;
    const fs::path file = folder.path() / "tagged.aac";
    // Writes raw AAC frames with an ID3v2 tag in front of them, so the reader has to take title
    // and artist from the tag and then find the first frame behind it.
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=d=1:sample_rate=48000 "
        "-ac 1 -c:a aac -b:a 64k -f adts -write_id3v2 1 -metadata title=Raw -metadata artist=Maker "
        "'" +
        file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    decoder::ffmpeg::unload_ffmpeg();  // the tag reader alone
    const auto track = extract_metadata(file, 1);
    ASSERT_TRUE(track) << track.error().text();
    EXPECT_EQ(track->codec, "AAC");
    EXPECT_EQ(track->sample_rate, 48000u);
    EXPECT_EQ(track->channels, 1);
    EXPECT_EQ(track->title, "Raw");
    EXPECT_EQ(track->artist, "Maker");
    // An AAC frame of 1024 samples lasts about 21.3 ms at 48000 Hz, so one second needs at least
    // 47 frames, or 1002 ms. Encoder delay adds a little more, which the upper bound leaves room
    // for.
    EXPECT_GE(track->duration.as_millis(), 1000u);
    EXPECT_LE(track->duration.as_millis(), 1100u);
}

TEST(ExtractMetadata, SameTagsFromEveryTagFormat) {
    // Six files with the same tags stored as Vorbis comments, ID3v2.3, ID3v2.4 and MP4 items. One
    // set of expected values therefore shows that the format does not change the result.
    for (const char* file : {"tags/tagged.flac", "tags/tagged-id3v24.mp3", "tags/tagged-id3v23.mp3",
                             "tags/tagged.m4a", "tags/tagged.ogg", "tags/cover.flac"}) {
        SCOPED_TRACE(file);
        const auto track = extract_metadata(fixture(file), 1);
        ASSERT_TRUE(track) << track.error().text();
        EXPECT_EQ(track->title, "Tagged Title");
        EXPECT_EQ(track->artist, "Tag Artist");
        // The accented letter is expected as the two UTF-8 bytes C3 A9, whichever text encoding
        // the tag format uses in the file.
        EXPECT_EQ(track->album, "Caf\xC3\xA9 Sessions");
        EXPECT_EQ(track->album_artist, "Tag Album Artist");
        EXPECT_EQ(track->track_number, 3u);  // "3/12" in ID3v2 and MP4
        EXPECT_EQ(track->disc_number, 1u);
        EXPECT_EQ(track->year, 2001u);
        EXPECT_EQ(track->genre, "Jazz");
    }
}

// A picture large enough to push the tags, or the audio, past the first read of the file: what is
// read must be what TagLib reads through its own file stream.
TEST(ExtractMetadata, TagsAndPropertiesPastALargePicture) {
    std::vector<char> image(150'000);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Fills the picture with a fixed but irregular pattern, beginning 00, BB, 77, so that a
        // cover read short or from the wrong offset does not compare equal. It is no real JPEG, so
        // the cover must come back as stored.
        image[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    const TagLib::ByteVector picture_data(image.data(), static_cast<unsigned>(image.size()));
    TempFolder folder;
    const fs::path flac_file = copy_fixture(folder, "tags/tagged.flac", "big-picture.flac");
    {
        // The inner block closes the TagLib file before extract_metadata opens the same path.
        TagLib::FLAC::File flac(flac_file.c_str());
        // Not deleted here: addPicture hands the picture to the FLAC file object, which frees it.
        auto* picture = new TagLib::FLAC::Picture;
        picture->setType(TagLib::FLAC::Picture::FrontCover);
        picture->setMimeType("image/jpeg");
        picture->setData(picture_data);
        flac.addPicture(picture);
        // The comment of 70,000 letters adds to the 150,000 bytes of picture, which takes the file
        // past the 200,000 bytes asserted below.
        flac.xiphComment(true)->addField("COMMENT", TagLib::String(std::string(70'000, 'c')));
        ASSERT_TRUE(flac.save());
    }
    const fs::path mp3_file = copy_fixture(folder, "tags/tagged-id3v24.mp3", "big-picture.mp3");
    {
        TagLib::MPEG::File mp3(mp3_file.c_str());
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
        frame->setMimeType("image/jpeg");
        frame->setPicture(picture_data);
        // The tag takes ownership of the frame, so it must not be deleted here.
        mp3.ID3v2Tag(true)->addFrame(frame);
        ASSERT_TRUE(mp3.save(TagLib::MPEG::File::ID3v2));
    }
    ASSERT_GT(fs::file_size(flac_file), 200'000u);
    for (const fs::path& file : {flac_file, mp3_file}) {
        SCOPED_TRACE(file.filename().string());
        // The same file read by TagLib through its own stream, as the reference for length, bit
        // rate and sample rate. Fixed numbers are not needed, since the two readings only have to
        // agree.
        const TagLib::FileRef reference(file.c_str(), true, TagLib::AudioProperties::Average);
        ASSERT_FALSE(reference.isNull());
        const auto track = extract_metadata(file, 1);
        ASSERT_TRUE(track) << track.error().text();
        EXPECT_EQ(track->title, "Tagged Title");
        EXPECT_EQ(track->album, "Caf\xC3\xA9 Sessions");
        EXPECT_EQ(track->year, 2001u);
        EXPECT_EQ(track->duration.as_millis(),
                  static_cast<std::uint64_t>(reference.audioProperties()->lengthInMilliseconds()));
        EXPECT_EQ(track->bitrate,
                  static_cast<std::uint32_t>(reference.audioProperties()->bitrate()));
        EXPECT_EQ(track->sample_rate,
                  static_cast<std::uint32_t>(reference.audioProperties()->sampleRate()));
        // Compares the whole cover byte for byte, so a picture cut off at the end of a first
        // partial read would show.
        EXPECT_EQ(extract_embedded_cover(file),
                  std::vector<std::uint8_t>(image.begin(), image.end()));
    }
}

TEST(ExtractMetadata, RecordIsNewAndUnlinked) {
    TempFolder folder;
    const fs::path file = copy_fixture(folder, "tags/tagged.flac", "song.flac");
    testing::set_mtime(file, 1'700'000'123);
    const auto track = extract_metadata(file, 42);
    ASSERT_TRUE(track);
    // The id, the time added and the play count start at zero, and the links to album, artist and
    // cue sheet are empty. Reading a file fills in only what the file itself tells, plus the
    // library id passed in.
    EXPECT_EQ(track->id, 0);
    EXPECT_EQ(track->path, file);
    EXPECT_EQ(track->library_id, 42);
    EXPECT_EQ(track->added_at, 0);
    EXPECT_EQ(track->play_count, 0u);
    EXPECT_EQ(track->modified_at, 1'700'000'123);
    EXPECT_EQ(track->album_id, std::nullopt);
    EXPECT_EQ(track->artist_id, std::nullopt);
    EXPECT_EQ(track->last_played, std::nullopt);
    EXPECT_EQ(track->rating, std::nullopt);
    EXPECT_EQ(track->cue_sheet_path, std::nullopt);
    EXPECT_EQ(track->cue_track_number, std::nullopt);
    EXPECT_EQ(track->cue_start_ms, std::nullopt);
    EXPECT_EQ(track->cue_end_ms, std::nullopt);

    testing::set_mtime(file, -86'400);  // 1969-12-31
    // A file time before 1970 is stored as 0, not as a negative number of seconds.
    EXPECT_EQ(extract_metadata(file, 42)->modified_at, 0);
}

// A FLAC file whose Vorbis comments are exactly `fields` (in order).
fs::path flac_with_fields(const TempFolder& folder, const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
    const fs::path file = copy_fixture(folder, "formats/flac-s16.flac", name);
    TagLib::FLAC::File flac(file.c_str());
    // Passing true creates the comment block if the file has none. The pointer belongs to the FLAC
    // file object and must not outlive it.
    TagLib::Ogg::XiphComment* comment = flac.xiphComment(true);
    for (const auto& [key, value] : fields) {
        // The false keeps earlier items with the same key. The case with two TRACKNUMBER items
        // needs this, as replacing would leave only the second.
        comment->addField(key, testing::utf8(value), false);
    }
    EXPECT_TRUE(flac.save());
    return file;  // closed on return, so everything written is in the file
}

// Fields to write and the three values expected from them. An empty optional means that the value
// must be absent, so a row also shows that a date does not leak into the track number.
struct ItemCase {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::uint32_t> year;
    std::optional<std::uint32_t> track;
    std::optional<std::uint32_t> disc;
};

TEST(ExtractMetadata, YearAndNumberRules) {
    // A year is read from four digits after leading white space: "19995" gives 1999, while "99" is
    // too short. A number is the part before a slash, may carry a plus but no spaces, and must fit
    // 32 bits: 4294967296 gives nothing instead of wrapping to 0.
    const ItemCase cases[] = {
        {{{"DATE", "2001-05-01"}}, 2001, {}, {}},
        {{{"DATE", " 1999"}}, 1999, {}, {}},
        {{{"DATE",
           "\xE3\x80\x80"
           "1999"}},
         1999,
         {},
         {}},  // an ideographic space is white space too
        {{{"DATE", "19995"}}, 1999, {}, {}},
        {{{"DATE", "99"}}, {}, {}, {}},
        {{{"DATE", "0123"}}, 123, {}, {}},
        {{{"YEAR", "1987"}, {"DATE", "2003"}}, 1987, {}, {}},
        // A year item that reads as no year does not fall back to the date.
        {{{"YEAR", "n/a"}, {"DATE", "2003"}}, {}, {}, {}},
        {{{"TRACKNUMBER", "07"}}, {}, 7, {}},
        {{{"TRACKNUMBER", "+5"}}, {}, 5, {}},
        {{{"TRACKNUMBER", " 5"}}, {}, {}, {}},
        {{{"TRACKNUMBER", "5 "}}, {}, {}, {}},
        {{{"TRACKNUMBER", "-5"}}, {}, {}, {}},
        {{{"TRACKNUMBER", "4294967295"}}, {}, 4294967295u, {}},
        {{{"TRACKNUMBER", "4294967296"}}, {}, {}, {}},
        {{{"TRACKNUMBER", "3/12"}, {"DISCNUMBER", "2/3"}}, {}, 3, 2},
        // The first item of a key counts.
        {{{"TRACKNUMBER", "x"}, {"TRACKNUMBER", "4"}}, {}, {}, {}},
    };
    TempFolder folder;
    int index = 0;
    for (const ItemCase& c : cases) {
        SCOPED_TRACE(c.fields.front().first + "=" + c.fields.front().second);
        // Each row gets its own file name, case0.flac, case1.flac and so on, so no row can see the
        // tags written by another.
        const fs::path file =
            flac_with_fields(folder, "case" + std::to_string(index++) + ".flac", c.fields);
        const auto track = extract_metadata(file, 1);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->year, c.year);
        EXPECT_EQ(track->track_number, c.track);
        EXPECT_EQ(track->disc_number, c.disc);
    }
}

TEST(ExtractMetadata, MissingTagsWarnAndTitleFallsBackToTheStem) {
    TempFolder folder;
    {
        const fs::path file = copy_fixture(folder, "formats/wav-s16.wav", "No Tag Song.wav");
        // Made after the file is prepared and before the call, so that it catches the messages of
        // this one reading.
        const Capture capture;
        const auto track = extract_metadata(file, 1);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->title, "No Tag Song");
        EXPECT_EQ(track->artist, std::nullopt);
        EXPECT_EQ(track->year, std::nullopt);
        EXPECT_TRUE(
            logged(capture, Level::Warn, kTarget, "No tags found in file " + file.string()));
        EXPECT_TRUE(logged(capture, Level::Debug, kTarget, ": tag_found=false, file_type=WAV"));
    }
    {
        const fs::path file = flac_with_fields(folder, "title-only.flac", {{"TITLE", "Alone"}});
        const Capture capture;
        const auto track = extract_metadata(file, 1);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->title, "Alone");
        EXPECT_TRUE(logged(capture, Level::Warn, kTarget,
                           "Tag present but no artist/album metadata found for " + file.string()));
        EXPECT_TRUE(logged(capture, Level::Debug, kTarget, ": tag_found=true, file_type=FLAC"));
    }
    {
        // An empty artist is an artist, and an empty title is a title. (TagLib drops empty
        // Vorbis comments as it reads them, so this holds for ID3v2 and MP4 only.)
        const fs::path file = copy_fixture(folder, "formats/mp3-cbr.mp3", "empty.mp3");
        {
            TagLib::MPEG::File mp3(file.c_str());
            TagLib::ID3v2::Tag* tag = mp3.ID3v2Tag(true);
            // TIT2 is the ID3v2 frame for the title and TPE1 the one for the artist. Both are
            // written with empty text, which must not be treated like a missing frame.
            for (const char* id : {"TIT2", "TPE1"}) {
                auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::UTF8);
                frame->setText("");
                tag->addFrame(frame);
            }
            ASSERT_TRUE(mp3.save(TagLib::MPEG::File::ID3v2));
        }
        const Capture capture;
        const auto track = extract_metadata(file, 1);
        ASSERT_TRUE(track);
        EXPECT_EQ(track->title, "");
        EXPECT_EQ(track->artist, "");
        EXPECT_FALSE(logged(capture, Level::Warn, kTarget, "no artist/album"));
    }
}

TEST(ExtractMetadata, TitleFromFileName) {
    // The title is the last path component without its last extension, so "a.b.flac" keeps "a.b"
    // and a leading dot does not start an extension. A trailing slash is passed over, a path with
    // no usable name gives "Unknown", and a byte that is not UTF-8 becomes the replacement
    // character EF BF BD.
    const std::pair<std::string, std::string> cases[] = {
        {"/m/song.flac", "song"},
        {"/m/a.b.flac", "a.b"},
        {"/m/name.", "name"},
        {"/m/.hidden", ".hidden"},
        {"/m/noext", "noext"},
        {"song.flac", "song"},
        {"/m/dir/", "dir"},
        {"/", "Unknown"},
        {"", "Unknown"},
        {"/m/..", "Unknown"},
        {"/m/\xFF.flac", "\xEF\xBF\xBD"},
    };
    for (const auto& [path, title] : cases) {
        EXPECT_EQ(title_from_file_name(path), title) << path;
    }
}

TEST(ExtractMetadata, ZeroDurationTakesOnlyTheProbesDuration) {
    TempFolder folder;
    // One frame: TagLib's whole milliseconds make that zero.
    const fs::path file = folder.write("short.wav", testing::wav_bytes(44100, 1));
    FakeProbe probe;
    probe.answer = probe_record(file);
    const Capture capture;
    const auto track = extract_metadata(file, 1, probe.function());
    ASSERT_TRUE(track);
    EXPECT_EQ(probe.calls, std::vector<fs::path>{file});
    EXPECT_EQ(track->duration, core::Duration(3, 500'000'000));
    // Codec, rate and title stay those of the WAV file, although the probe offered "WMA", 22050
    // and "From FFmpeg".
    EXPECT_EQ(track->codec, "WAV");
    EXPECT_EQ(track->sample_rate, 44100u);
    EXPECT_EQ(track->title, "short");
    EXPECT_TRUE(logged(capture, Level::Info, kTarget,
                       "[META] Using FFmpeg duration for " + file.string() + ": 3.5s"));

    // A probe that fails, or knows no duration either, leaves the length the decoder finds.
    probe.answer = std::unexpected(MetadataError::unsupported_format());
    const auto unknown = extract_metadata(file, 1, probe.function());
    ASSERT_TRUE(unknown);
    // The length now comes from counting: one frame at 44100 Hz is about 22.7 microseconds, finer
    // than the milliseconds that read as zero.
    EXPECT_EQ(unknown->duration, core::Duration::from_frames(1, 44100));
    // The same FakeProbe is used for both readings, so its list holds one call from each.
    EXPECT_EQ(probe.calls.size(), 2u);
}

TEST(ExtractMetadata, SampleRateZeroFallsBackToTheProbe) {
    TempFolder folder;
    const fs::path file = folder.write("rate0.wav", testing::wav_bytes(0, 100));
    FakeProbe probe;
    probe.answer = probe_record(file);
    const Capture capture;
    const auto track = extract_metadata(file, 1, probe.function());
    ASSERT_TRUE(track);
    // Here the probe's record replaces the tag reader's result as a whole, unlike the zero-length
    // case, where only the duration is taken over.
    EXPECT_EQ(*track, probe_record(file));  // unchanged
    EXPECT_EQ(probe.calls.size(), 1u);
    EXPECT_TRUE(logged(capture, Level::Debug, kTarget, ", triggering FFmpeg fallback"));
    EXPECT_TRUE(logged(capture, Level::Info, kTarget,
                       ", trying FFmpeg: Failed to parse audio file: Invalid audio properties "
                       "(sample_rate=0)"));
    EXPECT_TRUE(logged(capture, Level::Info, kTarget,
                       "[META] FFmpeg succeeded for " + file.string() +
                           ": sample_rate=22050, bit_depth=24, channels=1"));
}

// Headers are not taken at their word: an impossible rate, a length the file cannot hold and a
// header with no audio behind it make a failed file, not a track.
TEST(ExtractMetadata, HeadersWithoutPlayableAudioFail) {
    TempFolder folder;
    struct Case {
        const char* name;
        std::string bytes;
        // Part of the message expected in the log. If empty, only the failure itself is checked.
        std::string error;
    };
    // The second file is cut to its 44-byte header, which still announces 441,000 frames, or 10 s,
    // with no samples behind it. The third announces no frames at all.
    const Case cases[] = {
        {"rate.wav", testing::wav_bytes(67'108'864, 100),
         "Invalid audio properties (sample_rate=67108864)"},
        {"header-only.wav", testing::wav_bytes(44100, 441'000).substr(0, 44), ""},
        {"no-frames.wav", testing::wav_bytes(44100, 0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder.write(c.name, c.bytes);
        FakeProbe probe;
        probe.answer = std::unexpected(MetadataError::unsupported_format());
        const Capture capture;
        const auto track = extract_metadata(file, 1, probe.function());
        ASSERT_FALSE(track) << track->duration.as_millis();
        if (!c.error.empty()) {
            EXPECT_TRUE(logged(capture, Level::Info, kTarget, c.error));
        }
    }
    // Real samples behind the header: a track, whatever its length.
    FakeProbe probe;
    // The probe refuses again, so the track cannot come from it. Ten frames last about 0.23 ms,
    // also zero in whole milliseconds, and yet they must be accepted because they can be decoded.
    probe.answer = std::unexpected(MetadataError::unsupported_format());
    EXPECT_TRUE(extract_metadata(folder.write("tiny.wav", testing::wav_bytes(44100, 10)), 1,
                                 probe.function()));
}

// Gigabytes of zeros under an audio name: the tag reader looks for a frame or a header in all of
// it (twice, for MPEG) unless it gives up. It gives up after a bounded search. The files are
// sparse: they cost no disk.
TEST(ExtractMetadata, AFileWithoutAudioCostsABoundedRead) {
    TempFolder folder;
    for (const char* name : {"zeros.mp3", "zeros.flac", "zeros.ogg", "zeros.m4a", "zeros.aac"}) {
        SCOPED_TRACE(name);
        const fs::path file = folder.write(name, "");
        // Extends the empty file to 2 GiB without writing any data, so reading it through would
        // show clearly in the byte count.
        fs::resize_file(file, std::uint64_t{2} << 30);
        FakeProbe probe;
        probe.answer = std::unexpected(MetadataError::unsupported_format());
        // The counter covers the whole process and keeps growing, so the test takes the difference
        // around the call. The limit is 100 MiB for each file, about a twentieth of its size.
        const std::uint64_t before = decoder::testing::bytes_read_by_process();
        EXPECT_FALSE(extract_metadata(file, 1, probe.function()));
        EXPECT_LT(decoder::testing::bytes_read_by_process() - before, 100ull << 20);
        fs::remove(file);
    }
}

TEST(ExtractMetadata, UnreadableFilesEndWithTheProbesAnswer) {
    TempFolder folder;
    const fs::path gone = folder.path() / "deleted.flac";
    // Text under an audio name, an empty file and a path that does not exist: three ways for the
    // tag reader to fail, which should all hand the decision to the probe.
    for (const fs::path& file : {fixture("bad/text.wav"), fixture("bad/empty.flac"), gone}) {
        SCOPED_TRACE(file);
        FakeProbe probe;
        probe.answer = std::unexpected(MetadataError::parse_error("Decode error: nope"));
        const auto failed = extract_metadata(file, 1, probe.function());
        ASSERT_FALSE(failed);
        // The caller gets the probe's error unchanged, not the one the tag reader met first.
        EXPECT_EQ(failed.error(), MetadataError::parse_error("Decode error: nope"));
        EXPECT_EQ(probe.calls.size(), 1u);

        probe.answer = probe_record(file);
        EXPECT_EQ(extract_metadata(file, 1, probe.function()), probe_record(file));
    }
}

TEST(ExtractMetadata, PathThatIsNotUtf8FailsWithoutAnyReading) {
    TempFolder folder;
    // The single byte E9 is an accented letter in Latin-1 but is not valid UTF-8 before a dot. The
    // audio itself is good and the probe would answer, so only the path can cause the failure.
    const fs::path file = copy_fixture(folder, "formats/flac-s16.flac", "caf\xE9.flac");
    FakeProbe probe;
    probe.answer = probe_record(file);
    const auto track = extract_metadata(file, 1, probe.function());
    ASSERT_FALSE(track);
    EXPECT_EQ(track.error().text(), "Failed to parse audio file: path is not valid UTF-8");
    EXPECT_TRUE(probe.calls.empty());
}

TEST(ExtractMetadata, ContentDecidesOverTheExtension) {
    TempFolder folder;
    const fs::path file = copy_fixture(folder, "formats/flac-s16.flac", "really-flac.mp3");
    const auto track = extract_metadata(file, 1);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->codec, "FLAC");
    EXPECT_EQ(track->bit_depth, 16);
}

TEST(ExtractMetadata, ManyThreadsAtOnceReadWhatOneThreadReads) {
    const std::vector<fs::path> files = {
        fixture("tags/tagged.flac"),      fixture("tags/tagged-id3v24.mp3"),
        fixture("tags/tagged.m4a"),       fixture("tags/tagged.ogg"),
        fixture("formats/aac-adts.aac"),  fixture("formats/wavpack.wv"),
        fixture("formats/aiff-s16.aiff"), fixture("formats/opus.opus"),
    };
    std::vector<Track> expected;
    for (const fs::path& file : files) {
        // Read on one thread first, as the reference. A fixture that cannot be read throws here
        // and fails the test before any thread starts.
        expected.push_back(extract_metadata(file, 1).value());
    }
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    // One list per thread, created before the threads start. Each thread appends only to its own
    // list, so no lock is needed.
    std::vector<std::vector<std::optional<Track>>> seen(kThreads);
    {
        // The inner block matters: leaving it destroys the jthreads, which joins them, so the
        // lists are complete before they are compared below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop changes it while earlier
            // threads are already running.
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    for (std::size_t i = 0; i < files.size(); ++i) {
                        // Each thread starts at a different file, so different formats are read at
                        // the same moment. Over the rounds each thread still reads all eight
                        // files.
                        const fs::path& file =
                            files[(i + static_cast<std::size_t>(t)) % files.size()];
                        auto track = extract_metadata(file, 1);
                        seen[static_cast<std::size_t>(t)].push_back(
                            track ? std::optional<Track>(std::move(*track)) : std::nullopt);
                    }
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        for (std::size_t n = 0; n < seen[static_cast<std::size_t>(t)].size(); ++n) {
            // Repeats the shift used in the threads to find which file result n came from: for
            // thread 3 and n = 6, (6 + 3) % 8 is file 1.
            const std::size_t i = (n % files.size() + static_cast<std::size_t>(t)) % files.size();
            EXPECT_EQ(seen[static_cast<std::size_t>(t)][n], expected[i]);
        }
    }
}

TEST(MetadataError, Texts) {
    const MetadataError io =
        MetadataError::io_error(std::make_error_code(std::errc::permission_denied));
    // The text ends with the number from the system, 13 for permission denied on Linux. The debug
    // form wraps the same words in the kind of error.
    EXPECT_EQ(io.text(), "Failed to read file: Permission denied (os error 13)");
    EXPECT_EQ(io.debug(), "IoError(Permission denied (os error 13))");
    EXPECT_EQ(io.cause(), std::make_error_code(std::errc::permission_denied));
    const MetadataError parse = MetadataError::parse_error("bad \"frame\"");
    EXPECT_EQ(parse.text(), "Failed to parse audio file: bad \"frame\"");
    // The debug form puts the message in quotes and escapes the quotes inside it, while text()
    // shows them as they are.
    EXPECT_EQ(parse.debug(), "ParseError(\"bad \\\"frame\\\"\")");
    EXPECT_EQ(parse.cause(), std::nullopt);
    EXPECT_EQ(MetadataError::unsupported_format().text(), "Unsupported format");
    EXPECT_EQ(MetadataError::unsupported_format().debug(), "UnsupportedFormat");
}

// ---- With the real probe: first without FFmpeg, then with Debian's ----

TEST(ExtractMetadataWithoutFfmpeg, WmaAndUnreadableFilesAreUnsupported) {
    decoder::ffmpeg::unload_ffmpeg();
    TempFolder folder;
    for (const fs::path& file : {fixture("formats/wma.wma"), fixture("bad/random.mp3"),
                                 fixture("bad/text.wav"), folder.path() / "deleted.flac"}) {
        SCOPED_TRACE(file);
        const Capture capture;
        // No probe is passed, so the built-in one runs. Without FFmpeg it answers "unsupported"
        // for each of these files, even the missing one, and the reason is found only in the log.
        const auto track = extract_metadata(file, 1);
        ASSERT_FALSE(track);
        EXPECT_EQ(track.error().kind(), MetadataError::Kind::UnsupportedFormat);
        EXPECT_TRUE(
            logged(capture, Level::Debug, kTarget, "FFmpeg not available for metadata extraction"));
    }
    const Capture capture;
    (void)extract_metadata(fixture("formats/wma.wma"), 1);
    EXPECT_TRUE(logged(capture, Level::Info, kTarget,
                       ", trying FFmpeg: Failed to parse audio file: ASF (WMA) files are read "
                       "through FFmpeg"));
}

TEST(ExtractMetadataWithFfmpeg, WmaAndUnreadableFiles) {
    // Makes FFmpeg available to the probe. It is not unloaded at the end, which is why the tests
    // that need it absent unload it themselves.
    decoder::testing::load_debian_ffmpeg();
    const auto wma = extract_metadata(fixture("formats/wma.wma"), 3);
    ASSERT_TRUE(wma) << wma.error().text();
    EXPECT_EQ(wma->codec, "WMA");
    EXPECT_EQ(wma->sample_rate, 44100u);
    EXPECT_EQ(wma->channels, 2);
    EXPECT_EQ(wma->bit_depth, 16);
    // The title is the file name without its extension, the fallback for a file that gives no
    // title.
    EXPECT_EQ(wma->title, "wma");
    EXPECT_EQ(wma->library_id, 3);
    EXPECT_GE(wma->duration.as_millis(), 590u);
    EXPECT_LE(wma->duration.as_millis(), 650u);

    TempFolder folder;
    const auto gone = extract_metadata(folder.path() / "deleted.flac", 1);
    ASSERT_FALSE(gone);
    // With FFmpeg loaded, a missing file is reported as a read error with the system's words, not
    // as an unsupported format.
    EXPECT_EQ(gone.error().text(), "Failed to read file: No such file or directory (os error 2)");

    // Where FFmpeg has only an error number, the built-in reader's words for the fault are shown.
    const fs::path empty_mp3 = folder.write("empty.mp3", "");
    const fs::path cut_flac = folder.path() / "cut.flac";
    {
        const auto whole = testing::read_bytes(fixture("formats/flac-s16.flac"));
        // Keeps 20 bytes: the 4-byte marker, a 4-byte block header and 12 of the 34 bytes of
        // stream information. The temporary stream closes at the end of the statement, so the
        // bytes are on disk before the file is read.
        std::ofstream(cut_flac, std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()), 20);
    }
    const std::pair<fs::path, std::string> unreadable[] = {
        {fixture("bad/empty.flac"), "(the file is empty)"},
        {empty_mp3, "(the file is empty)"},
        {cut_flac, "no FLAC stream information found"},
        {fixture("bad/random.mp3"), "its content is not a known audio format"},
        {fixture("bad/text.wav"), "its content is not a known audio format"},
    };
    for (const auto& [bad, why] : unreadable) {
        const auto failed = extract_metadata(bad, 1);
        ASSERT_FALSE(failed) << bad;
        EXPECT_THAT(failed.error().text(), StartsWith("Failed to parse audio file: ")) << bad;
        EXPECT_THAT(failed.error().text(), HasSubstr(why)) << bad;
        // FFmpeg's bare error number must not reach the user when the built-in reader can name the
        // fault.
        EXPECT_THAT(failed.error().text(), Not(HasSubstr("error code"))) << bad;
    }
    // A pipe under an audio name is refused by both readers instead of waiting for a writer.
    const fs::path pipe = folder.path() / "pipe.flac";
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // here does. A reader that did not check the file type first would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto piped = extract_metadata(pipe, 1);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().text(),
              "Failed to parse audio file: Decode error: Failed to open file: not a regular file");

    // Its headers are whole, so the tag reader still reads it.
    EXPECT_TRUE(extract_metadata(fixture("bad/truncated.flac"), 1));
}

}  // namespace
}  // namespace kestu::library
