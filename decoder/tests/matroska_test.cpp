// The Matroska/WebM reader against files that ffmpeg makes at test time (packets compared with
// what ffprobe lists), against hand-built files for lacing, header stripping and unknown sizes,
// and against broken input.

#include <gtest/gtest.h>

#include <cmath>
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
#include "media_testing.hpp"

namespace kestu::decoder::native {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace decoder::testing;

// Serves the file from memory, so hand-built and cut-off files need no disk. The truncation and
// broken-file checks take this function as their way to open a file.
Result<std::unique_ptr<FormatReader>> open_bytes(Bytes bytes) {
    return open_matroska(std::make_unique<MemorySource>(std::move(bytes)));
}

// Fixture for the tests that need files made by ffmpeg; the hand-built cases further down use
// plain TEST and run without it.
class MatroskaFiles : public MediaTest<MatroskaFiles> {
  protected:
    // GoogleTest runs this once before the first test of the suite, so the tests share one set of
    // files and must not change them.
    static void SetUpTestSuite() {
        // Three seconds of stereo at 44,100 Hz, or 132,300 frames, with a different tone in each
        // channel. The length and rate are what the checks below count on.
        const std::string tone =
            "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*330*t)|0.4*sin(2*PI*500*t):s=44100:d=3' ";
        const std::string ffmpeg = "ffmpeg -v error -y ";
        // `{}` stands where the output path goes. flac.mkv asks for 16-bit samples, while live.mkv
        // and video.mkv leave the format to ffmpeg; that is why the table below expects 16 bits
        // for the first and 24 for the other two.
        const MediaFiles::List files = {
            {"aac.mkv", ffmpeg + tone + "-c:a aac {}"},
            {"flac.mkv", ffmpeg + tone + "-c:a flac -sample_fmt s16 {}"},
            {"vorbis.webm", ffmpeg + tone + "-c:a libvorbis {}"},
            {"opus.webm", ffmpeg + tone + "-c:a libopus {}"},
            {"alac.mkv", ffmpeg + tone + "-c:a alac -sample_fmt s16p {}"},
            {"mp3.mkv", ffmpeg + tone + "-c:a libmp3lame {}"},
            {"mp2.mkv", ffmpeg + tone + "-c:a mp2 {}"},
            {"s16.mkv", ffmpeg + tone + "-c:a pcm_s16le {}"},
            {"s16be.mkv", ffmpeg + tone + "-c:a pcm_s16be {}"},
            {"s24.mkv", ffmpeg + tone + "-c:a pcm_s24le {}"},
            {"f32.mkv", ffmpeg + tone + "-c:a pcm_f32le {}"},
            {"video.mkv", ffmpeg + "-f lavfi -i testsrc=size=64x48:rate=10:duration=3 " + tone +
                              "-map 0 -map 1 -c:v mpeg4 -c:a flac {}"},
            // Written to a pipe: a segment of unknown size and no cues.
            {"live.mkv", ffmpeg + tone + "-c:a flac -f matroska - > {}"},
        };
        make_media("matroska", "Matroska files", files);
    }
};

// What the reader should report for one file. `bits` is nullopt for the lossy codecs, which have
// no sample width of their own, and `big_endian` is true for s16be.mkv alone.
struct FileCase {
    std::string name;
    CodecId codec;
    std::uint32_t channels;
    std::optional<std::uint32_t> bits;
    bool big_endian = false;
};

TEST_F(MatroskaFiles, TracksAndPacketsMatchWhatFfprobeReports) {
    const std::vector<FileCase> cases = {
        {"aac.mkv", CodecId::Aac, 2, std::nullopt},
        {"flac.mkv", CodecId::Flac, 2, 16},
        {"vorbis.webm", CodecId::Vorbis, 2, std::nullopt},
        {"opus.webm", CodecId::Opus, 2, std::nullopt},
        {"alac.mkv", CodecId::Alac, 2, 16},
        {"mp3.mkv", CodecId::Mp3, 2, std::nullopt},
        {"mp2.mkv", CodecId::Mp2, 2, std::nullopt},
        {"s16.mkv", CodecId::PcmS16, 2, 16},
        {"s16be.mkv", CodecId::PcmS16, 2, 16, true},
        {"s24.mkv", CodecId::PcmS24, 2, 24},
        {"f32.mkv", CodecId::PcmF32, 2, 32},
        {"live.mkv", CodecId::Flac, 2, 24},
        {"video.mkv", CodecId::Flac, 2, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = open_bytes(bytes(c.name));
        // Must hold before `tracks()[0]` is touched. video.mkv also has a video stream, so a
        // single track there means that the reader lists only the audio.
        ASSERT_TRUE(opened_with_one_track(reader));
        const Track& track = (*reader)->tracks()[0];
        // Times are in nanoseconds, whatever tick the file itself uses.
        EXPECT_EQ(track.time_base, 1000000000u);
        EXPECT_EQ(track.params.codec, c.codec);
        // Opus runs at 48,000 Hz, so ffmpeg resamples the 44,100 Hz tone before encoding it.
        EXPECT_EQ(track.params.sample_rate, c.name == "opus.webm" ? 48000u : 44100u);
        EXPECT_EQ(track.params.channels, c.channels);
        EXPECT_EQ(track.params.bits_per_sample, c.bits);
        EXPECT_EQ(track.params.big_endian, c.big_endian);
        if (c.codec == CodecId::Flac) {
            // Matroska stores FLAC's private data with the "fLaC" marker and a block header in
            // front. The size of 34 shows that both have been taken off.
            EXPECT_EQ(track.params.extra_data.size(), 34u);  // STREAMINFO alone
        }
        if (c.name == "live.mkv") {
            EXPECT_FALSE(track.params.n_frames);  // no duration in a live file
        } else {
            ASSERT_TRUE(track.params.n_frames);
            const double rate = *track.params.sample_rate;
            // The margin is 5% of one second, 2,205 frames at 44,100 Hz, around the expected
            // 132,300. It leaves room for encoder delay, padding and durations rounded to the
            // file's ticks.
            EXPECT_NEAR(static_cast<double>(*track.params.n_frames), 3.0 * rate, 0.05 * rate);
        }

        Error end{};
        const auto packets = read_all(**reader, &end);
        // The packets alone would not show whether reading stopped early on an error, so the
        // reason for the end is checked too.
        EXPECT_EQ(end.kind, ErrorKind::EndOfFile) << end.text;
        const auto expected = probe_packets(path(c.name));
        // An ASSERT, since the loop uses the same index for both lists and would run past the
        // shorter one.
        ASSERT_EQ(packets.size(), expected.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(packets[i].track_id, track.id);
            ASSERT_EQ(packets[i].data.size(), expected[i].size) << i;
            // ffprobe moves Opus times back by the codec delay; the reader keeps the stored ones.
            if (c.codec != CodecId::Opus) {
                // ffprobe gives Matroska's times in milliseconds.
                ASSERT_EQ(packets[i].ts, static_cast<std::uint64_t>(expected[i].pts) * 1000000)
                    << i;
            }
        }
    }
}

// Covers the path from the container to the decoder: the reader's codec parameters must be enough
// to set up the ALAC decoder without any other source.
TEST_F(MatroskaFiles, AlacPacketsDecodeWithTheirCodecPrivate) {
    auto reader = open_bytes(bytes("alac.mkv"));
    ASSERT_TRUE(reader);
    auto decoder = make_alac_decoder((*reader)->tracks()[0].params);
    ASSERT_TRUE(decoder) << decoder.error().text;
    Block block;
    std::size_t frames = 0;
    for (const auto& packet : read_all(**reader)) {
        ASSERT_TRUE((*decoder)->decode(packet, block));
        frames += block.frames();
    }
    // Exact, unlike the margin allowed for `n_frames` above: ALAC adds no delay or padding, so 3 ×
    // 44,100 = 132,300 frames must come back. A lost packet or a wrong length for the short last
    // one would change the sum.
    EXPECT_EQ(frames, 3u * 44100);
}

TEST_F(MatroskaFiles, SeekLandsOnThePacketHoldingTheTarget) {
    // Seeks with the cues, and by scanning the clusters where there are none (live).
    for (const std::string name : {"flac.mkv", "aac.mkv", "vorbis.webm", "live.mkv", "video.mkv"}) {
        SCOPED_TRACE(name);
        auto reader = open_bytes(bytes(name));
        ASSERT_TRUE(reader);
        const std::uint32_t track = (*reader)->tracks()[0].id;
        // The full list is the reference for the seeks. Reading it leaves the reader at the end of
        // the file, so the first seek must also recover from there.
        const auto all = read_all(**reader);
        // The targets jump back and forth, and each round reads to the end before the next seek. A
        // reader that could only move forward would fail at 0.0.
        for (const double seconds : {2.5, 0.0, 1.234, 0.05, 2.99}) {
            ASSERT_TRUE((*reader)->seek(track, seconds)) << seconds;
            auto packet = (*reader)->next_packet();
            ASSERT_TRUE(packet) << packet.error().text;
            // Seconds become nanoseconds, the unit of the packet times: 1.234 s is about
            // 1,234,000,000.
            const auto target = static_cast<std::uint64_t>(seconds * 1e9);
            // The last packet that starts at or before the target.
            auto holding = all.begin();
            // Goes through the whole list without stopping, so among packets with equal times the
            // last one wins. The first packet is the fallback when none starts at or before the
            // target.
            for (auto it = all.begin(); it != all.end(); ++it) {
                if (it->ts <= target) {
                    holding = it;
                }
            }
            EXPECT_EQ(packet->ts, holding->ts) << seconds;
            EXPECT_EQ(packet->data, holding->data) << seconds;
            // Reading on must give the rest without gaps or repeats. The distance to the end
            // counts the packet already taken, hence the minus one: with 100 packets and the
            // target in number 80, counted from 0, 19 remain.
            EXPECT_EQ(read_all(**reader).size(), static_cast<std::size_t>(all.end() - holding) - 1);
        }
        ASSERT_TRUE((*reader)->seek(track, 0.0));
        EXPECT_EQ(read_all(**reader).size(), all.size());
        // No track has this id, so the seek must be refused with an error of kind Seek and not
        // fall back to the existing track.
        auto refused = (*reader)->seek(track + 7, 1.0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Seek);
    }
}

TEST_F(MatroskaFiles, TruncatedFilesEndCleanlyOrFailAsMalformed) {
    for (const std::string name : {"flac.mkv", "vorbis.webm", "live.mkv"}) {
        SCOPED_TRACE(name);
        // A seek in what is left must not fail in any worse way than refusing.
        auto seek = [](FormatReader& reader, const std::vector<Packet>& packets) {
            // Without packets there is no track id to seek with. The result is dropped on purpose,
            // as a cut file may well refuse; what counts is that the call returns.
            if (!packets.empty()) {
                (void)reader.seek(packets[0].track_id, 1.0);
            }
        };
        // A fatal failure inside a helper only returns from that helper. The wrapper makes it end
        // this test as well, instead of going on to the next file.
        ASSERT_NO_FATAL_FAILURE(check_truncated_prefixes(open_bytes, bytes(name), seek));
    }
}

// ---- hand-built files --------------------------------------------------------------------

Bytes id_bytes(std::uint32_t id) {
    // An EBML id carries its own length marker, so it is written as it stands without leading zero
    // bytes: 0x4286 gives 42 86, and 0xA3 gives the single byte A3.
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if ((id >> shift) != 0 || !out.empty()) {
            out.push_back(static_cast<std::uint8_t>(id >> shift));
        }
    }
    return out;
}

Bytes size_bytes(std::uint64_t size) {
    int length = 1;
    // Each byte of an EBML size adds seven value bits, and a value of all ones is reserved for
    // "unknown". So 126 fits in one byte, but 127 needs two, which is why one is subtracted from
    // the limit.
    while (length < 8 && size >= (std::uint64_t{1} << (7 * length)) - 1) {
        ++length;
    }
    Bytes out;
    for (int i = length - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    }
    // The position of the highest set bit in the first byte tells the length. For 300 the two
    // bytes 01 2C get 0x40 added and become 41 2C; a one-byte 5 becomes 85.
    out[0] |= static_cast<std::uint8_t>(0x80 >> (length - 1));
    return out;
}

Bytes el(std::uint32_t id, const Bytes& body) {
    // The size is taken from the finished body, so nested elements are built from the inside out.
    return cat({id_bytes(id), size_bytes(body.size()), body});
}

Bytes el_unknown(std::uint32_t id, const Bytes& body) {
    // The eight-byte size with all 56 value bits set means "unknown". A reader must then find the
    // end of the element from what follows it.
    return cat({id_bytes(id), Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, body});
}

// Writes all eight bytes, leading zeros included, so the element's length does not depend on the
// value. The SeekHead test relies on this when it measures with zeros and fills in the positions
// later.
Bytes uint_el(std::uint32_t id, std::uint64_t value) {
    Bytes body;
    for (int i = 7; i >= 0; --i) {
        body.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return el(id, body);
}

// Stores the bits of the double, highest byte first, as EBML wants. The copy through memcpy reads
// them without breaking the aliasing rules.
Bytes float_el(std::uint32_t id, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    Bytes body;
    for (int i = 7; i >= 0; --i) {
        body.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return el(id, body);
}

Bytes str_el(std::uint32_t id, const std::string& s) {
    return el(id, Bytes(s.begin(), s.end()));
}

// The document type decides whether the reader accepts the file: the tests open "matroska" and
// "webm" and expect "other" to be refused.
Bytes ebml_header(const std::string& doc_type = "matroska") {
    return el(0x1A45DFA3, cat({uint_el(0x4286, 1), str_el(0x4282, doc_type)}));
}

// A 16-bit mono PCM track at 8,000 Hz with a default duration of 10,000,000 ns, or 10 ms, per
// frame. The blocks in these tests hold far fewer bytes than 10 ms of sound, which is fine because
// only the splitting and timing are checked. `extra` adds further elements to the track entry.
Bytes pcm_track(std::uint64_t number, const Bytes& extra = {}) {
    return el(0xAE,
              cat({uint_el(0xD7, number), uint_el(0x83, 2), str_el(0x86, "A_PCM/INT/LIT"),
                   uint_el(0x23E383, 10000000),
                   el(0xE1, cat({float_el(0xB5, 8000.0), uint_el(0x9F, 1), uint_el(0x6264, 16)})),
                   extra}));
}

// The time is a signed 16-bit offset from the cluster's time, highest byte first: -20 is written
// as FF EC. In `flags`, 0x80 marks a keyframe and the bits 0x06 choose the lacing: 0x02 is Xiph,
// 0x04 fixed and 0x06 EBML, with neither bit set for a single frame.
Bytes simple_block(std::uint64_t track, std::int16_t ts, std::uint8_t flags, const Bytes& rest) {
    Bytes body = size_bytes(track);
    body.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(ts) >> 8));
    body.push_back(static_cast<std::uint8_t>(ts));
    body.push_back(flags);
    body.insert(body.end(), rest.begin(), rest.end());
    return el(0xA3, body);
}

// Filling each frame with its own value lets a test see from the bytes alone which frame it got
// and whether the cut was in the right place.
Bytes filled(std::size_t n, std::uint8_t value) {
    return Bytes(n, value);
}

// One tick is 1,000,000 ns, so the duration of 1,000 ticks is one second and cluster and block
// times read as milliseconds. The file info and tracks come before the clusters; the SeekHead test
// builds its own segment to change that order.
Bytes segment_body(const Bytes& tracks, const Bytes& clusters) {
    return cat({el(0x1549A966, cat({uint_el(0x2AD7B1, 1000000), float_el(0x4489, 1000.0)})),
                el(0x1654AE6B, tracks), clusters});
}

TEST(MatroskaBlocks, LacedBlocksSplitIntoFramesWithTheirTimes) {
    // Xiph lacing: 3 frames of 10, 300 and 7 bytes; EBML: 20, 18 and 25; fixed: 4 of 6.
    Bytes xiph = {2, 10, 255, 45};
    // The leading 2 is the frame count minus one. A Xiph size adds bytes up to the first one below
    // 255, so 255 and 45 make 300. The last size is not stored: 7 is what remains of the block.
    xiph = cat({xiph, filled(10, 1), filled(300, 2), filled(7, 3)});
    Bytes ebml_laced = {2, 0x80 | 20, 0xBF - 2};  // 20, then 20 - 2 as a signed difference
    // A one-byte signed difference is stored with 63 added, so -2 becomes 61, and with the length
    // marker 0x80 that is 0xBF - 2. The last frame again takes the remaining 25 bytes.
    ebml_laced = cat({ebml_laced, filled(20, 4), filled(18, 5), filled(25, 6)});
    Bytes fixed = {3};
    // Fixed lacing stores no sizes at all: the 24 bytes are shared equally by the four frames, 6
    // each.
    fixed = cat({fixed, filled(24, 7)});
    // The blocks start at 100 + 0, 100 + 40 and 100 - 20 ms, so the third goes back in time and
    // its packets are still expected in file order. The fourth names track 2, which the file does
    // not declare, and must be left out.
    const Bytes cluster = el(
        0x1F43B675, cat({uint_el(0xE7, 100), simple_block(1, 0, 0x82, xiph),
                         simple_block(1, 40, 0x86, ebml_laced), simple_block(1, -20, 0x84, fixed),
                         simple_block(2, 0, 0x80, filled(5, 9))}));
    const Bytes file = cat({ebml_header(), el(0x18538067, segment_body(pcm_track(1), cluster))});
    auto reader = open_bytes(file);
    ASSERT_TRUE(opened_with_one_track(reader));
    EXPECT_EQ((*reader)->tracks()[0].params.codec, CodecId::PcmS16);
    EXPECT_EQ((*reader)->tracks()[0].params.n_frames, 8000u);  // 1000 ms at 8 kHz
    Error end{};
    const auto packets = read_all(**reader, &end);
    EXPECT_EQ(end.kind, ErrorKind::EndOfFile);
    struct Expected {
        std::size_t size;
        std::uint8_t fill;
        std::uint64_t ts_ms;
    };
    // Frames after the first of a block are placed by the track's default duration (10 ms).
    const std::vector<Expected> expected = {{10, 1, 100}, {300, 2, 110}, {7, 3, 120}, {20, 4, 140},
                                            {18, 5, 150}, {25, 6, 160},  {6, 7, 80},  {6, 7, 90},
                                            {6, 7, 100},  {6, 7, 110}};
    ASSERT_EQ(packets.size(), expected.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].data, filled(expected[i].size, expected[i].fill)) << i;
        EXPECT_EQ(packets[i].ts, expected[i].ts_ms * 1000000) << i;
        // The default duration belongs to each frame of a laced block, not to the block as a
        // whole.
        EXPECT_EQ(packets[i].duration, 10000000u) << i;
    }
    // A seek into the laced block lands on the frame holding the target.
    ASSERT_TRUE((*reader)->seek(1, 0.155));
    // The target is 155 ms, and the frames of the second block start at 140, 150 and 160 ms. So
    // the middle one is due, and the reader must drop the 20-byte frame before it instead of
    // starting at the block.
    auto packet = (*reader)->next_packet();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->ts, 150000000u);
    EXPECT_EQ(packet->data, filled(18, 5));
}

