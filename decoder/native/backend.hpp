#pragma once

// The seam between NativeDecoder and the container readers and codec decoders under it. A
// format reader splits a file into packets of one or more tracks; a codec decoder turns a
// packet of one track into a block of interleaved 64-bit float samples. Readers built on a
// library that decodes as it reads (libsndfile, libmpg123, libvorbisfile, libFLAC) hand out
// packets that their own codec decoder understands; the hand-written demuxers (MP4, Matroska)
// hand out compressed packets for the shared codec factory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::decoder::native {

enum class CodecId : std::uint8_t {
    Unknown,
    // PCM, interleaved. Byte order lives in CodecParams::big_endian.
    PcmS8,
    PcmU8,
    PcmS16,
    PcmU16,
    PcmS24,
    PcmU24,
    PcmS32,
    PcmU32,
    PcmF32,
    PcmF64,
    PcmPlanar,
    PcmAlaw,
    PcmMulaw,
    AdpcmMs,
    AdpcmIma,
    AdpcmOther,
    Alac,
    Aac,
    Vorbis,
    Mp1,
    Mp2,
    Mp3,
    Flac,
    Opus,
    WavPack,
    Other,
};

// A debug rendering of a codec id, for the codec-parameters log line.
std::string_view codec_id_name(CodecId codec);

struct CodecParams {
    CodecId codec = CodecId::Unknown;
    std::optional<std::uint32_t> sample_rate;
    // The number of speaker positions of the channel set; absent when the container says none.
    std::optional<std::uint32_t> channels;
    // Total frames of the track, when the container knows them.
    std::optional<std::uint64_t> n_frames;
    std::optional<std::uint32_t> bits_per_sample;
    bool big_endian = false;
    // Codec set-up bytes: the ALAC magic cookie, the AAC AudioSpecificConfig, the FLAC
    // STREAMINFO block (without its metadata header), the Vorbis header packets (Xiph-laced as
    // Matroska stores them).
    std::vector<std::uint8_t> extra_data;
    // Bytes per packet for fixed-size PCM-like codecs (block align), 0 when not known.
    std::uint32_t block_align = 0;
    // Frames per ADPCM block, 0 when not applicable.
    std::uint32_t frames_per_block = 0;
    // The container starts the track after the codec's priming (an MP4 edit list that skips
    // the first samples), so a decoder that drops its first frame matches it.
    bool container_skips_priming = false;
    // For a codec without a built-in decoder (codec Unknown): its name as the container tells
    // it ("AC-3"), so that the failure can say which codec it is. Empty when not known.
    std::string missing_codec;
};

struct Track {
    std::uint32_t id = 0;
    CodecParams params;
    // Time base of the packet timestamps: ts / time_base seconds (the sample rate for most
    // audio tracks, the MP4 media time scale, 1,000,000,000 for Matroska).
    std::uint64_t time_base = 0;
};

// What a reused packet's data reserves at first: more than the packets of most streams, so that
// packets growing while a stream plays (variable bit rates) seldom make the storage grow.
inline constexpr std::size_t kPacketReserve = 64 * 1024;

struct Packet {
    std::uint32_t track_id = 0;
    // Presentation time in the track's time base, and duration in the same units (0 unknown).
    std::uint64_t ts = 0;
    std::uint64_t duration = 0;
    std::vector<std::uint8_t> data;
};

enum class ErrorKind : std::uint8_t {
    EndOfFile,     // the reader reached the end of the file: the clean end of the stream
    Io,            // reading failed for another reason
    Unsupported,   // no reader accepts the file, or no decoder exists for the codec
    Malformed,     // the container or set-up data is invalid
    Recoverable,   // one packet failed to decode; the next may succeed
    Fatal,         // the decoder cannot go on
    Seek,          // a seek could not be carried out
};

struct Error {
    ErrorKind kind;
    std::string text;
};

// The failure for a codec that only FFmpeg decodes: "{codec} has no built-in decoder; FFmpeg plays
// it (Settings → FFmpeg)". The decoder choice shows FFmpeg's own error in its place when FFmpeg
// was tried too, since that says more about the file.
inline constexpr std::string_view kNoBuiltInDecoder = " has no built-in decoder; FFmpeg plays it";
Error no_built_in_decoder(std::string_view codec);

template <class T>
using Result = std::expected<T, Error>;

