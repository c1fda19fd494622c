// The shared codec factory that decodes the compressed packets of the hand-written containers:
// each codec fed packets cut from a fixture gives the same samples as the library reader that
// decodes the whole file, and PCM of every layout converts as the sample formats say.

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/native/backend.hpp"
#include "decoder/native/probe.hpp"
#include "native_test_support.hpp"

namespace kestu::decoder::native {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<double> decode_packets(CodecDecoder& codec, const std::vector<Packet>& packets) {
    std::vector<double> out;
    Block block;
    for (const Packet& packet : packets) {
        auto decoded = codec.decode(packet, block);
        EXPECT_TRUE(decoded) << decoded.error().text;
        out.insert(out.end(), block.samples.begin(), block.samples.end());
    }
    return out;
}

// What the file's own reader gives, through NativeDecoder's seam.
std::vector<double> decode_with_reader(const std::string& path) {
    auto reader = open_reader(std::make_unique<MemorySource>(decoder::testing::read_file(path)),
                              std::nullopt);
    EXPECT_TRUE(reader);
    if (!reader) {
        return {};
    }
    auto codec = (*reader)->make_decoder((*reader)->tracks().at(0));
    EXPECT_TRUE(codec && *codec);
    std::vector<double> out;
    Block block;
    for (;;) {
        auto packet = (*reader)->next_packet();
        if (!packet) {
            EXPECT_EQ(packet.error().kind, ErrorKind::EndOfFile) << packet.error().text;
            return out;
        }
        EXPECT_TRUE((*codec)->decode(*packet, block));
        out.insert(out.end(), block.samples.begin(), block.samples.end());
    }
}

TEST(NativeCodecs, MpegFramesFedOneByOneDecodeLikeTheFileReader) {
    const std::string path = decoder::testing::fixture("formats/mp3-cbr.mp3");
    const Bytes file = decoder::testing::read_file(path);
    // Cut the stream into frames by their headers, after the ID3 tag if any.
    std::size_t at = id3v2_tag_size(file).value_or(0);
    std::vector<Packet> packets;
    while (at + 4 <= file.size()) {
        const auto header = parse_mpeg_header(std::span(file).subspan(at));
        ASSERT_TRUE(header) << "at " << at;
        const std::size_t end = std::min<std::size_t>(file.size(), at + header->frame_bytes);
        packets.push_back(Packet{0, 0, 1152, Bytes(file.begin() + at, file.begin() + end)});
        at = end;
    }
    CodecParams params;
    params.codec = CodecId::Mp3;
    auto codec = make_codec_decoder(params);
    ASSERT_TRUE(codec) << codec.error().text;
    const std::vector<double> fed = decode_packets(**codec, packets);
    // The reader's first frame (the LAME Info frame) is not audio in either.
    EXPECT_EQ(fed, decode_with_reader(path));

    // After a reset the decoder starts afresh from any frame.
    // (libmpg123 gives the first frame only with the second, once it has seen a next header).
    (*codec)->reset();
    Block block;
    std::size_t frames = 0;
    for (std::size_t i = 5; i < 9; ++i) {
        ASSERT_TRUE((*codec)->decode(packets.at(i), block));
        EXPECT_GE(block.frame_capacity, block.frames());
        frames += block.frames();
    }
    EXPECT_EQ(block.channels, 2U);
    EXPECT_EQ(frames, 4U * 1152);
}

// The Vorbis packets of an Ogg file, and its three headers laced as Matroska stores them.
struct OggVorbis {
    Bytes headers;
    std::vector<Packet> audio;
};

OggVorbis split_ogg(const Bytes& file) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(file.size()));
    std::memcpy(buffer, file.data(), file.size());
    ogg_sync_wrote(&sync, static_cast<long>(file.size()));
    ogg_stream_state stream;
    bool started = false;
    std::vector<Bytes> headers;
    OggVorbis out;
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        if (!started) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            started = true;
        }
        ogg_stream_pagein(&stream, &page);
        ogg_packet packet;
        while (ogg_stream_packetout(&stream, &packet) == 1) {
            Bytes bytes(packet.packet, packet.packet + packet.bytes);
            if (headers.size() < 3) {
                headers.push_back(std::move(bytes));
            } else {
                out.audio.push_back(Packet{0, 0, 0, std::move(bytes)});
            }
        }
    }
    if (started) {
        ogg_stream_clear(&stream);
    }
    ogg_sync_clear(&sync);
    EXPECT_EQ(headers.size(), 3U);
    if (headers.size() == 3) {
        out.headers.push_back(2);
        for (int i = 0; i < 2; ++i) {
            std::size_t size = headers[i].size();
            while (size >= 255) {
                out.headers.push_back(255);
                size -= 255;
            }
            out.headers.push_back(static_cast<std::uint8_t>(size));
        }
        for (const Bytes& header : headers) {
            out.headers.insert(out.headers.end(), header.begin(), header.end());
        }
    }
    return out;
}

