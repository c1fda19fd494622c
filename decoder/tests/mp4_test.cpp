// The MP4 demuxer against files that ffmpeg makes at test time (packets compared with what
// ffprobe lists), against small hand-built files for the table details, and against broken
// input of every kind.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoder/native/backend.hpp"
#include "decoder/native_decoder.hpp"
#include "he_aac_testing.hpp"
#include "media_testing.hpp"

namespace kestu::decoder::native {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace decoder::testing;

// ffprobe's packets of one stream, in the container's own timing (edit lists not applied).
std::vector<ProbePacket> mp4_packets(const fs::path& file, int stream) {
    // The trailing space matters: probe_packets joins this text directly to "-select_streams".
    // With the edit list applied, ffprobe would shift the times by the encoder's delay and they
    // would no longer equal the table times the demuxer reports.
    return probe_packets(file, stream, "-ignore_editlist 1 ");
}

// Has the signature of OpenBytes, so it can be handed to check_truncated_prefixes and
// check_broken_files as it is. The bytes are moved into the source and the source into open_mp4,
// so a caller may pass a temporary or a copy it goes on editing.
Result<std::unique_ptr<FormatReader>> open_bytes(Bytes bytes) {
    return open_mp4(std::make_unique<MemorySource>(std::move(bytes)));
}

// The names in the list below are the keys for bytes() and path(); a name that is not listed makes
// the map lookup throw, so a new test file has to be added here first.
class Mp4Files : public MediaTest<Mp4Files> {
  protected:
    static void SetUpTestSuite() {
        // One channel, which is why "-ac 2" is added where stereo is wanted and mp3.mp4 is
        // expected to be mono. Two seconds at 44100 Hz are 88200 frames, the signal length the
        // fragment test counts on.
        const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 ";
        // The two expressions parted by | become two channels with different tones. The shell
        // quotes keep that bar and the brackets from being read as shell syntax. 1.5 s at 48000 Hz
        // are 72000 frames.
        const std::string tone =
            "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*330*t)|0.4*sin(2*PI*500*t):s=48000:d=1.5' ";
        // These are just the inputs and encoder options; both input strings end with a space, so
        // they can be joined to each other and to what follows. The file extension picks ffmpeg's
        // container, MP4 or QuickTime, and the temporary name in MediaFiles::make ends with the
        // same name to keep it.
        const std::vector<std::pair<std::string, std::string>> files = {
            {"aac.m4a", sine + "-ac 2 -c:a aac"},
            {"aac_front.m4a", sine + "-ac 2 -c:a aac -movflags +faststart"},
            {"alac.m4a", tone + "-c:a alac"},
            {"flac.mp4", tone + "-c:a flac -strict -2"},
            {"mp3.mp4", sine + "-c:a libmp3lame"},
            {"opus.mp4", tone + "-c:a libopus"},
            {"s16.mov", tone + "-c:a pcm_s16le"},
            {"s16be.mov", tone + "-c:a pcm_s16be"},
            {"s24.mov", tone + "-c:a pcm_s24le"},
            {"f32.mov", tone + "-c:a pcm_f32le"},
            // Six channels or a rate above 65535 Hz: QuickTime's version 2 'lpcm' description.
            {"lpcm6.mov", "-f lavfi -i sine=f=440:r=96000:d=0.5 -ac 6 -c:a pcm_s24le"},
            {"lpcm96.mov", "-f lavfi -i sine=f=440:r=96000:d=0.5 -c:a pcm_s16be"},
            {"two.m4a", sine + tone + "-map 0 -map 1 -c:a:0 aac -c:a:1 alac"},
            {"video.mp4", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 " + sine +
                              "-map 0 -map 1 -c:v mpeg4 -c:a aac -shortest"},
            // Movie fragments: the main index holds the first second, fragments the rest; or
            // the main index is empty and fragments hold everything.
            {"fragments.m4a", tone + "-c:a alac -frag_duration 500000"},
            {"empty_moov.m4a", tone + "-c:a alac -movflags frag_keyframe+empty_moov"},
            {"empty_moov_aac.m4a", sine + "-c:a aac -movflags frag_keyframe+empty_moov"},
            {"ac3.mp4", sine + "-c:a ac3"},
        };
        MediaFiles::List commands;
        for (const auto& [name, args] : files) {
            // The {} is where MediaFiles::make puts the output path, and it has to be there
            // exactly once. The cached file's name holds a hash of this whole text, so changing an
            // option makes a new file instead of reusing the old one. "-y" lets ffmpeg overwrite a
            // leftover partial file without asking.
            commands.emplace_back(name, "ffmpeg -v error -y " + args + " {}");
        }
        make_media("mp4", "MP4 files", commands);
    }
};

// The values the demuxer must report for one file, written by hand rather than taken from ffprobe.
struct FileCase {
    std::string name;
    CodecId codec;
    std::uint32_t rate;
    std::uint32_t channels;
    // An empty value is a demand too: the lossy codecs must leave the sample width unset, since
    // the two optionals are compared as they are.
    std::optional<std::uint32_t> bits;
    bool pcm;  // packets regrouped: compare total bytes, not packet by packet
};

// Checks the track's description first, then totals that hold for every codec, and last the
// packets one by one where the container's packets are kept as they are.
TEST_F(Mp4Files, TracksAndPacketsMatchWhatFfprobeReports) {
    const std::vector<FileCase> cases = {
        {"aac.m4a", CodecId::Aac, 44100, 2, std::nullopt, false},
        {"aac_front.m4a", CodecId::Aac, 44100, 2, std::nullopt, false},
        // ffmpeg keeps 24 bits of the generated floating-point tone.
        {"alac.m4a", CodecId::Alac, 48000, 2, 24, false},
        {"flac.mp4", CodecId::Flac, 48000, 2, 24, false},
        {"mp3.mp4", CodecId::Mp3, 44100, 1, std::nullopt, false},
        {"opus.mp4", CodecId::Opus, 48000, 2, std::nullopt, false},
        {"s16.mov", CodecId::PcmS16, 48000, 2, 16, true},
        {"s16be.mov", CodecId::PcmS16, 48000, 2, 16, true},
        {"s24.mov", CodecId::PcmS24, 48000, 2, 24, true},
        {"f32.mov", CodecId::PcmF32, 48000, 2, 32, true},
        {"lpcm6.mov", CodecId::PcmS24, 96000, 6, 24, true},
        {"lpcm96.mov", CodecId::PcmS16, 96000, 1, 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_bytes(bytes(c.name));
        ASSERT_TRUE(opened_with_one_track(reader));
        const Track& track = (*reader)->tracks()[0];
        EXPECT_EQ(track.params.codec, c.codec);
        EXPECT_EQ(track.params.sample_rate, c.rate);
        EXPECT_EQ(track.params.channels, c.channels);
        EXPECT_EQ(track.params.bits_per_sample, c.bits);
        // The two files encoded with pcm_s16be; for all the others, the compressed ones included,
        // the flag must be false.
        EXPECT_EQ(track.params.big_endian, c.name == "s16be.mov" || c.name == "lpcm96.mov");

        Error end{};
        const auto packets = read_all(**reader, &end);
        EXPECT_EQ(end.kind, ErrorKind::EndOfFile) << end.text;
        const auto expected = mp4_packets(path(c.name), 0);
        // If ffprobe failed or listed nothing, the totals below would be zero and say nothing
        // about the reader.
        ASSERT_FALSE(expected.empty());
        std::uint64_t expected_frames = 0;
        std::size_t expected_bytes = 0;
        for (const auto& p : expected) {
            // value() throws when ffprobe gives no duration, which fails the test instead of
            // counting the packet as zero frames.
            expected_frames += p.duration.value();
            expected_bytes += p.size;
        }
        std::size_t bytes_read = 0;
        for (const auto& p : packets) {
            bytes_read += p.data.size();
        }
        EXPECT_EQ(bytes_read, expected_bytes);
        // ffprobe's durations are in units of the track's time base, so their sum is a number of
        // frames just when one unit is one frame.
        if (track.time_base == c.rate) {
            EXPECT_EQ(track.params.n_frames, expected_frames);
        }
        if (c.pcm) {
            // PCM has a fixed size per frame, so the byte count gives the length whatever the time
            // base: 72000 stereo 16-bit frames are 288000 bytes, and 288000 / 4 is 72000 again.
            EXPECT_EQ(track.params.n_frames, expected_bytes / track.params.block_align);
            continue;
        }
        // Has to stop the test on a mismatch, because the loop indexes both lists with one
        // counter.
        ASSERT_EQ(packets.size(), expected.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(packets[i].data.size(), expected[i].size) << i;
            ASSERT_EQ(static_cast<std::int64_t>(packets[i].ts), expected[i].pts) << i;
        }
    }
}

TEST_F(Mp4Files, OnlyAudioTracksAreListedAndTheirPacketsInterleave) {
    {
        auto reader = open_bytes(bytes("two.m4a"));
        ASSERT_TRUE(reader) << reader.error().text;
        const auto& tracks = (*reader)->tracks();
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(tracks[0].params.codec, CodecId::Aac);
        EXPECT_EQ(tracks[1].params.codec, CodecId::Alac);
        // Packets carry nothing but this id to tell which track they belong to, and the grouping
        // below uses it as its key.
        EXPECT_NE(tracks[0].id, tracks[1].id);
        const auto packets = read_all(**reader);
        // Holds pointers into `packets`, which must therefore stay alive and unchanged while the
        // map is used.
        std::map<std::uint32_t, std::vector<const Packet*>> by_track;
        bool switched = false;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            by_track[packets[i].track_id].push_back(&packets[i]);
            if (i > 0 && packets[i].track_id != packets[i - 1].track_id) {
                switched = true;
            }
        }
        EXPECT_TRUE(switched);  // the tracks alternate in file order, not one after the other
        for (int s = 0; s < 2; ++s) {
            const auto expected = mp4_packets(path("two.m4a"), s);
            // A track that gave no packets gets an empty list from the map here, so it shows up as
            // a size mismatch. The listed tracks and ffprobe's audio streams are matched by
            // position, so both must keep the file's order.
            const auto& got = by_track[tracks[s].id];
            ASSERT_EQ(got.size(), expected.size()) << s;
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i]->data.size(), expected[i].size);
            }
        }
    }
    {
        // The picture stream is mapped first, so the audio is the file's second track but still
        // audio stream 0 for ffprobe. The picture's packets lie in the same mdat and must be
        // passed over, which the count and the ids below check.
        auto reader = open_bytes(bytes("video.mp4"));
        ASSERT_TRUE(opened_with_one_track(reader));
        const std::uint32_t audio = (*reader)->tracks()[0].id;
        const auto packets = read_all(**reader);
        EXPECT_EQ(packets.size(), mp4_packets(path("video.mp4"), 0).size());
        for (const auto& p : packets) {
            ASSERT_EQ(p.track_id, audio);
        }
    }
}

