// The choice of format reader from a file's first bytes, the frame-header parsers it uses, and
// the file name's extension as the tie-breaker between raw MPEG audio and raw ADTS.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decoder/native/backend.hpp"
#include "decoder/native/probe.hpp"
#include "decoder/native_decoder.hpp"
#include "native_test_support.hpp"

namespace kestu::decoder::native {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::cat;

// The length comes from the view, so a plain literal ends at its first NUL. Inputs that hold zero
// bytes are therefore wrapped in a string_view with an explicit count wherever the bytes after the
// zero matter.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A valid MPEG-1 layer III frame of 417 bytes (128 kbit/s, 44.1 kHz, no padding).
Bytes mpeg_frame() {
    // The length must agree with the header, because a run of frames is recognised by each header
    // sitting exactly one frame length after the last: 144 * 128000 / 44100 is 417.96, cut to 417.
    // In byte 2, 0x90 holds bitrate index 9 and sample rate index 0. The zero body is enough for
    // probing, which needs no decodable audio.
    Bytes frame(417, 0);
    frame[0] = 0xFF;
    frame[1] = 0xFB;
    frame[2] = 0x90;
    frame[3] = 0x64;
    return frame;
}

// A valid ADTS frame (AAC LC, 44.1 kHz, stereo, no CRC) of `size` bytes.
Bytes adts_frame(std::uint32_t size = 200) {
    // The size must be at least 7, since the writes below reach index 6, and at most 8191, the
    // largest value the 13-bit length field can hold.
    Bytes frame(size, 0);
    frame[0] = 0xFF;
    frame[1] = 0xF1;
    frame[2] = 0x50;
    // The length is split over three bytes: the top two bits here, the middle eight in byte 4 and
    // the low three at the top of byte 5. The 0x80 is the low part of the channel configuration,
    // giving 2.
    frame[3] = static_cast<std::uint8_t>(0x80 | ((size >> 11) & 0x03));
    frame[4] = static_cast<std::uint8_t>(size >> 3);
    frame[5] = static_cast<std::uint8_t>(((size & 0x07) << 5) | 0x1F);
    frame[6] = 0xFC;
    return frame;
}

// Copies are laid end to end with no gap, so each header starts where the previous frame ends.
// Zero times gives an empty result.
Bytes repeat(const Bytes& part, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Builds a page with a 27-byte fixed header and a one-entry segment table, so the packet starts at
// offset 28. The packet must be shorter than 255 bytes: a single table entry of 255 would mean
// that it continues in another segment. The serial number and checksum stay zero.
Bytes ogg_page(std::string_view first_packet) {
    Bytes page = bytes_of(std::string_view("OggS\0\2", 6));
    page.resize(26, 0);
    page.push_back(1);  // one segment
    page.push_back(static_cast<std::uint8_t>(first_packet.size()));
    page.insert(page.end(), first_packet.begin(), first_packet.end());
    return page;
}

Result<DetectedFormat> detect(const Bytes& bytes, std::optional<std::string_view> hint = {}) {
    MemorySource source(bytes);
    return detect_reader(source, hint);
}

TEST(NativeProbe, MagicBytesChooseTheReader) {
    // The last four bytes are the tag size, which leaves out the 10-byte header. A size of 20
    // matches tag_body, so the content after the tag begins at offset 30.
    const Bytes id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
    const Bytes tag_body(20, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        ReaderKind want;
    };
    // Some literals are split in two because a hex escape takes in every hex digit after it: the F
    // of FLAC or the f of ftyp would otherwise become part of the number. The two CAF rows differ
    // only in their last four bytes, the format ID inside the desc chunk.
    const std::vector<Case> cases = {
        {"RIFF WAVE", bytes_of(std::string_view("RIFF\0\0\0\0WAVEfmt ", 16)), ReaderKind::Sndfile},
        {"RIFX WAVE", bytes_of(std::string_view("RIFX\0\0\0\0WAVE", 12)), ReaderKind::Sndfile},
        {"RF64 WAVE", bytes_of(std::string_view("RF64\xFF\xFF\xFF\xFFWAVE", 12)),
         ReaderKind::Sndfile},
        {"Wave64",
         cat({bytes_of("riff"),
              {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0, 0}}),
         ReaderKind::Sndfile},
        {"AIFF", bytes_of(std::string_view("FORM\0\0\0\0AIFF", 12)), ReaderKind::Sndfile},
        {"AIFC", bytes_of(std::string_view("FORM\0\0\0\0AIFC", 12)), ReaderKind::Sndfile},
        {"CAF PCM",
         bytes_of(std::string_view("caff\0\1\0\0desc\0\0\0\0\0\0\0\x20\0\0\0\0\0\0\0\0lpcm", 32)),
         ReaderKind::Sndfile},
        {"CAF ALAC",
         bytes_of(std::string_view("caff\0\1\0\0desc\0\0\0\0\0\0\0\x20\0\0\0\0\0\0\0\0alac", 32)),
         ReaderKind::CafAlac},
        {"FLAC", bytes_of("fLaC\0\0\0\x22"), ReaderKind::Flac},
        {"ID3 then FLAC", cat({id3, tag_body, bytes_of("fLaC")}), ReaderKind::Flac},
        {"Ogg Vorbis", ogg_page("\x01vorbis"), ReaderKind::OggVorbis},
        {"Ogg FLAC",
         ogg_page("\x7F"
                  "FLAC"),
         ReaderKind::OggFlac},
        // A multiplexed file: the audio stream's first page follows the video's.
        {"Ogg Theora and Vorbis", cat({ogg_page("\x80theora"), ogg_page("\x01vorbis")}),
         ReaderKind::OggVorbis},
        {"Matroska", Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x9F}, ReaderKind::Matroska},
        {"MP4 ftyp",
         bytes_of(std::string_view("\0\0\0\x18"
                                   "ftypM4A ",
                                   12)),
         ReaderKind::Mp4},
        {"QuickTime moov first", bytes_of(std::string_view("\0\0\0\x08moov", 8)), ReaderKind::Mp4},
        {"MPEG at the start", repeat(mpeg_frame(), 2), ReaderKind::Mpeg},
        {"ID3 then MPEG", cat({id3, tag_body, repeat(mpeg_frame(), 2)}), ReaderKind::Mpeg},
        {"ADTS at the start", repeat(adts_frame(), 2), ReaderKind::Adts},
        {"ID3 then ADTS", cat({id3, tag_body, repeat(adts_frame(), 2)}), ReaderKind::Adts},
        {"junk then MPEG", cat({Bytes(3000, 0x11), repeat(mpeg_frame(), 3)}), ReaderKind::Mpeg},
        {"one frame that ends the file", mpeg_frame(), ReaderKind::Mpeg},
    };
    for (const Case& c : cases) {
        auto kind = detect(c.bytes);
        // The assertion ends the whole test on an error, so the value is not read from a failed
        // result on the next line.
        ASSERT_TRUE(kind) << c.name << ": " << kind.error().text;
        EXPECT_EQ(kind->kind, c.want) << c.name;
    }
}

TEST(NativeProbe, ContentWithoutABuiltInReaderIsRefusedWithAReason) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string want;
    };
    const std::string unknown =
        "no reader accepts the file (its content is not a known audio format)";
    const Bytes frame = mpeg_frame();
    // The four header bytes survive and still announce 417 bytes, so the refusal has to come from
    // comparing that length with the 100 bytes present.
    const Bytes cut_short(frame.begin(), frame.begin() + 100);
    // In the stray sync words row the first frame ends at 417 but the next header is at 467, and
    // the second frame ends at 884 in a file of 934 bytes. Neither frame is followed by another or
    // ends the file.
    const std::vector<Case> cases = {
        {"empty", {}, "no reader accepts the file (the file is empty)"},
        {"text", bytes_of("hello world\nsecond line\n"), unknown},
        {"Ogg Opus", ogg_page("OpusHead"),
         "Opus has no built-in decoder; FFmpeg plays it (Settings → FFmpeg)"},
        {"Ogg Speex", ogg_page("Speex   "),
         "no reader accepts the file (an Ogg stream without Vorbis or FLAC audio)"},
        {"WavPack", bytes_of("wvpk\0\0\0\0"),
         "WavPack has no built-in decoder; FFmpeg plays it (Settings → FFmpeg)"},
        {"RIFF AVI", bytes_of(std::string_view("RIFF\0\0\0\0AVI LIST", 16)), unknown},
        {"ID3 alone", Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0},
         "no reader accepts the file (an ID3 tag with no audio after it)"},
        // A single frame header whose frame runs past the end is not a stream.
        {"a frame cut short", cut_short, unknown},
        // Headers that do not follow one another at the frame length.
        {"stray sync words", cat({mpeg_frame(), Bytes(50, 0), mpeg_frame(), Bytes(50, 0)}),
         unknown},
    };
    for (const Case& c : cases) {
        auto kind = detect(c.bytes);
        ASSERT_FALSE(kind) << c.name;
        EXPECT_EQ(kind.error().kind, ErrorKind::Unsupported) << c.name;
        // The text is compared whole, so rewording a message in the probe means changing it here
        // too.
        EXPECT_EQ(kind.error().text, c.want) << c.name;
    }
}

