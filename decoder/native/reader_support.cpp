/*
 * Passes blocks that a reader has already decoded on to the decoder that hands them out. Each
 * decode() takes the oldest item whatever packet it is given, so packets must be decoded in the
 * order they were read. Sample vectors circulate: the one swapped out of the caller's block
 * becomes a spare for a later one.
 */
#include "decoder/native/reader_support.hpp"

#include <cmath>

namespace kestu::decoder::native {

std::vector<double> DecodedQueue::take_spare() {
    if (spares_.empty()) {
        return {};
    }
    std::vector<double> spare = std::move(spares_.back());
    spares_.pop_back();
    spare.clear();
    return spare;
}

void DecodedQueue::push_block(std::uint32_t channels, std::vector<double> samples) {
    items_.push_back(DecodedItem{channels, std::move(samples), std::nullopt});
}

void DecodedQueue::push_error(Error error) {
    items_.push_back(DecodedItem{0, {}, std::move(error)});
}

// Goes through give_back() so that dropped blocks still leave their allocations as spares.
void DecodedQueue::clear() {
    while (!empty()) {
        give_back(pop().samples);
    }
}

DecodedItem DecodedQueue::pop() {
    DecodedItem item = std::move(items_[head_++]);
    if (head_ == items_.size()) {
        items_.clear();
        head_ = 0;
    }
    return item;
}

void DecodedQueue::give_back(std::vector<double> samples) {
    // A few are enough: blocks are taken and handed back one at a time.
    if (samples.capacity() != 0 && spares_.size() < 4) {
        spares_.push_back(std::move(samples));
    }
}

Result<void> queued_packet(Packet& packet, std::uint32_t track_id, std::uint64_t ts,
                           std::uint64_t duration) {
    packet.track_id = track_id;
    packet.ts = ts;
    packet.duration = duration;
    // The samples travel in the queue, so the packet carries only its track and timing.
    packet.data.clear();
    return {};
}

Result<void> QueueDecoder::decode(const Packet& packet, Block& out) {
    (void)packet;
    // Happens when decode() is called more often than items were queued.
    if (queue_->empty()) {
        return std::unexpected(Error{ErrorKind::Fatal, "no decoded block for the packet"});
    }
    DecodedItem item = queue_->pop();
    if (item.error) {
        return std::unexpected(std::move(*item.error));
    }
    // Swapping keeps both allocations alive: the caller's for the reader's next block.
    out.channels = item.channels;
    out.frame_capacity = queue_->frame_capacity();
    std::swap(out.samples, item.samples);
    queue_->give_back(std::move(item.samples));
    return {};
}

Result<std::unique_ptr<CodecDecoder>> QueueReader::make_decoder(const Track& track) {
    (void)track;
    return std::unique_ptr<CodecDecoder>(std::make_unique<QueueDecoder>(queue_));
}

double scale_for_bits(unsigned bits) {
    if (bits == 0 || bits > 32) {
        bits = 32;
    }
    return std::ldexp(1.0, -static_cast<int>(bits - 1));
}

}  // namespace kestu::decoder::native