// Each seek here starts from a reader that has already run to the end, so a seek must also bring a
// finished reader back to life, backwards as well as forwards.
TEST_F(Mp4Files, SeekLandsOnThePacketHoldingTheTarget) {
    for (const std::string name : {"aac.m4a", "aac_front.m4a", "alac.m4a", "mp3.mp4"}) {
        SCOPED_TRACE(name);
        auto reader = open_bytes(bytes(name));
        ASSERT_TRUE(reader);
        // A copy, so the id and time base stay at hand whatever the reader does during the seeks.
        const Track track = (*reader)->tracks()[0];
        const auto all = read_all(**reader);
        ASSERT_GT(all.size(), 4u);
        // Not in rising order: 0.02 comes after 1.234, so the result may not depend on where an
        // earlier seek went. 0.02 s lies close to the start, where an off-by-one packet shows at
        // once.
        for (const double seconds : {0.0, 0.5, 1.234, 0.02}) {
            ASSERT_TRUE((*reader)->seek(track.id, seconds));
            auto packet = (*reader)->next_packet();
            ASSERT_TRUE(packet);
            const double target = seconds * static_cast<double>(track.time_base);
            // The packet's span is closed at its start and open at its end. With a time base of
            // 44100 and packets of 1024, 0.5 s is 22050, which belongs to the packet from 21504 to
            // 22528 and not to the next one.
            EXPECT_LE(static_cast<double>(packet->ts), target) << seconds;
            EXPECT_GT(static_cast<double>(packet->ts + packet->duration), target) << seconds;
            // The same packet as sequential reading gives at that time.
            const auto same = std::find_if(all.begin(), all.end(),
                                           [&](const Packet& p) { return p.ts == packet->ts; });
            ASSERT_NE(same, all.end());
            EXPECT_EQ(same->data, packet->data);
            // And reading goes on from there to the end.
            const auto rest = read_all(**reader);
            // The distance from `same` to the end counts the packet that next_packet has already
            // taken, hence the 1 less. With 88 packets and a landing on index 21 that leaves 66.
            EXPECT_EQ(rest.size(), static_cast<std::size_t>(all.end() - same) - 1);
        }
        // Past the end: the track is over; an unknown track is refused.
        ASSERT_TRUE((*reader)->seek(track.id, 1000.0));
        // Seeking beyond the last sample succeeds; the end shows in the next read.
        auto end = (*reader)->next_packet();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, ErrorKind::EndOfFile);
        auto refused = (*reader)->seek(track.id + 100, 1.0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Seek);
    }
}

