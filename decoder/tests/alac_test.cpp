// The ALAC decoder against the samples it was made from: files encoded by ffmpeg at test time
// (compressed and verbatim frames, mono to 5.1, 16 and 24 bits), and hand-built verbatim frames
// for the widths ffmpeg does not write (20 and 32 bits).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "decoder/native/backend.hpp"
#include "media_testing.hpp"

namespace kestu::decoder::native {
namespace {

namespace fs = std::filesystem;
using namespace decoder::testing;

// Tests make_alac_decoder() in two ways. This fixture has ffmpeg write an ALAC file and its raw
// samples; the test after it reads the packets through open_mp4(), decodes them and compares
// sample by sample. The AlacDecoderTest cases build their input by hand: cookie() makes the codec
// parameters and verbatim_frame() packs samples into a packet with BitWriter, so that widths,
// cookie wrappers and damage can be chosen exactly. Either way the parameters make the decoder
// first, then a Packet goes in and interleaved samples come out in a Block.
class AlacFiles : public MediaTest<AlacFiles> {
  protected:
    static void SetUpTestSuite() { make_media("alac", "ALAC files"); }

    struct Made {
        fs::path m4a;
        fs::path raw;  // the same samples as 32-bit integers
    };
    // Makes an ALAC file and the raw samples it holds from a lavfi source.
    static Made make(const std::string& name, const std::string& source, const std::string& fmt) {
        // Both results are converted from one WAV and not from the source twice, so they hold the
        // same integers, already rounded to the depth of fmt, even when the source is noise.
        const std::string ffmpeg = "ffmpeg -v error -y ";
        const fs::path wav = media_->make(
            name + ".wav", ffmpeg + "-f lavfi -i \"" + source + "\" -c:a " + fmt + " {}");
        // An empty path means that ffmpeg failed. The two empty paths returned here stop the test
        // at its first assertion.
        if (wav.empty()) {
            return {};
        }
        return {media_->make(name + ".m4a", ffmpeg + "-i " + wav.string() + " -c:a alac {}"),
                media_->make(name + ".s32",
                             ffmpeg + "-i " + wav.string() + " -f s32le -c:a pcm_s32le {}")};
    }
};

struct EncodedCase {
    std::string name;
    std::string source;
    std::string fmt;
    std::uint32_t channels;
    // Has to agree with fmt, which sets the depth of the WAV and so of the ALAC file: 24 goes with
    // pcm_s24le.
    std::uint32_t bits;
};

TEST_F(AlacFiles, DecodesBitExactAgainstTheSource) {
    // Tones with a little noise compress; full-scale white noise makes the encoder fall back to
    // verbatim frames.
    const std::vector<EncodedCase> cases = {
        {"mono16", "aevalsrc=0.7*sin(2*PI*440*t)+0.05*(random(0)-0.5):s=44100:d=1.3", "pcm_s16le",
         1, 16},
        {"stereo16",
         "aevalsrc=0.6*sin(2*PI*440*t)|0.5*sin(2*PI*660*t)+0.1*(random(1)-0.5):s=44100:d=1.3",
         "pcm_s16le", 2, 16},
        {"stereo24", "aevalsrc=0.9*sin(2*PI*300*t)|0.9*sin(2*PI*300*t+0.3):s=96000:d=0.7",
         "pcm_s24le", 2, 24},
        {"noise24", "anoisesrc=color=white:amplitude=1:seed=7:r=48000:d=0.3", "pcm_s24le", 1, 24},
        {"surround24",
         "aevalsrc=0.5*sin(2*PI*220*t)|0.4*sin(2*PI*330*t)|0.3*sin(2*PI*440*t)|"
         "0.2*sin(2*PI*55*t)|0.3*(random(2)-0.5)|0.6*sin(2*PI*880*t):c=5.1:s=48000:d=0.5",
         "pcm_s24le", 6, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Made made = make(c.name, c.source, c.fmt);
        ASSERT_FALSE(made.m4a.empty() || made.raw.empty()) << "ffmpeg failed";
        auto reader = open_mp4(std::make_unique<MemorySource>(read_file(made.m4a)));
        ASSERT_TRUE(opened_with_one_track(reader));
        const Track& track = (*reader)->tracks()[0];
        EXPECT_EQ(track.params.codec, CodecId::Alac);
        EXPECT_EQ(track.params.channels, c.channels);
        EXPECT_EQ(track.params.bits_per_sample, c.bits);
        auto decoder = make_alac_decoder(track.params);
        ASSERT_TRUE(decoder) << decoder.error().text;

        const auto raw = read_file(made.raw);
        // Counts the samples of all channels, not frames: 1.3 s of stereo at 44100 Hz is 57330
        // frames and 114660 samples.
        const std::size_t expected_samples = raw.size() / 4;
        // Runs on from packet to packet, so a packet that yields too few samples puts the
        // comparisons after it out of step.
        std::size_t at = 0;
        // Counted here and judged once after the loop; an expectation for each sample could print
        // thousands of failures.
        std::size_t mismatches = 0;
        Block block;
        while (true) {
            auto packet = (*reader)->next_packet();
            if (!packet) {
                // The end of the file is the only error that may end the loop; a damaged packet
                // fails the test.
                ASSERT_EQ(packet.error().kind, ErrorKind::EndOfFile) << packet.error().text;
                break;
            }
            auto decoded = (*decoder)->decode(*packet, block);
            ASSERT_TRUE(decoded) << decoded.error().text;
            ASSERT_EQ(block.channels, c.channels);
            // The raw file keeps the channel order of the WAV, so the 5.1 case also requires the
            // decoder to put its channels into that order.
            for (const double value : block.samples) {
                // Has to come before the copy, which would otherwise read past the end of raw when
                // the decoder yields too much.
                ASSERT_LT(at, expected_samples);
                std::int32_t source;
                std::memcpy(&source, raw.data() + at * 4, 4);
                // Undoes the scaling to the range -1 to 1: at 16 bits, 0.5 times 32768 gives 16384
                // again.
                const auto decoded_int = static_cast<std::int64_t>(
                    std::llround(value * std::ldexp(1.0, int(c.bits) - 1)));
                // ffmpeg widens to 32 bits by filling from the top, so 16384 at 16 bits is stored
                // as 1073741824 and the shift by 16 restores it. The shift of a signed value keeps
                // the sign of negative samples.
                if (decoded_int != (source >> (32 - c.bits))) {
                    ++mismatches;
                }
                ++at;
            }
        }
        // The check inside the loop catches surplus samples; this one catches a stream that stops
        // short.
        EXPECT_EQ(at, expected_samples);
        EXPECT_EQ(mismatches, 0u);
    }
}

// Writes big-endian bit fields.
class BitWriter {
  public:
    // Takes the low `bits` bits of the value, highest first, and continues in the middle of a byte
    // where the last call stopped. put(1, 3), put(0, 4) and one more 0 bit make the byte 0x20.
    void put(std::uint64_t value, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            // A new byte starts as zero, so only 1 bits need to be set and the unused end of the
            // last byte stays zero.
            if (count_ % 8 == 0) {
                bytes_.push_back(0);
            }
            if ((value >> i) & 1) {
                bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
            }
            ++count_;
        }
    }
    std::vector<std::uint8_t> bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t count_ = 0;
};

// The frame length goes in big-endian, so 4096 becomes the bytes 0, 0, 16, 0. RefusesBadCookies
// overwrites single bytes by index, so their places must not move.
std::vector<std::uint8_t> cookie(std::uint32_t frame_length, std::uint8_t bits,
                                 std::uint8_t channels) {
    std::vector<std::uint8_t> c = {0, 0, 0, 0, 0, bits, 40, 10, 14, channels, 0,    255,
                                   0, 0, 0, 0, 0, 0,    0,  0,  0,  0,        0xAC, 0x44};
    c[0] = static_cast<std::uint8_t>(frame_length >> 24);
    c[1] = static_cast<std::uint8_t>(frame_length >> 16);
    c[2] = static_cast<std::uint8_t>(frame_length >> 8);
    c[3] = static_cast<std::uint8_t>(frame_length);
    return c;
}

// A verbatim (escape) frame: one element of `channels` (1 or 2) channels holding `samples`
// (interleaved), with the partial-frame length written out.
std::vector<std::uint8_t> verbatim_frame(unsigned bits, unsigned channels,
                                         const std::vector<std::int64_t>& samples) {
    BitWriter w;
    // The header up to the samples takes 3 + 4 + 12 + 4 + 32 = 55 bits, so the samples do not
    // start on a byte boundary.
    w.put(channels == 2 ? 1 : 0, 3);  // element tag
    w.put(0, 4);                      // instance
    w.put(0, 12);
    w.put(0b1001, 4);  // partial frame, no shift, escape
    // The length counts frames: 8 stereo samples are written as 4. The sample count should be a
    // multiple of the channels.
    w.put(samples.size() / channels, 32);
    for (const auto s : samples) {
        // Keeps the two's complement pattern at the sample's width: -100 at 16 bits becomes
        // 0xFF9C.
        w.put(static_cast<std::uint64_t>(s) & ((1ull << bits) - 1), bits);
    }
    w.put(7, 3);  // end
    return w.bytes();
}

TEST(AlacDecoderTest, VerbatimFramesOfEveryWidthScaleByTheirBitDepth) {
    struct Case {
        unsigned bits;
        unsigned channels;
    };
    for (const Case c : {Case{16, 1}, Case{16, 2}, Case{20, 2}, Case{24, 1}, Case{32, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.bits << " bits, " << c.channels << " channels");
        // Worked out in 64 bits, since at 32 bits the shifted value 2147483648 does not fit a
        // signed 32-bit integer.
        const std::int64_t max = (std::int64_t{1} << (c.bits - 1)) - 1;
        const std::int64_t min = -max - 1;
        // Eight values divide evenly for both layouts: 8 mono frames or 4 stereo frames.
        std::vector<std::int64_t> samples = {0, 1, -1, max, min, max / 3, min / 5, 12345 % max};
        CodecParams params;
        params.extra_data =
            cookie(4096, static_cast<std::uint8_t>(c.bits), static_cast<std::uint8_t>(c.channels));
        auto decoder = make_alac_decoder(params);
        ASSERT_TRUE(decoder) << decoder.error().text;
        Packet packet;
        packet.data = verbatim_frame(c.bits, c.channels, samples);
        Block block;
        ASSERT_TRUE((*decoder)->decode(packet, block));
        EXPECT_EQ(block.channels, c.channels);
        // The capacity is the cookie's frame length, not the few frames this packet holds.
        EXPECT_EQ(block.frame_capacity, 4096u);
        ASSERT_EQ(block.samples.size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Full scale is 2 to the power bits - 1, so at 16 bits -32768 becomes -1.0 and 32767
            // just under 1. A double holds 32-bit integers exactly, which is why no tolerance is
            // needed.
            const double expected = std::ldexp(static_cast<double>(samples[i]), 1 - int(c.bits));
            EXPECT_EQ(block.samples[i], expected) << i;  // exact at every depth
        }
    }
}

TEST(AlacDecoderTest, AcceptsTheCookieWithOrWithoutItsAtomHeaders) {
    const auto bare = cookie(4096, 16, 2);
    // The size 36 covers the 12 bytes written here and the 24 of the cookie appended next.
    std::vector<std::uint8_t> alac_atom = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
    alac_atom.insert(alac_atom.end(), bare.begin(), bare.end());
    // This atom of 12 bytes goes in front of the whole alac atom, so the longest form has 48 bytes
    // and the decoder must step over two headers.
    std::vector<std::uint8_t> frma = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
    frma.insert(frma.end(), alac_atom.begin(), alac_atom.end());
    for (const auto& extra : {bare, alac_atom, frma}) {
        CodecParams params;
        params.extra_data = extra;
        auto decoder = make_alac_decoder(params);
        ASSERT_TRUE(decoder) << decoder.error().text;
        Packet packet;
        packet.data = verbatim_frame(16, 2, {100, -100});
        Block block;
        ASSERT_TRUE((*decoder)->decode(packet, block));
        ASSERT_EQ(block.samples.size(), 2u);
        // 100 / 32768 has an exact float value, so the comparison can be exact.
        EXPECT_EQ(block.samples[0], 100.0f / 32768.0f);
    }
}

TEST(AlacDecoderTest, RefusesBadCookies) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> extra;
        ErrorKind kind;
    };
    // Changes one byte of a cookie that is otherwise accepted, so that each refusal has a single
    // cause.
    auto with = [](std::size_t index, std::uint8_t value) {
        auto c = cookie(4096, 16, 2);
        c[index] = value;
        return c;
    };
    const std::vector<Case> cases = {
        {"empty", {}, ErrorKind::Malformed},
        {"short", std::vector<std::uint8_t>(23, 0), ErrorKind::Malformed},
        {"bit depth 12", with(5, 12), ErrorKind::Unsupported},
        {"no channels", with(9, 0), ErrorKind::Unsupported},
        {"nine channels", with(9, 9), ErrorKind::Unsupported},
        {"frame length 0", cookie(0, 16, 2), ErrorKind::Malformed},
        {"huge frame length", cookie(0xFFFFFFFF, 16, 2), ErrorKind::Malformed},
        {"version 1", with(4, 1), ErrorKind::Unsupported},
        {"rice limit 0", with(8, 0), ErrorKind::Malformed},
    };
    for (const auto& c : cases) {
        CodecParams params;
        params.extra_data = c.extra;
        auto decoder = make_alac_decoder(params);
        // error() may be read only once it is certain that no decoder was made.
        ASSERT_FALSE(decoder) << c.what;
        EXPECT_EQ(decoder.error().kind, c.kind) << c.what;
    }
}

TEST(AlacDecoderTest, DamagedFramesAreRecoverableErrors) {
    CodecParams params;
    params.extra_data = cookie(16, 16, 2);
    auto decoder = make_alac_decoder(params);
    ASSERT_TRUE(decoder);
    const auto good = verbatim_frame(16, 2, {1, 2, 3, 4});
    auto too_long = verbatim_frame(16, 2, std::vector<std::int64_t>(34, 5));  // 17 > 16 frames
    auto truncated = good;
    // The good packet has 55 + 64 + 3 = 122 bits, so 16 bytes. The 13 left hold 104 bits, which
    // leaves 49 for samples that need 64.
    truncated.resize(good.size() - 3);
    auto bad_header = good;
    bad_header[1] |= 0x10;  // a bit of the reserved 12 set
    // The last two packets begin with the element tags 5 and 2, which verbatim_frame() does not
    // write.
    const std::vector<std::vector<std::uint8_t>> cases = {
        {}, truncated, too_long, bad_header, {0xA0, 0, 0, 0}, {0x40, 0, 0, 0}};
    Block block;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Packet packet;
        packet.data = cases[i];
        auto result = (*decoder)->decode(packet, block);
        ASSERT_FALSE(result) << i;
        // Recoverable marks a packet to skip, and NativeDecoder relies on it to play on past
        // damage.
        EXPECT_EQ(result.error().kind, ErrorKind::Recoverable) << i;
    }
    // The decoder goes on with the next good frame.
    Packet packet;
    // The same decoder and block are used after all the failures, so nothing left over from them
    // may affect this frame.
    packet.data = good;
    ASSERT_TRUE((*decoder)->decode(packet, block));
    EXPECT_EQ(block.frames(), 2u);
    // A partial frame of no samples is an empty block (found by the fuzzer).
    packet.data = verbatim_frame(16, 2, {});
    ASSERT_TRUE((*decoder)->decode(packet, block));
    // The block still held 2 frames from the packet before, so an empty frame has to clear it.
    EXPECT_EQ(block.frames(), 0u);
}

}  // namespace
}  // namespace kestu::decoder::native
