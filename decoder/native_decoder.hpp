#pragma once

// The built-in decoder: every format it knows is read and decoded by code linked into the
// executable (libsndfile, libFLAC, libmpg123, libvorbisfile, libfaad2 and our own MP4,
// Matroska and ALAC code), with nothing loaded at run time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/decoder.hpp"
#include "decoder/native/backend.hpp"

namespace kestu::decoder {

class NativeDecoder final : public core::AudioDecoder {
  public:
    // Opens the file, chooses its reader from the content (the extension only as a hint) and
    // the first track with a codec. FileOpen when the file cannot be opened, UnsupportedFormat
    // when no reader accepts it, Decode for a file without a usable audio track.
    static core::AudioResult<std::unique_ptr<NativeDecoder>> open(std::string_view path);

    // The steps of open() after the reader is chosen, over a reader of the caller's: for
    // readers that open() does not choose, and for tests.
    // `file_size`, when known, judges the frame count the container gives: a count the file
    // cannot hold at the codec's lowest bit rate leaves the duration unknown.
    static core::AudioResult<std::unique_ptr<NativeDecoder>> open_reader(
        std::string_view path, std::unique_ptr<native::FormatReader> reader,
        std::optional<std::uint64_t> file_size = std::nullopt);

    NativeDecoder(const NativeDecoder&) = delete;
    NativeDecoder& operator=(const NativeDecoder&) = delete;
    ~NativeDecoder() override;

    const core::TrackFormat& format() const override { return position_.format(); }
    // One buffer per decoded packet. Packets that fail to decode are skipped (logged, the
    // first of a run and every 100th); an end of file before any buffer is a Decode error.
    core::AudioResult<std::optional<core::AudioBuffer>> next_buffer() override;
    // Accurate: decoding continues at the target; position() becomes the target exactly.
    core::AudioResult<void> seek(core::Duration position) override;
    core::Duration position() const override { return position_.position(); }
    // Never true for a stream of unknown length.
    bool is_finished() const override;
    core::AudioResult<void> reset() override;
    void recycle(core::AudioBuffer&& spent) override { spare_ = std::move(spent).take_samples(); }

  private:
    NativeDecoder(core::TrackFormat format, std::unique_ptr<native::FormatReader> reader,
                  std::unique_ptr<native::CodecDecoder> codec, std::uint32_t track_id);

    // Reads the track's next packet and decodes it into block_: EndOfFile at the end, the
    // codec's Recoverable for a packet to skip, Fatal for a reader's failure.
    native::Result<void> decode_packet();

    core::DecoderPosition position_;
    // Declared before the codec so that it outlives it: a library reader's codec reads the
    // reader's decoded blocks.
    std::unique_ptr<native::FormatReader> reader_;
    std::unique_ptr<native::CodecDecoder> codec_;
    // The packet read and the interleaving buffer, reused from packet to packet.
    native::Packet packet_;
    native::Block block_;
    // The storage of the last buffer handed back, for the block after the next.
    std::vector<double> spare_;
    // The outcome of the packet decoded while the stream was described (its block in block_),
    // handed out before the next packet is read.
    std::optional<native::Result<void>> pending_;
    // The position is the last seek's target plus the frames handed out since, timed in one
    // step: summing each buffer's rounded length would drift, and a stream played to its end
    // could then stop a few nanoseconds short of its duration and never be finished.
    core::Duration seek_target_;
    std::uint64_t frames_since_seek_ = 0;
    std::uint64_t buffers_decoded_ = 0;
    std::uint32_t track_id_ = 0;
    std::uint32_t decode_errors_ = 0;
};

// The short codec name of the track format ("PCM16", "FLAC", ..., "PCM" for the rest).
std::string_view native_codec_name(native::CodecId codec);

}  // namespace kestu::decoder