// Compressed tracks can start just at a packet, but a PCM packet can be cut at any frame, so here
// the time stamp must equal the target instead of lying before it.
TEST_F(Mp4Files, SeekInPcmLandsOnTheExactFrame) {
    auto reader = open_bytes(bytes("s16.mov"));
    ASSERT_TRUE(reader);
    const Track track = (*reader)->tracks()[0];
    ASSERT_TRUE((*reader)->seek(track.id, 0.75));
    auto packet = (*reader)->next_packet();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->ts, 36000u);  // 0.75 s at 48 kHz
    const Bytes file = bytes("s16.mov");
    // The packet's bytes are the frames from there on (the mov holds one chunk of all frames).
    ASSERT_EQ(packet->data.size() % 4, 0u);
    const auto mdat =
        std::search(file.begin(), file.end(), std::begin("mdat"), std::end("mdat") - 1);
    ASSERT_NE(mdat, file.end());
    // `mdat` points at the box type, so 4 steps over it to the first sample. A frame is two
    // channels of 2 bytes, which puts frame 36000 another 144000 bytes on.
    const auto first_frame = mdat + 4 + 36000 * 4;
    EXPECT_TRUE(std::equal(packet->data.begin(), packet->data.end(), first_frame));
}

// The same packets when the mdat has a 64-bit size or the last box runs to the end (size 0).
TEST_F(Mp4Files, LargeAndOpenEndedBoxSizesReadTheSame) {
    // The three variants below change box headers in place and leave each sample at its old
    // offset, because the chunk offsets in the moov count from the start of the file.
    const Bytes original = bytes("aac.m4a");  // ftyp, free (8 bytes), mdat, moov
    auto reference = open_bytes(original);
    ASSERT_TRUE(reference);
    const auto expected = read_all(**reference);

    // Gives the offset of the box's size field, 4 bytes before its type, and 0 when the type does
    // not occur. It compares bytes and does not walk the boxes, so the first match wins.
    auto find = [](const Bytes& b, const char* type) {
        // Starts at 4 so that stepping back to the size field stays inside the file.
        for (std::size_t i = 4; i + 4 <= b.size(); ++i) {
            if (std::memcmp(&b[i], type, 4) == 0) {
                return i - 4;
            }
        }
        return std::size_t{0};
    };
    Bytes large = original;
    const std::size_t free_at = find(large, "free");
    const std::size_t mdat_at = find(large, "mdat");
    // The longer header needs 8 more bytes, and they come from a free box that must lie right
    // before the mdat. This also catches a box that was not found: 0 for both would fail as well.
    ASSERT_EQ(mdat_at, free_at + 8);
    // Box sizes are big-endian. The top byte is widened first, since shifting it by 24 as an int
    // could overflow.
    std::uint64_t mdat_size = (std::uint64_t{large[mdat_at]} << 24) | (large[mdat_at + 1] << 16) |
                              (large[mdat_at + 2] << 8) | large[mdat_at + 3];
    mdat_size += 8;  // the header grows into the free box
    // A 32-bit size of 1 says that the real size follows the type as 64 bits. Its upper four bytes
    // can be plain zeros here because the small file's size fits in the lower four.
    const std::uint8_t header[16] = {0,
                                     0,
                                     0,
                                     1,
                                     'm',
                                     'd',
                                     'a',
                                     't',
                                     0,
                                     0,
                                     0,
                                     0,
                                     std::uint8_t(mdat_size >> 24),
                                     std::uint8_t(mdat_size >> 16),
                                     std::uint8_t(mdat_size >> 8),
                                     std::uint8_t(mdat_size)};
    // Overwrites the 8 bytes of the free box and the old 8-byte mdat header. The new box starts 8
    // bytes earlier and ends where the old one did.
    std::copy(std::begin(header), std::end(header), large.begin() + static_cast<long>(free_at));

    Bytes open_ended = original;
    const std::size_t moov_at = find(open_ended, "moov");
    // Size 0 means "to the end of the file", which is the same extent as before just because the
    // moov is the last box here.
    std::fill_n(open_ended.begin() + static_cast<long>(moov_at), 4, 0);

    Bytes front = bytes("aac_front.m4a");  // ftyp, moov, (free), mdat last
    auto front_reference = open_bytes(front);
    ASSERT_TRUE(front_reference);
    // The front-indexed file is a separate encode, so its variant is compared with its own packets
    // and not with those of aac.m4a.
    const auto front_expected = read_all(**front_reference);
    std::fill_n(front.begin() + static_cast<long>(find(front, "mdat")), 4, 0);

    // The pairs hold copies of the files but point at the packet lists above, which stay alive
    // through the loop.
    for (auto& [variant, want] : std::vector<std::pair<Bytes, const std::vector<Packet>*>>{
             {large, &expected}, {open_ended, &expected}, {front, &front_expected}}) {
        auto reader = open_bytes(variant);
        ASSERT_TRUE(reader) << reader.error().text;
        const auto packets = read_all(**reader);
        ASSERT_EQ(packets.size(), want->size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(packets[i].data, (*want)[i].data);
        }
    }
}