TEST(NativeCodecs, VorbisPacketsDecodeLikeVorbisfile) {
    const std::string path = decoder::testing::fixture("formats/ogg-vorbis.ogg");
    const OggVorbis ogg = split_ogg(decoder::testing::read_file(path));
    CodecParams params;
    params.codec = CodecId::Vorbis;
    params.extra_data = ogg.headers;
    auto codec = make_codec_decoder(params);
    ASSERT_TRUE(codec) << codec.error().text;
    std::vector<double> fed = decode_packets(**codec, ogg.audio);
    const std::vector<double> whole = decode_with_reader(path);
    // vorbisfile trims the last packet to the stream's final granule position.
    ASSERT_GE(fed.size(), whole.size());
    fed.resize(whole.size());
    EXPECT_EQ(fed, whole);

    // Broken set-up data is refused; a broken packet is skipped as recoverable.
    for (const Bytes& bad :
         {Bytes{}, Bytes{2, 10}, Bytes{1, 0, 0}, Bytes{2, 1, 1, 'x', 'y', 'z'}}) {
        params.extra_data = bad;
        auto refused = make_codec_decoder(params);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Malformed);
    }
    Block block;
    auto broken = (*codec)->decode(Packet{0, 0, 0, Bytes{0x01, 0x02, 0x03}}, block);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::Recoverable);
}