TEST(MatroskaBlocks, HeaderStrippingUnknownSizesAndBlockGroups) {
    // Compression algorithm 3 is header stripping: the bytes AA BB were cut from the start of each
    // frame when the file was written, and the reader must put them back.
    const Bytes strip = el(
        0x6D80, el(0x6240, el(0x5034, cat({uint_el(0x4254, 3), el(0x4255, Bytes{0xAA, 0xBB})}))));
    // A Block inside a group has the same layout as a SimpleBlock: 81 is track 1, then two bytes
    // of time and the flags. The duration of 25 ticks is 25 ms, against the track's default of 10.
    const Bytes group =
        el(0xA0, cat({el(0xA1, cat({Bytes{0x81, 0, 0, 0}, filled(4, 2)})), uint_el(0x9B, 25)}));
    // A segment and clusters of unknown size, as live streams write them; a cluster ends where
    // the next top-level element begins.
    const Bytes clusters = cat(
        {el_unknown(0x1F43B675,
                    cat({uint_el(0xE7, 0), simple_block(1, 0, 0x80, filled(3, 1)), group})),
         el_unknown(0x1F43B675, cat({uint_el(0xE7, 500), simple_block(1, 0, 0x80, filled(2, 3))})),
         el(0x1254C367, Bytes{}),  // tags after the clusters
         el_unknown(0x1F43B675,
                    cat({uint_el(0xE7, 900), simple_block(1, 1, 0x80, filled(1, 4))}))});
    // The segment's size is unknown too, so nothing but the data itself tells the reader where the
    // file's content ends.
    const Bytes file = cat(
        {ebml_header("webm"), el_unknown(0x18538067, segment_body(pcm_track(1, strip), clusters))});
    auto reader = open_bytes(file);
    ASSERT_TRUE(reader) << reader.error().text;
    const auto packets = read_all(**reader);
    ASSERT_EQ(packets.size(), 4u);
    // Three stored bytes come out as five, with the stripped header in front. The block in the
    // group goes through the same step.
    EXPECT_EQ(packets[0].data, (Bytes{0xAA, 0xBB, 1, 1, 1}));
    EXPECT_EQ(packets[1].data, (Bytes{0xAA, 0xBB, 2, 2, 2, 2}));
    EXPECT_EQ(packets[1].duration, 25000000u);  // BlockDuration wins over the default
    EXPECT_EQ(packets[2].ts, 500000000u);
    // 900 + 1 ticks of 1 ms. Reaching this packet shows that the tags between the clusters closed
    // the one before and did not end the reading.
    EXPECT_EQ(packets[3].ts, 901000000u);
    EXPECT_EQ(packets[3].data, (Bytes{0xAA, 0xBB, 4}));
}

