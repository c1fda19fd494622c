#pragma once

// Helpers shared by the format readers.
//
// The PCM codec ids of the hand-written containers (inline: the fuzz build compiles only the
// containers' sources).
//
// The readers that sit on a library which decodes as it reads (libsndfile, libFLAC, libmpg123,
// libvorbisfile): such a reader decodes in next_packet() into a DecodedQueue, and hands out a
// packet that only stands for the decoded block; the decoder that make_decoder() returns moves
// the block into the caller's Block. Decoding failures travel the same way, so NativeDecoder
// counts and skips them like any codec's.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

// The integer and floating-point PCM codecs, whose packets a container may regroup freely
// (A-law and mu-law are not among them).
inline bool is_linear_pcm(CodecId codec) {
    switch (codec) {
        case CodecId::PcmS8:
        case CodecId::PcmU8:
        case CodecId::PcmS16:
        case CodecId::PcmU16:
        case CodecId::PcmS24:
        case CodecId::PcmU24:
        case CodecId::PcmS32:
        case CodecId::PcmU32:
        case CodecId::PcmF32:
        case CodecId::PcmF64:
            return true;
        default:
            return false;
    }
}

// The linear PCM codec of a sample width; Unknown for a width it has none of.
inline CodecId linear_pcm_codec(std::uint32_t bits, bool is_float, bool is_signed) {
    if (is_float) {
        if (bits == 32) {
            return CodecId::PcmF32;
        }
        if (bits == 64) {
            return CodecId::PcmF64;
        }
        return CodecId::Unknown;
    }
    switch (bits) {
        case 8:
            return is_signed ? CodecId::PcmS8 : CodecId::PcmU8;
        case 16:
            return is_signed ? CodecId::PcmS16 : CodecId::PcmU16;
        case 24:
            return is_signed ? CodecId::PcmS24 : CodecId::PcmU24;
        case 32:
            return is_signed ? CodecId::PcmS32 : CodecId::PcmU32;
        default:
            return CodecId::Unknown;
    }
}

// One decoded block, or the failure that took its place.
struct DecodedItem {
    std::uint32_t channels = 0;
    std::vector<double> samples;  // interleaved
    std::optional<Error> error;  // set: the packet failed to decode
};

class DecodedQueue {
  public:
    explicit DecodedQueue(std::size_t frame_capacity) : frame_capacity_(frame_capacity) {}

    // The most frames one block holds.
    std::size_t frame_capacity() const { return frame_capacity_; }

    // A vector for the next block, with the capacity of one handed back before.
    std::vector<double> take_spare();
    void push_block(std::uint32_t channels, std::vector<double> samples);
    void push_error(Error error);

    bool empty() const { return head_ == items_.size(); }
    void clear();
    // Moves the oldest item out; the queue must not be empty.
    DecodedItem pop();
    // Keeps a vector's allocation for a later block.
    void give_back(std::vector<double> samples);

  private:
    std::size_t frame_capacity_;
    // Items from head_ on are queued; the list is emptied once all are taken, keeping its
    // storage (a deque allocates a node now and then while a block at a time goes through).
    std::vector<DecodedItem> items_;
    std::size_t head_ = 0;
    std::vector<std::vector<double>> spares_;
};

// Makes `packet` the one that stands for the oldest item of a reader's queue.
Result<void> queued_packet(Packet& packet, std::uint32_t track_id, std::uint64_t ts,
                           std::uint64_t duration);

// The decoder of a library reader: each decode() hands out the oldest queued item.
class QueueDecoder final : public CodecDecoder {
  public:
    explicit QueueDecoder(std::shared_ptr<DecodedQueue> queue) : queue_(std::move(queue)) {}

    Result<void> decode(const Packet& packet, Block& out) override;
    // The reader's own seek already reset the library.
    void reset() override {}

  private:
    std::shared_ptr<DecodedQueue> queue_;
};

// Takes a FLAC STREAMINFO block body (34 bytes) as the codec's extra data, with the rate,
// channels and sample width it gives; a shorter one is ignored.
inline void apply_streaminfo(std::span<const std::uint8_t> info, CodecParams& params) {
    if (info.size() < 34) {
        return;
    }
    params.extra_data.assign(info.begin(), info.begin() + 34);
    std::uint64_t packed = 0;
    for (std::size_t i = 10; i < 18; ++i) {
        packed = (packed << 8) | info[i];
    }
    const auto rate = static_cast<std::uint32_t>(packed >> 44);
    if (rate != 0) {
        params.sample_rate = rate;
    }
    params.channels = static_cast<std::uint32_t>((packed >> 41) & 7) + 1;
    params.bits_per_sample = static_cast<std::uint32_t>((packed >> 36) & 31) + 1;
}

// `reader` as a FormatReader once its set-up step (the member that reads its header or opens
// its library's stream) has succeeded with `args`.
template <class Reader, class... Params, class... Args>
Result<std::unique_ptr<FormatReader>> set_up_reader(std::unique_ptr<Reader> reader,
                                                    Result<void> (Reader::*set_up)(Params...),
                                                    Args&&... args) {
    KESTU_TRY(((*reader).*set_up)(std::forward<Args>(args)...));
    return std::unique_ptr<FormatReader>(std::move(reader));
}

// What a library reader has besides the library: its one track and the queue that its decoder
// hands out.
class QueueReader : public FormatReader {
  public:
    const std::vector<Track>& tracks() const override { return tracks_; }
    Result<std::unique_ptr<CodecDecoder>> make_decoder(const Track& track) override;

  protected:
    explicit QueueReader(std::size_t frame_capacity)
        : queue_(std::make_shared<DecodedQueue>(frame_capacity)) {}

    std::shared_ptr<DecodedQueue> queue_;
    std::vector<Track> tracks_;
};

// The frame nearest `seconds` at `rate`, as the library's frame count type `Count`; Seek when
// it is before the start or beyond what `Count` holds.
template <class Count>
Result<Count> seek_frame(double seconds, std::uint32_t rate) {
    const double frame = std::floor(seconds * static_cast<double>(rate) + 0.5);
    if (!(frame >= 0) || frame > static_cast<double>(std::numeric_limits<Count>::max())) {
        return std::unexpected(Error{ErrorKind::Seek, "seek target out of range"});
    }
    return static_cast<Count>(frame);
}

// The absolute offset that a library's seek callback asks for: `offset` from `whence` (SEEK_SET
// counts from `start`, SEEK_CUR from the source's position, SEEK_END from its size), in the
// library's offset type. Nothing when the size is unknown or the sum leaves the type's range.
template <class Offset>
std::optional<Offset> seek_target(const ByteSource& source, Offset offset, int whence,
                                  Offset start = 0) {
    Offset base = start;
    if (whence == SEEK_CUR) {
        base = static_cast<Offset>(source.tell());
    } else if (whence == SEEK_END) {
        const auto size = source.size();
        if (!size) {
            return std::nullopt;
        }
        base = static_cast<Offset>(*size);
    }
    if ((offset < 0 && base < -offset) ||
        (offset > 0 && base > std::numeric_limits<Offset>::max() - offset)) {
        return std::nullopt;
    }
    return base + offset;
}

// Converts signed integers held in the low `bits` bits of an int32 into [-1, 1), exactly as
// the library conversion does: scaled by 2^-(bits-1).
double scale_for_bits(unsigned bits);

}  // namespace kestu::decoder::native