// Every packet of a fragmented file is read, in order, and the track lasts all of them; ffprobe
// lists the same packets (without their durations: fragments give none of their own).
TEST_F(Mp4Files, MovieFragmentsAreReadWhole) {
    struct Case {
        std::string name;
        std::uint64_t signal;  // frames of the source
    };
    for (const Case& c : {Case{"fragments.m4a", 72000}, Case{"empty_moov.m4a", 72000},
                          Case{"empty_moov_aac.m4a", 88200}}) {
        SCOPED_TRACE(c.name);
        auto reader = open_bytes(bytes(c.name));
        ASSERT_TRUE(opened_with_one_track(reader));
        const Track& track = (*reader)->tracks()[0];
        Error end{};
        const auto packets = read_all(**reader, &end);
        EXPECT_EQ(end.kind, ErrorKind::EndOfFile) << end.text;
        // Pairs of time and size. The durations are not asked for, so a listed line has two
        // fields, and one without a time is left out and shows as a difference in the count.
        std::vector<std::pair<std::int64_t, std::size_t>> expected;
        for (const std::string& line :
             output_lines("ffprobe -v error -ignore_editlist 1 -select_streams a:0 -show_entries "
                          "packet=pts,size -of csv=p=0 " +
                          path(c.name).string())) {
            std::int64_t pts = 0;
            std::size_t size = 0;
            if (std::sscanf(line.c_str(), "%ld,%zu", &pts, &size) == 2) {
                expected.emplace_back(pts, size);
            }
        }
        ASSERT_EQ(packets.size(), expected.size());
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(static_cast<std::int64_t>(packets[i].ts), expected[i].first) << i;
            ASSERT_EQ(packets[i].data.size(), expected[i].second) << i;
            frames += packets[i].duration;
        }
        // Needed by the checks below, which treat a sum of packet durations as a number of frames.
        ASSERT_EQ(track.time_base, *track.params.sample_rate);
        EXPECT_EQ(track.params.n_frames, frames);
        EXPECT_GE(frames, c.signal);
        // Codecs add delay at the start and fill up the last packet, so the file may last longer
        // than its source, by less than 3072 frames. For the AAC file, 88 packets of 1024 make
        // 90112 frames, over 88200 and under 91272.
        EXPECT_LT(frames, c.signal + 3 * 1024);

        // A seek into the fragments lands there.
        ASSERT_TRUE((*reader)->seek(track.id, 1.2));
        auto packet = (*reader)->next_packet();
        ASSERT_TRUE(packet) << packet.error().text;
        const double at = static_cast<double>(packet->ts) / static_cast<double>(track.time_base);
        EXPECT_LE(at, 1.2);
        // The start must lie at most one packet before the target; an AAC packet of 1024 frames at
        // 44100 Hz is about 0.023 s, so 0.2 s leaves ample room while a landing at the start of
        // the file still fails.
        EXPECT_GT(at, 1.0);
    }
}