// One track entry to build and what the reader should make of it. A missing `bit_depth` leaves
// that element out of the file, a missing `rate` means that the container's 44,100 Hz is expected,
// and an empty `extra_data` means that the private data is not compared.
struct CodecCase {
    std::string codec_id;
    Bytes extra;  // more elements of the track entry
    std::optional<std::uint64_t> bit_depth;
    CodecId codec;
    bool big_endian = false;
    std::optional<std::uint32_t> rate;
    Bytes extra_data;
};

TEST(MatroskaBlocks, CodecIdsMapToCodecs) {
    const Bytes zlib = el(0x6D80, el(0x6240, el(0x5034, uint_el(0x4254, 0))));
    // The made config 12 10 is, in bits, 00010 (LC), 0100 (44,100 Hz), 0010 (two channels) and
    // three zeros. With SBR, 2A 10 88 starts with type 5, then the same rate and channels, 0001
    // for 88,200 Hz output and 00010 for the LC core. The plain A_AAC row has 11 90, whose rate
    // index 3 means 48,000 Hz; that wins over the container's 44,100. Eight-bit PCM has no byte
    // order, so the big-endian id still gives false there.
    const std::vector<CodecCase> cases = {
        {"A_PCM/INT/LIT", {}, 8, CodecId::PcmU8},
        {"A_PCM/INT/LIT", {}, 24, CodecId::PcmS24},
        {"A_PCM/INT/BIG", {}, 32, CodecId::PcmS32, true},
        {"A_PCM/INT/BIG", {}, 8, CodecId::PcmU8},
        {"A_PCM/FLOAT/IEEE", {}, 64, CodecId::PcmF64},
        {"A_PCM/FLOAT/IEEE", {}, 16, CodecId::Unknown},
        {"A_PCM/INT/LIT", {}, std::nullopt, CodecId::Unknown},
        {"A_MPEG/L1", {}, std::nullopt, CodecId::Mp1},
        {"A_MPEG/L2", {}, std::nullopt, CodecId::Mp2},
        {"A_MPEG/L3", {}, std::nullopt, CodecId::Mp3},
        {"A_OPUS", {}, std::nullopt, CodecId::Opus, false, 48000},
        {"A_WAVPACK4", {}, std::nullopt, CodecId::WavPack},
        {"A_AC3", {}, std::nullopt, CodecId::Unknown},
        // Old AAC ids carry no AudioSpecificConfig: one is made from the profile and rates.
        {"A_AAC/MPEG2/LC", {}, std::nullopt, CodecId::Aac, false, 44100, {0x12, 0x10}},
        {"A_AAC/MPEG4/LC/SBR",
         float_el(0x78B5, 88200.0),
         std::nullopt,
         CodecId::Aac,
         false,
         88200,
         {0x2A, 0x10, 0x88}},
        {"A_AAC",
         el(0x63A2, Bytes{0x11, 0x90}),
         std::nullopt,
         CodecId::Aac,
         false,
         48000,
         {0x11, 0x90}},
        // zlib-compressed frames cannot be read here.
        {"A_FLAC", zlib, std::nullopt, CodecId::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec_id);
        Bytes audio = cat({float_el(0xB5, 44100.0), uint_el(0x9F, 2)});
        if (c.bit_depth) {
            audio = cat({audio, uint_el(0x6264, *c.bit_depth)});
        }
        const Bytes track = el(0xAE, cat({uint_el(0xD7, 1), uint_el(0x83, 2),
                                          str_el(0x86, c.codec_id), el(0xE1, audio), c.extra}));
        // The segment has no clusters, because the codec must be known from the track entry alone.
        auto reader = open_bytes(cat({ebml_header(), el(0x18538067, segment_body(track, {}))}));
        // An unknown codec does not stop the file from opening: the track is still listed, with
        // CodecId::Unknown.
        ASSERT_TRUE(opened_with_one_track(reader));
        const CodecParams& params = (*reader)->tracks()[0].params;
        EXPECT_EQ(params.codec, c.codec);
        EXPECT_EQ(params.big_endian, c.big_endian);
        EXPECT_EQ(params.sample_rate, c.rate.value_or(44100));
        if (!c.extra_data.empty()) {
            EXPECT_EQ(params.extra_data, c.extra_data);
        }
    }
}