TEST(NativeProbe, TheExtensionBreaksATieBetweenMpegAndAdtsAfterJunk) {
    // Junk, then a run of ADTS frames, then a run of MPEG frames: both are found.
    const Bytes both = cat({Bytes(500, 0x11), repeat(adts_frame(), 3), repeat(mpeg_frame(), 3)});
    struct Case {
        std::optional<std::string_view> hint;
        ReaderKind want;
    };
    // ADTS comes first in the data, so the mp3 and mp2 rows are the ones that prove the hint can
    // override position. An extension that names neither format, such as wav, leaves the earlier
    // run as the winner.
    const std::vector<Case> cases = {
        {std::nullopt, ReaderKind::Adts},  // the earlier one
        {"mp3", ReaderKind::Mpeg},        {"MP3", ReaderKind::Mpeg}, {"mp2", ReaderKind::Mpeg},
        {"aac", ReaderKind::Adts},        {"wav", ReaderKind::Adts},
    };
    for (const Case& c : cases) {
        auto kind = detect(both, c.hint);
        ASSERT_TRUE(kind);
        EXPECT_EQ(kind->kind, c.want) << c.hint.value_or("(none)");
        // The start must belong to the chosen run: 500 bytes of junk for ADTS, and 500 + 600 =
        // 1100 for MPEG, past the three 200-byte ADTS frames.
        EXPECT_EQ(kind->start, c.want == ReaderKind::Adts ? 500U : 500U + 3 * 200);
    }
    // Content with a clear magic is never overruled by the name.
    auto flac = detect(bytes_of("fLaC"), "mp3");
    ASSERT_TRUE(flac);
    EXPECT_EQ(flac->kind, ReaderKind::Flac);
}

