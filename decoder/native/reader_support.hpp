#pragma once

// Helpers shared by the format readers that sit on a library which decodes as it reads
// (libsndfile, libFLAC, libmpg123, libvorbisfile). Such a reader decodes in next_packet() into a
// DecodedQueue, and hands out a packet that only stands for the decoded block; the decoder that
// make_decoder() returns moves the block into the caller's Block. Decoding failures travel the
// same way, so NativeDecoder counts and skips them like any codec's.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

// One decoded block, or the failure that took its place.
struct DecodedItem {
    std::uint32_t channels = 0;
    std::vector<float> samples;  // interleaved
    std::optional<Error> error;  // set: the packet failed to decode
};

class DecodedQueue {
  public:
    explicit DecodedQueue(std::size_t frame_capacity) : frame_capacity_(frame_capacity) {}

    // The most frames one block holds.
    std::size_t frame_capacity() const { return frame_capacity_; }

    // A vector for the next block, with the capacity of one handed back before.
    std::vector<float> take_spare();
    void push_block(std::uint32_t channels, std::vector<float> samples);
    void push_error(Error error);

    bool empty() const { return items_.empty(); }
    void clear();
    // Moves the oldest item out; the queue must not be empty.
    DecodedItem pop();
    // Keeps a vector's allocation for a later block.
    void give_back(std::vector<float> samples);

  private:
    std::size_t frame_capacity_;
    std::deque<DecodedItem> items_;
    std::vector<std::vector<float>> spares_;
};

// The packet that stands for the oldest item of a reader's queue.
Packet queued_packet(std::uint32_t track_id, std::uint64_t ts, std::uint64_t duration);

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

// Converts signed integers held in the low `bits` bits of an int32 into [-1, 1) floats, exactly
// as the library conversion does: scaled by 2^-(bits-1).
float scale_for_bits(unsigned bits);

}  // namespace kestu::decoder::native