TEST(MatroskaBlocks, InfoAndTracksAfterTheClustersAreFoundThroughTheSeekHead) {
    // Here one tick is 1,000 ns, so the duration of 2,000,000 ticks is two seconds and the frame
    // count doubles to 16,000. A reader that assumed the usual 1 ms tick would be wrong by a
    // factor of 1,000.
    const Bytes info = el(0x1549A966, cat({uint_el(0x2AD7B1, 1000), float_el(0x4489, 2000000.0)}));
    const Bytes tracks = el(0x1654AE6B, pcm_track(1));
    const Bytes cluster =
        el(0x1F43B675, cat({uint_el(0xE7, 7000), simple_block(1, 0, 0x80, filled(4, 1))}));
    // One SeekHead entry: the id of the element to find, in its raw bytes, and where it starts.
    auto seek_entry = [](std::uint32_t id, std::uint64_t position) {
        return el(0x4DBB, cat({el(0x53AB, id_bytes(id)), uint_el(0x53AC, position)}));
    };
    // Positions are relative to the segment's data; the SeekHead's own size is fixed.
    const std::size_t seek_head_size =
        el(0x114D9B74, cat({seek_entry(0x1549A966, 0), seek_entry(0x1654AE6B, 0)})).size();
    // The SeekHead sits at position 0 and the cluster right after it, so the info starts at the
    // sum of their sizes. The tracks follow directly behind the info.
    const std::uint64_t info_at = seek_head_size + cluster.size();
    const Bytes seek_head =
        el(0x114D9B74,
           cat({seek_entry(0x1549A966, info_at), seek_entry(0x1654AE6B, info_at + info.size())}));
    const Bytes file =
        cat({ebml_header(), el(0x18538067, cat({seek_head, cluster, info, tracks}))});
    auto reader = open_bytes(file);
    ASSERT_TRUE(opened_with_one_track(reader));
    EXPECT_EQ((*reader)->tracks()[0].params.n_frames, 16000u);  // 2 s at 8 kHz, 1 µs units
    const auto packets = read_all(**reader);
    // The cluster lies before the tracks, so after following the SeekHead the reader must come
    // back to it, or this packet would be lost.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].ts, 7000000u);  // 7000 units of 1 µs
}