// A file cut short lasts the samples it holds, not what its tables promise.
TEST_F(Mp4Files, ACutFileLastsWhatItHolds) {
    // Both files have an index ahead of the samples it describes, so they still open after the
    // cut. With the moov at the end, as in aac.m4a, the cut would take the index away.
    for (const std::string name : {"aac_front.m4a", "fragments.m4a"}) {
        SCOPED_TRACE(name);
        Bytes cut = bytes(name);
        // Multiplied before dividing, as 6 / 10 alone would be 0 in whole numbers.
        cut.resize(cut.size() * 6 / 10);
        auto reader = open_bytes(cut);
        ASSERT_TRUE(reader) << reader.error().text;
        const Track& track = (*reader)->tracks()[0];
        std::uint64_t frames = 0;
        for (const auto& packet : read_all(**reader)) {
            frames += packet.duration;
        }
        // Without this, a reader that gave no packets and a length of 0 would pass the comparison
        // below.
        EXPECT_GT(frames, 0u);
        EXPECT_EQ(track.params.n_frames, frames);
    }
}

// AC-3 has no built-in decoder: the failure names it, instead of finding no audio track.
TEST_F(Mp4Files, ACodecWithoutABuiltInDecoderIsNamed) {
    auto reader = open_bytes(bytes("ac3.mp4"));
    ASSERT_TRUE(opened_with_one_track(reader));
    // The container itself opens and lists the track; the refusal comes later, from
    // NativeDecoder::open, which the second half of the test checks with the whole message.
    EXPECT_EQ((*reader)->tracks()[0].params.codec, CodecId::Unknown);
    EXPECT_EQ((*reader)->tracks()[0].params.missing_codec, "AC-3");
    auto decoder = NativeDecoder::open(path("ac3.mp4").string());
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().text(),
              "Unsupported audio format: AC-3 has no built-in decoder; FFmpeg plays it "
              "(Settings → FFmpeg)");
}

// HE-AAC plays at the rate and with the channels faad2 puts out, as ffprobe reports them, however
// the configuration names SBR: the buffers are timed by that rate, and the whole stream lasts
// its duration at it.
TEST(Mp4HeAac, PlaysAtTheRateAndChannelsThatComeOut) {
    TempFolder dir;
    with_aac_files(dir.path(), [](const fs::path& file, const AacFile& c) {
        // Compares the full listing, so no output or a second stream fails too. It settles that
        // the expected rate and channels are ffprobe's own before the decoder is held to them.
        EXPECT_EQ(output_lines("ffprobe -v error -show_entries stream=sample_rate,channels "
                               "-of csv=p=0 " + file.string()),
                  std::vector<std::string>{fmt::format("{},{}", c.rate, c.channels)});
        auto decoder = NativeDecoder::open(file.string());
        ASSERT_TRUE(decoder) << decoder.error().text();
        const core::TrackFormat& format = (*decoder)->format();
        EXPECT_EQ(format.sample_rate, c.rate);
        EXPECT_EQ(format.channels, c.channels);
        // The duration is optional and is read further down, so its absence has to end the check
        // here.
        ASSERT_TRUE(format.duration);
        const Decoded decoded = decode_all(**decoder);
        EXPECT_EQ(decoded.channels, c.channels);
        // The edit list ends the stream within a frame (of the output rate) of its duration.
        const double seconds = static_cast<double>(decoded.frames()) / c.rate;
        // 2048 is the length of an HE-AAC frame after SBR has doubled its 1024 core samples; at
        // 44100 Hz that allows about 0.046 s.
        EXPECT_NEAR(seconds, static_cast<double>(format.duration->as_millis()) / 1000,
                    2048.0 / c.rate);
        // A second check against the real length: if the decoder and the duration both used half
        // or double the rate, they would agree with each other but give about 2 s or 0.5 s.
        EXPECT_NEAR(seconds, 1.0, 0.05);
    });
}