TEST(NativeProbe, FileNamesWithoutAnExtensionAreProbedWithoutAHint) {
    // Junk, ADTS frames from the fixture, then MPEG frames from the fixture: the hint decides.
    const Bytes adts =
        decoder::testing::read_file(decoder::testing::fixture("formats/aac-adts.aac"));
    const Bytes mp3 = decoder::testing::read_file(decoder::testing::fixture("formats/mp3-cbr.mp3"));
    // An empty fixture would leave only one kind of frame in the mixture, and the rows below would
    // no longer test a tie.
    ASSERT_FALSE(adts.empty());
    ASSERT_FALSE(mp3.empty());
    const Bytes both = cat({Bytes(700, 0x11), adts, mp3});
    decoder::testing::TempFolder dir;
    struct Case {
        const char* name;
        const char* codec;
    };
    // Only the last extension of the final path component counts. A leading dot alone makes no
    // extension, and a dot in a folder name is ignored; those names fall back to the earlier run,
    // which is AAC.
    const std::vector<Case> cases = {
        {"mixed.mp3", "MP3"}, {"mixed.MP3", "MP3"},    {"mixed.aac", "AAC"}, {"mixed", "AAC"},
        {".mp3", "AAC"},      {"mixed.d/file", "AAC"}, {"x.mp3.aac", "AAC"}, {"x.aac.mp3", "MP3"},
    };
    for (const Case& c : cases) {
        const std::string path = (dir.path() / c.name).string();
        // Needed for mixed.d/file, whose folder does not exist yet.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        decoder::testing::write_file(path, both);
        auto opened = NativeDecoder::open(path);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
        // open receives nothing but the path, so the codec shows which hint was drawn from the
        // name.
        EXPECT_EQ((*opened)->format().codec, c.codec) << c.name;
    }
}