TEST(MatroskaBlocks, BrokenFilesGetClearErrors) {
    const Bytes header = ebml_header();
    const Bytes cluster =
        el(0x1F43B675, cat({uint_el(0xE7, 0), simple_block(1, 0, 0x80, filled(4, 1))}));
    // Wraps tracks and clusters in a good header and segment, so that each case is broken in just
    // the one place it names.
    auto file_with = [&](const Bytes& tracks, const Bytes& clusters) {
        return cat({header, el(0x18538067, segment_body(tracks, clusters))});
    };
    const Bytes video_track =
        el(0xAE, cat({uint_el(0xD7, 1), uint_el(0x83, 1), str_el(0x86, "V_VP9")}));
    // The block claims 0x1000000000 bytes, 64 GiB, while only four follow. The reader is expected
    // to report the end of the file, as for a recording that was cut off.
    Bytes huge_block = cat({header, el_unknown(0x18538067, segment_body(pcm_track(1), {}))});
    huge_block = cat({huge_block, id_bytes(0x1F43B675),
                      Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, id_bytes(0xA3),
                      Bytes{0x01, 0x00, 0x00, 0x10, 0, 0, 0, 0}, Bytes{0x81, 0, 0, 0x80}});
    // The tracks element claims 2^44 bytes, 16 TiB. Without tracks nothing can be read, so this is
    // Malformed and not just an early end; the size has to be checked before memory is set aside
    // for it.
    Bytes huge_tracks =
        cat({header, id_bytes(0x18538067), Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
             id_bytes(0x1654AE6B), Bytes{0x01, 0x00, 0x10, 0, 0, 0, 0, 0}});
    // The first byte of an element id must have a set bit that marks its length, and a zero byte
    // has none.
    const Bytes bad_vint =
        file_with(pcm_track(1), el(0x1F43B675, cat({uint_el(0xE7, 0), Bytes{0, 0, 0, 0}})));
    // Segments and clusters may have an unknown size, but the tracks element may not.
    const Bytes unknown_tracks =
        cat({header, el_unknown(0x18538067, el_unknown(0x1654AE6B, pcm_track(1)))});
    // The first frame's size is 255 + 255 + 255 + 1 = 766 and the second's is 2, yet no data is
    // left in the block.
    const Bytes bad_xiph = simple_block(1, 0, 0x82, Bytes{2, 255, 255, 255, 1, 2});
    // The leading 2 means three frames, and the four bytes that remain cannot be split into three
    // equal parts.
    const Bytes uneven = simple_block(1, 0, 0x84, Bytes{2, 1, 2, 3, 4});

    // The kinds draw a line: data that is not a Matroska or WebM document is Unsupported, while an
    // accepted header followed by a missing segment or unusable tracks is Malformed. A file that
    // merely has no audio track or no clusters is not broken and gives EndOfFile.
    const std::vector<BrokenFile> cases = {
        {"empty", {}, ErrorKind::Unsupported},
        {"text", Bytes(64, 'x'), ErrorKind::Unsupported},
        {"another EBML document", ebml_header("other"), ErrorKind::Unsupported},
        {"no segment", header, ErrorKind::Malformed},
        {"no tracks", cat({header, el(0x18538067, cluster)}), ErrorKind::Malformed},
        {"tracks of unknown size", unknown_tracks, ErrorKind::Malformed},
        {"tracks larger than the file", huge_tracks, ErrorKind::Malformed},
        {"no audio track", file_with(video_track, cluster), ErrorKind::EndOfFile, true},
        {"no clusters", file_with(pcm_track(1), {}), ErrorKind::EndOfFile, true},
        {"block larger than the file", huge_block, ErrorKind::EndOfFile, true},
        {"invalid element id", bad_vint, ErrorKind::Malformed, true},
        {"Xiph lace sizes beyond the block", file_with(pcm_track(1), el(0x1F43B675, bad_xiph)),
         ErrorKind::Malformed, true},
        {"uneven fixed lacing", file_with(pcm_track(1), el(0x1F43B675, uneven)),
         ErrorKind::Malformed, true},
    };
    check_broken_files(open_bytes, cases);
}

}  // namespace
}  // namespace kestu::decoder::native