TEST_F(Mp4Files, TruncatedFilesEndCleanlyOrFailAsMalformed) {
    // Covers an index behind the samples, where a cut loses it, and one before them, where a cut
    // leaves an index that promises more than is there, and besides AAC also ALAC and PCM packets.
    for (const std::string name : {"aac.m4a", "aac_front.m4a", "alac.m4a", "s24.mov"}) {
        SCOPED_TRACE(name);
        // An ASSERT inside the helper ends just the helper; this wrapper carries the failure over
        // and ends the test as well.
        ASSERT_NO_FATAL_FAILURE(check_truncated_prefixes(open_bytes, bytes(name)));
    }
}

// ---- hand-built files --------------------------------------------------------------------

void put(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        // A width above 8 is used for runs of zeros such as {0, 12}. Shifting a 64-bit value by 64
        // or more is undefined, so those leading bytes are written as 0 directly.
        out.push_back(i >= 8 ? 0 : static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The size counts the 8 bytes of header as well, so an empty body gives a box of size 8. `type`
// must have four characters; its closing zero is not copied.
Bytes box(const char* type, const Bytes& body) {
    Bytes out;
    put(out, body.size() + 8, 4);
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Builds the body alone, from pairs of value and width in bytes; box() still has to put the header
// around it. Three 4-byte fields give 16 bytes with the leading version and flags.
Bytes full_box(std::initializer_list<std::pair<std::uint64_t, int>> fields) {
    Bytes out(4, 0);  // version and flags
    for (const auto& [value, width] : fields) {
        put(out, value, width);
    }
    return out;
}

// A mono 16-bit little-endian PCM file at 8000 Hz: 100 frames in two chunks of 50, moov first.
// `over` replaces the body of any box of the track by its type.
Bytes tiny_mp4(const std::map<std::string, Bytes>& over = {}) {
    auto body = [&](const char* type, Bytes standard) {
        const auto it = over.find(type);
        return box(type, it == over.end() ? standard : it->second);
    };
    const Bytes ftyp = box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'});
    // The chunk table holds offsets from the start of the file, which depend on the size of the
    // moov that contains it, so the moov is built by a function of that offset.
    auto moov_with = [&](std::uint64_t data_at) {
        Bytes entry(8, 0);
        entry[7] = 1;       // data reference index
        put(entry, 0, 8);   // version, revision, vendor
        put(entry, 1, 2);   // channels
        put(entry, 16, 2);  // sample size
        put(entry, 0, 4);
        // The rate is 16.16 fixed point, with the whole hertz in the upper half.
        put(entry, std::uint64_t{8000} << 16, 4);
        const Bytes stsd = body("stsd", cat({full_box({{1, 4}}), box("sowt", entry)}));
        // One run of 100 samples lasting 1 unit each; 50 samples per chunk from chunk 1 on; one
        // common size of 2 bytes, so no size list follows; and two chunks, the second 100 bytes
        // (50 samples of 2 bytes) after the first.
        const Bytes stbl =
            box("stbl", cat({stsd, body("stts", full_box({{1, 4}, {100, 4}, {1, 4}})),
                             body("stsc", full_box({{1, 4}, {1, 4}, {50, 4}, {1, 4}})),
                             body("stsz", full_box({{2, 4}, {100, 4}})),
                             body("stco", full_box({{2, 4}, {data_at, 4}, {data_at + 100, 4}}))}));
        const Bytes minf = box("minf", stbl);
        // The time scale of 8000 equals the sample rate, so one unit is one frame and the duration
        // is 100. The handler type marks the track as audio; the "no audio track" case swaps just
        // that.
        const Bytes mdia =
            box("mdia",
                cat({body("mdhd", full_box({{0, 4}, {0, 4}, {8000, 4}, {100, 4}, {0, 4}})),
                     body("hdlr", full_box({{0, 4}, {0x736F756E, 4}, {0, 12}, {0, 1}})), minf}));
        // The third number is the track id, which the first table test expects to find as 1.
        const Bytes tkhd = body("tkhd", full_box({{0, 4}, {0, 4}, {1, 4}, {0, 4}, {100, 4}}));
        return box("moov", box("trak", cat({tkhd, mdia})));
    };
    // A first build with offset 0 is made for its size alone, which does not depend on the offset
    // since the field is always 4 bytes wide. The 8 is the mdat header in front of the samples.
    const std::uint64_t data_at = ftyp.size() + moov_with(0).size() + 8;
    Bytes samples;
    for (int i = 0; i < 100; ++i) {
        // Each frame has a value of its own, so a read from the wrong offset shows. The largest,
        // 99 * 300 = 29700, fits in 16 signed bits.
        put(samples, static_cast<std::uint64_t>(i * 300), 2);
    }
    return cat({ftyp, moov_with(data_at), box("mdat", samples)});
}

TEST(Mp4Tables, PcmFramesAreGroupedByChunkAndSeekExactly) {
    auto reader = open_bytes(tiny_mp4());
    ASSERT_TRUE(reader) << reader.error().text;
    const Track track = (*reader)->tracks()[0];
    EXPECT_EQ(track.id, 1u);
    EXPECT_EQ(track.time_base, 8000u);
    EXPECT_EQ(track.params.codec, CodecId::PcmS16);
    EXPECT_EQ(track.params.n_frames, 100u);
    EXPECT_EQ(track.params.block_align, 2u);
    const auto packets = read_all(**reader);
    // One packet per chunk, not one per sample: the 100 frames come out as 50 and 50.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].ts, 0u);
    EXPECT_EQ(packets[0].duration, 50u);
    EXPECT_EQ(packets[1].ts, 50u);
    EXPECT_EQ(packets[1].data.size(), 100u);

    // Frame 80 lies 30 frames into the second chunk, so the packet starts there and runs to the
    // chunk's end: 20 frames, 40 bytes. The target goes through seconds as a double and must come
    // back as 80, not be rounded down to 79.
    ASSERT_TRUE((*reader)->seek(track.id, 80.0 / 8000));
    auto packet = (*reader)->next_packet();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->ts, 80u);
    EXPECT_EQ(packet->duration, 20u);
    ASSERT_EQ(packet->data.size(), 40u);
    // The samples were written big-endian, so they read back as their own values.
    EXPECT_EQ((packet->data[0] << 8) | packet->data[1], 80 * 300);
    EXPECT_EQ((packet->data[2] << 8) | packet->data[3], 81 * 300);
}

TEST(Mp4Tables, LegacyOneByteSampleSizesAndConvertedDurations) {
    // Old QuickTime PCM gives every frame the size 1; a time scale other than the rate
    // converts the frame count.
    auto reader = open_bytes(tiny_mp4({
        {"stsz", full_box({{1, 4}, {100, 4}})},
        {"stts", full_box({{1, 4}, {100, 4}, {2, 4}})},
        {"mdhd", full_box({{0, 4}, {0, 4}, {16000, 4}, {200, 4}, {0, 4}})},
    }));
    ASSERT_TRUE(reader) << reader.error().text;
    const Track& track = (*reader)->tracks()[0];
    EXPECT_EQ(track.time_base, 16000u);
    // 100 samples of 2 units each are 200 units at 16000 per second, or 12.5 ms, which at 8000 Hz
    // is 100 frames. Taking the units for frames would give 200.
    EXPECT_EQ(track.params.n_frames, 100u);
    const auto packets = read_all(**reader);
    ASSERT_EQ(packets.size(), 2u);
    // 50 frames of 2 bytes. Going by the size table, the chunk would have just 50 bytes.
    EXPECT_EQ(packets[0].data.size(), 100u);
}

TEST(Mp4Tables, CompactSizeAndLargeOffsetTablesReadTheSame) {
    auto reference = open_bytes(tiny_mp4());
    ASSERT_TRUE(reference);
    const auto expected = read_all(**reference);
    // Body of the compact size table: three reserved bytes, the width of an entry in bits (16, 8
    // or 4), the count, then 100 entries that all say 2 bytes.
    auto stz2 = [](int field) {
        Bytes body = full_box({{0, 3}, {static_cast<std::uint64_t>(field), 1}, {100, 4}});
        for (int i = 0; i < 100; ++i) {
            if (field == 4) {
                // Two 4-bit entries share a byte, so one byte is written for every second sample:
                // 50 bytes for 100 entries.
                if (i % 2 == 0) {
                    body.push_back(0x22);
                }
            } else {
                put(body, 2, field / 8);
            }
        }
        return body;
    };
    // `file` with its box `from` renamed to `to` gives the same packets.
    const auto expect_renamed_box_reads_the_same = [&](Bytes file, const char* from,
                                                       const char* to) {
        // tiny_mp4 writes the box under its standard name, so the new type is put in afterwards.
        // Both names have four letters, so no size or offset moves.
        const auto at = std::search(file.begin(), file.end(), from, from + 4);
        ASSERT_NE(at, file.end());
        std::copy_n(to, 4, at);
        auto reader = open_bytes(file);
        ASSERT_TRUE(reader) << reader.error().text;
        const auto packets = read_all(**reader);
        ASSERT_EQ(packets.size(), expected.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].data, expected[i].data);
        }
    };
    // co64: its box is 8 bytes longer than the stco, which moves the samples by as much.
    const Bytes tiny = tiny_mp4();
    // The samples are the last 200 bytes of the file, which gives their old offset. Each of the
    // two entries grows from 4 to 8 bytes, so they move by 8. The sum is needed here because an
    // override of the chunk table replaces the offsets that tiny_mp4 works out.
    const std::size_t data_at = tiny.size() - 200 + 8;
    for (const auto& over : std::vector<std::map<std::string, Bytes>>{
             {{"stsz", stz2(16)}}, {{"stsz", stz2(8)}}, {{"stsz", stz2(4)}}}) {
        // stz2 replaces stsz.
        expect_renamed_box_reads_the_same(tiny_mp4(over), "stsz", "stz2");
    }
    expect_renamed_box_reads_the_same(
        tiny_mp4({{"stco", full_box({{2, 4}, {data_at, 8}, {data_at + 100, 8}})}}), "stco", "co64");
}