// A low-rate mono AAC-LC stream (no SBR, no parametric stereo) plays as it is stored, as ffmpeg
// and the tag reader see it: faad2 on its own would double its rate and make it stereo.
TEST(NativeCodecs, AacKeepsTheRateAndChannelsOfTheStream) {
    decoder::testing::TempFolder dir;
    const std::string path = (dir.path() / "low.aac").string();
    if (!decoder::testing::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=24000:duration=0.5", "-c:a", "aac",
                                "-f", "adts", path})) {
        GTEST_SKIP() << "ffmpeg could not make the file";
    }
    auto reader = open_reader(std::make_unique<MemorySource>(decoder::testing::read_file(path)),
                              std::nullopt);
    ASSERT_TRUE(reader) << reader.error().text;
    CodecParams params = (*reader)->tracks().at(0).params;
    EXPECT_EQ(params.sample_rate, 24000U);
    EXPECT_EQ(params.channels, 1U);
    const auto frames_listed = params.n_frames;
    auto codec = make_codec_decoder(params);
    ASSERT_TRUE(codec) << codec.error().text;
    (*codec)->refine_params(params);
    EXPECT_EQ(params.sample_rate, 24000U);
    EXPECT_EQ(params.channels, 1U);
    EXPECT_EQ(params.n_frames, frames_listed);
    std::vector<double> samples;
    Block block;
    for (;;) {
        auto packet = (*reader)->next_packet();
        if (!packet) {
            break;
        }
        ASSERT_TRUE((*codec)->decode(*packet, block));
        EXPECT_TRUE(block.samples.empty() || block.channels == 1U);
        samples.insert(samples.end(), block.samples.begin(), block.samples.end());
    }
    // Every frame, the first included (ADTS has no edit list to skip it), as ffmpeg decodes it.
    const std::string raw = (dir.path() / "low.f32").string();
    ASSERT_TRUE(decoder::testing::run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f",
                                       "f32le", "-c:a", "pcm_f32le", raw}));
    const auto bytes = decoder::testing::read_file(raw);
    std::vector<float> expected(bytes.size() / 4);
    std::memcpy(expected.data(), bytes.data(), expected.size() * 4);
    ASSERT_EQ(samples.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        worst = std::max(worst, std::abs(samples[i] - expected[i]));
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(NativeCodecs, PcmLayouts) {
    struct Case {
        const char* name;
        CodecId codec;
        bool big_endian;
        Bytes bytes;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {"s16le", CodecId::PcmS16, false, {0x00, 0x40, 0x00, 0x80}, {0.5F, -1.0F}},
        {"s16be", CodecId::PcmS16, true, {0x40, 0x00, 0xFF, 0xFF}, {0.5F, -1.0F / 32768}},
        {"u8", CodecId::PcmU8, false, {0x80, 0x00, 0xFF, 0xC0}, {0.0F, -1.0F, 127.0F / 128, 0.5F}},
        {"s8", CodecId::PcmS8, false, {0x40, 0x80}, {0.5F, -1.0F}},
        {"s24le",
         CodecId::PcmS24,
         false,
         {0x00, 0x00, 0xC0, 0x01, 0x00, 0x00},
         {-0.5F, 1.0F / 8388608}},
        {"s24be", CodecId::PcmS24, true, {0xC0, 0x00, 0x00}, {-0.5F}},
        {"u16le", CodecId::PcmU16, false, {0x00, 0x80, 0x00, 0xC0}, {0.0F, 0.5F}},
        {"s32le", CodecId::PcmS32, false, {0x00, 0x00, 0x00, 0x40}, {0.5F}},
        {"u32be", CodecId::PcmU32, true, {0x00, 0x00, 0x00, 0x00}, {-1.0F}},
        {"f32le", CodecId::PcmF32, false, {0x00, 0x00, 0x00, 0x3F}, {0.5F}},
        {"f32be", CodecId::PcmF32, true, {0xBF, 0x40, 0x00, 0x00}, {-0.75F}},
        {"f64le", CodecId::PcmF64, false, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, {0.5F}},
        // G.711: 0xD5 and 0xFF are the codes nearest zero; 0x2A and 0x00 the most negative.
        {"alaw", CodecId::PcmAlaw, false, {0xD5, 0x2A}, {8.0F / 32768, -32256.0F / 32768}},
        {"mulaw", CodecId::PcmMulaw, false, {0xFF, 0x00}, {0.0F, -32124.0F / 32768}},
    };
    for (const Case& c : cases) {
        CodecParams params;
        params.codec = c.codec;
        params.channels = 1;
        params.big_endian = c.big_endian;
        auto codec = make_codec_decoder(params);
        ASSERT_TRUE(codec) << c.name;
        Block block;
        ASSERT_TRUE((*codec)->decode(Packet{0, 0, 0, c.bytes}, block)) << c.name;
        EXPECT_EQ(block.channels, 1U) << c.name;
        EXPECT_EQ(block.samples, c.want) << c.name;
    }

    // A trailing partial frame is dropped; a track without channels is refused.
    CodecParams stereo;
    stereo.codec = CodecId::PcmS16;
    stereo.channels = 2;
    auto codec = make_codec_decoder(stereo);
    ASSERT_TRUE(codec);
    Block block;
    ASSERT_TRUE((*codec)->decode(Packet{0, 0, 0, Bytes{0, 0x40, 0, 0x40, 0, 0x40}}, block));
    EXPECT_EQ(block.frames(), 1U);
    stereo.channels.reset();
    EXPECT_FALSE(make_codec_decoder(stereo));
}

TEST(NativeCodecs, CodecsWithoutABuiltInDecoderAreRefused) {
    for (const CodecId codec : {CodecId::Opus, CodecId::WavPack, CodecId::PcmPlanar,
                                CodecId::AdpcmOther, CodecId::Other, CodecId::Unknown}) {
        CodecParams params;
        params.codec = codec;
        params.channels = 2;
        auto refused = make_codec_decoder(params);
        ASSERT_FALSE(refused) << codec_id_name(codec);
        EXPECT_EQ(refused.error().kind, ErrorKind::Unsupported);
        EXPECT_EQ(refused.error().text,
                  std::string(codec == CodecId::Opus ? "Opus" : codec_id_name(codec)) +
                      " has no built-in decoder; FFmpeg plays it (Settings → FFmpeg)");
    }
    CodecParams aac;
    aac.codec = CodecId::Aac;
    EXPECT_FALSE(make_codec_decoder(aac));  // no AudioSpecificConfig
    CodecParams flac;
    flac.codec = CodecId::Flac;
    flac.extra_data = Bytes(10, 0);
    EXPECT_FALSE(make_codec_decoder(flac));  // no STREAMINFO
}

}  // namespace
}  // namespace kestu::decoder::native