TEST(NativeProbe, FrameHeaders) {
    const auto mpeg = parse_mpeg_header(mpeg_frame());
    ASSERT_TRUE(mpeg);
    EXPECT_EQ(mpeg->layer, 3);
    EXPECT_EQ(mpeg->sample_rate, 44100U);
    EXPECT_EQ(mpeg->channels, 2U);
    EXPECT_EQ(mpeg->frame_bytes, 417U);
    // MPEG-2 layer III, 24 kHz, 64 kbit/s, mono, padded: 72 * 64000 / 24000 + 1.
    const auto mpeg2 = parse_mpeg_header(Bytes{0xFF, 0xF3, 0x86, 0xC0});
    // Four bytes are enough input, as the frame length is computed from the header and not checked
    // against the data given. Here it is 192 plus one padding byte.
    ASSERT_TRUE(mpeg2);
    EXPECT_EQ(mpeg2->sample_rate, 24000U);
    EXPECT_EQ(mpeg2->channels, 1U);
    EXPECT_EQ(mpeg2->frame_bytes, 193U);
    // Each four-byte header changes one field of the valid one, so a rejection points to that
    // field. The last entry is too short to hold a header.
    for (const Bytes& bad : {Bytes{0xFF, 0xFB, 0xF0, 0x64} /* bitrate 15 */,
                             Bytes{0xFF, 0xFB, 0x00, 0x64} /* free format */,
                             Bytes{0xFF, 0xFB, 0x9C, 0x64} /* rate index 3 */,
                             Bytes{0xFF, 0xF9, 0x90, 0x64} /* layer 0 */,
                             Bytes{0xFF, 0xEB, 0x90, 0x64} /* version 1 */, Bytes{0xFF, 0xFB}}) {
        EXPECT_FALSE(parse_mpeg_header(bad));
    }

    // 371 is 46 * 8 + 3, so both byte 4 and the low three bits in byte 5 are in use. The default
    // of 200 divides by 8 and would not reveal lost low bits.
    const auto adts = parse_adts_header(adts_frame(371));
    ASSERT_TRUE(adts);
    // The header stores the object type less one, so the stored 1 reads back as 2.
    EXPECT_EQ(adts->object_type, 2);
    EXPECT_EQ(adts->sample_rate, 44100U);
    EXPECT_EQ(adts->channel_config, 2);
    EXPECT_EQ(adts->frame_bytes, 371U);
    // Seven bytes hold when there is no CRC; a CRC would add two.
    EXPECT_EQ(adts->header_bytes, 7U);
    Bytes short_frame = adts_frame(7);  // no room for any data
    EXPECT_FALSE(parse_adts_header(short_frame));
    Bytes bad_rate = adts_frame();
    bad_rate[2] = 0x7C;  // rate index 15
    EXPECT_FALSE(parse_adts_header(bad_rate));

    // Each size byte carries seven bits, so 1 and 0x7F give 128 + 127 = 255, and the 10-byte
    // header is added to that.
    EXPECT_EQ(id3v2_tag_size(Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 1, 0x7F}), 10U + 255U);
    // The footer flag adds another 10 bytes: 10 + 5 + 10.
    EXPECT_EQ(id3v2_tag_size(Bytes{'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 5}), 25U);  // footer
    EXPECT_FALSE(id3v2_tag_size(Bytes{'I', 'D', '3', 4, 0, 0, 0x80, 0, 0, 0}));    // not sync-safe
    EXPECT_FALSE(id3v2_tag_size(Bytes{'I', 'D', '3'}));
}

}  // namespace
}  // namespace kestu::decoder::native