TEST(Mp4Tables, BrokenFilesGetClearErrors) {
    // A valid start, so that the files built on it are recognised as MP4 and fail as Malformed;
    // those without it are expected to be Unsupported.
    const Bytes ftyp = box("ftyp", Bytes{'M', '4', 'A', ' ', 0, 0, 0, 0});
    const Bytes tiny = tiny_mp4();
    Bytes free_boxes = ftyp;
    for (int i = 0; i < 5000; ++i) {
        free_boxes = cat({free_boxes, box("free", {})});
    }
    Bytes huge_moov = ftyp;
    // Claims nearly 4 GiB with 4 bytes of content, so the size has to be checked against the file
    // before memory is taken for it.
    put(huge_moov, 0xFFFFFFF0, 4);
    huge_moov.insert(huge_moov.end(), {'m', 'o', 'o', 'v', 0, 0, 0, 0});
    Bytes huge_64 = ftyp;
    huge_64.insert(huge_64.end(), {0, 0, 0, 1, 'm', 'o', 'o', 'v'});
    // The largest 64-bit size: added to the box's offset it would wrap around to a small number
    // and seem to fit.
    put(huge_64, ~0ull, 8);
    Bytes short_box = ftyp;
    // A size of 4 is less than the 8 bytes already read as header, so taking it off would go below
    // zero.
    short_box.insert(short_box.end(), {0, 0, 0, 4, 'm', 'o', 'o', 'v'});
    // A track box of size 0 runs to the end of the moov: nothing in it.
    const Bytes empty_trak = cat({ftyp, box("moov", Bytes{0, 0, 0, 0, 't', 'r', 'a', 'k'})});

    // A case marked true has to open and then give its error from next_packet; the others must
    // fail in open. Some counts are chosen so that their product wraps: 0x40000000 chunk offsets
    // of 4 bytes and 0x20000000 time entries of 8 bytes are both exactly 2^32, which is 0 in 32
    // bits and would pass a careless size check.
    const std::vector<BrokenFile> cases = {
        {"empty", {}, ErrorKind::Unsupported},
        {"text", Bytes(100, 'x'), ErrorKind::Unsupported},
        {"a wave file", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
         ErrorKind::Unsupported},
        {"no moov", ftyp, ErrorKind::Malformed},
        {"only free boxes", free_boxes, ErrorKind::Malformed},
        {"moov larger than the file", huge_moov, ErrorKind::Malformed},
        {"64-bit moov size", huge_64, ErrorKind::Malformed},
        {"box smaller than its header", short_box, ErrorKind::Malformed},
        {"size-0 track box", empty_trak, ErrorKind::EndOfFile, true},
        {"no audio track", tiny_mp4({{"hdlr", full_box({{0, 4}, {0x76696465, 4}, {0, 12}})}}),
         ErrorKind::EndOfFile, true},
        {"stsz count beyond its box", tiny_mp4({{"stsz", full_box({{0, 4}, {0xFFFFFFFF, 4}})}}),
         ErrorKind::Malformed},
        {"stco count beyond its box", tiny_mp4({{"stco", full_box({{0x40000000, 4}})}}),
         ErrorKind::Malformed},
        {"stts count beyond its box", tiny_mp4({{"stts", full_box({{0x20000000, 4}})}}),
         ErrorKind::Malformed},
        {"stsc chunks out of order",
         tiny_mp4({{"stsc", full_box({{2, 4}, {2, 4}, {50, 4}, {1, 4}, {1, 4}, {50, 4}, {1, 4}})}}),
         ErrorKind::Malformed},
        {"time scale 0", tiny_mp4({{"mdhd", full_box({{0, 4}, {0, 4}, {0, 4}, {0, 4}})}}),
         ErrorKind::Malformed},
        {"no sample description", tiny_mp4({{"stsd", full_box({{0, 4}})}}), ErrorKind::Malformed},
        {"chunks past the end of the file",
         tiny_mp4({{"stco", full_box({{2, 4}, {0xFFFFFF00, 4}, {0xFFFFFF64, 4}})}}),
         ErrorKind::EndOfFile, true},
        {"a billion one-byte samples in one chunk",
         tiny_mp4({{"stsz", full_box({{1, 4}, {0xFFFFFFFF, 4}})},
                   {"stts", full_box({{1, 4}, {0xFFFFFFFF, 4}, {1, 4}})},
                   {"stsc", full_box({{1, 4}, {1, 4}, {0xFFFFFFFF, 4}, {1, 4}})},
                   {"stco", full_box({{1, 4}, {0, 4}})}}),
         ErrorKind::EndOfFile, true},
        {"truncated moov", Bytes(tiny.begin(), tiny.begin() + 100), ErrorKind::Malformed},
    };
    // A case that opens when it should not, or the reverse, ends the helper and leaves the later
    // cases unchecked; a wrong error kind is reported and the list goes on.
    check_broken_files(open_bytes, cases);
}

}  // namespace
}  // namespace kestu::decoder::native