// A decoded block: `samples` holds frames() * channels interleaved values in [-1, 1], scaled
// as the library conversion does (signed integers by 2^-(bits-1), unsigned integers first
// shifted down by half their range), in the playing buffers' own type, so that the block's
// storage becomes the buffer without a copy. `frame_capacity` is the most frames a block of
// this decoder can hold; the vector is reused from packet to packet.
struct Block {
    std::uint32_t channels = 0;
    std::size_t frame_capacity = 0;
    std::vector<double> samples;

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

class CodecDecoder {
  public:
    virtual ~CodecDecoder() = default;
    // Decode one packet into `out` (replacing its samples). Recoverable for a bad packet that
    // can be skipped; Fatal when decoding cannot continue.
    virtual Result<void> decode(const Packet& packet, Block& out) = 0;
    // Forget all state carried between packets (after a seek).
    virtual void reset() = 0;
    // Corrects the track's parameters with what the decoder learnt from its set-up data, where
    // its output differs from the container's description (AAC: implicit SBR doubles the rate,
    // a mono stream comes out as stereo). The default keeps them.
    virtual void refine_params(CodecParams& params) const { (void)params; }
    // Whether only the first packet shows the stream's real rate and channels (AAC: an SBR
    // layer the set-up data does not announce doubles the rate). That packet is then decoded
    // before the stream is described, refine_params sees what it showed, and its block is the
    // first one played.
    virtual bool learns_from_first_packet() const { return false; }
};

// A seekable byte source with read-ahead buffering, over a file or over memory.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads up to out.size() bytes; fewer only at the end of the source. Io on failure.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
    virtual Result<void> seek(std::uint64_t offset) = 0;
    virtual std::uint64_t tell() const = 0;
    // The total length, when known.
    virtual std::optional<std::uint64_t> size() const = 0;

    // Reads exactly out.size() bytes, or EndOfFile when the source ends first.
    Result<void> read_exact(std::span<std::uint8_t> out);
    // Skips forward by `count` bytes (a seek; EndOfFile past a known end).
    Result<void> skip(std::uint64_t count);
};

// Owns the FILE* and closes it.
class FileSource final : public ByteSource {
  public:
    // Takes ownership of an open file.
    explicit FileSource(std::FILE* file);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Result<void> seek(std::uint64_t offset) override;
    std::uint64_t tell() const override;
    std::optional<std::uint64_t> size() const override;

    // The underlying file, for libraries that read files themselves (positioned at tell()).
    std::FILE* file() const { return file_; }

  private:
    std::FILE* file_;
    std::uint64_t position_ = 0;
    std::optional<std::uint64_t> size_;
    // The stdio buffer: larger than the default, so small header reads rarely reach the kernel.
    std::unique_ptr<char[]> buffer_;
};

// A source over bytes held in memory (tests and fuzzers).
class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(std::vector<std::uint8_t> bytes);
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Result<void> seek(std::uint64_t offset) override;
    std::uint64_t tell() const override { return position_; }
    std::optional<std::uint64_t> size() const override { return bytes_.size(); }

  private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

class FormatReader {
  public:
    virtual ~FormatReader() = default;
    // In the container's order.
    virtual const std::vector<Track>& tracks() const = 0;
    // The next packet of any track, into `packet`, whose data storage is reused (the decode
    // thread allocates nothing per packet); EndOfFile at the end of the file.
    virtual Result<void> next_packet(Packet& packet) = 0;
    // The same into a packet of its own (tests and tools).
    Result<Packet> next_packet() {
        Packet packet;
        if (auto read = next_packet(packet); !read) {
            return std::unexpected(std::move(read.error()));
        }
        return packet;
    }
    // Position the reader so that the next packet of `track_id` is the one holding
    // `seconds` (accurate mode). Seek on failure; the reader is then unchanged.
    virtual Result<void> seek(std::uint32_t track_id, double seconds) = 0;
    // A codec decoder of the reader's own for a track whose packets only it understands;
    // nullptr means the shared codec factory decodes the track.
    virtual Result<std::unique_ptr<CodecDecoder>> make_decoder(const Track& track) {
        (void)track;
        return std::unique_ptr<CodecDecoder>{};
    }
};

// The hand-written containers. Each takes the source positioned at 0 and answers Unsupported
// when the bytes are not its format, Malformed when they are but cannot be read.
Result<std::unique_ptr<FormatReader>> open_mp4(std::unique_ptr<ByteSource> source);
Result<std::unique_ptr<FormatReader>> open_matroska(std::unique_ptr<ByteSource> source);

// The hand-written ALAC decoder, from the magic cookie (ALACSpecificConfig, with or without
// the 'frma'/'alac' atom headers before it).
Result<std::unique_ptr<CodecDecoder>> make_alac_decoder(const CodecParams& params);

// The shared codec factory for compressed packets of the hand-written containers: AAC
// (libfaad2), ALAC, FLAC (libFLAC), Vorbis (libvorbis), MP1/2/3 (libmpg123) and PCM.
// Unsupported for codecs without a built-in decoder (Opus, WavPack, ...).
Result<std::unique_ptr<CodecDecoder>> make_codec_decoder(const CodecParams& params);

}  // namespace kestu::decoder::native
