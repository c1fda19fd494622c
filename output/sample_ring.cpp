/*
 * Moves float samples between two threads without locks, each side advancing its own index and
 * loading the other's. A push copies into the slots first and publishes its write index last. A
 * producer's discard leaves the slots alone: it posts a request, which the consumer carries out by
 * moving its read index, and storing that index frees the slots.
 */
#include "output/sample_ring.hpp"

#include <algorithm>

namespace kestu::output {

SampleRing::SampleRing(std::size_t capacity) : capacity_(capacity), storage_(capacity) {}

std::pair<RingProducer, RingConsumer> SampleRing::create(std::size_t capacity) {
    auto ring = std::make_shared<SampleRing>(capacity);
    // Both halves share ownership, so the ring lives until the last one is gone.
    return {RingProducer(ring), RingConsumer(ring)};
}

std::size_t RingProducer::free_slots() {
    read_ = ring_->read_.load(std::memory_order_acquire);
    return ring_->free(read_, write_);
}

std::size_t RingProducer::push(std::span<const float> samples) {
    SampleRing& ring = *ring_;
    const std::size_t k = std::min(free_slots(), samples.size());
    if (k == 0) {
        return 0;
    }
    const std::size_t start = ring.slot(write_);
    // The copy splits at the end of storage: with C = 8, write_ = 14 and k = 5, two samples fill
    // slots 6 and 7, three start at slot 0, and write_ becomes 3.
    const std::size_t first_run = std::min(ring.capacity_ - start, k);
    float* storage = ring.storage_.data();
    std::copy_n(samples.begin(), first_run, storage + start);
    std::copy_n(samples.begin() + first_run, k - first_run, storage);
    write_ = ring.advance(write_, k);
    ring.write_.store(write_, std::memory_order_release);
    return k;
}

void RingProducer::discard() {
    ++discards_;
    // The index must fit in 32 bits, which limits the capacity to 2^31.
    ring_->discard_.store((std::uint64_t{discards_} << 32) | std::uint64_t(write_),
                          std::memory_order_release);
}

void RingConsumer::refresh() {
    // The write index first: a push it shows was made after any discard loaded below.
    write_ = ring_->write_.load(std::memory_order_acquire);
    const std::uint64_t discard = ring_->discard_.load(std::memory_order_acquire);
    if (const auto count = std::uint32_t(discard >> 32); count != discards_) {
        discards_ = count;
        // The index lies between read_ and write_: the consumer never read past what the
        // producer had pushed when it asked.
        read_ = std::size_t(discard & 0xFFFF'FFFFu);
        ring_->read_.store(read_, std::memory_order_release);
    }
}

std::size_t RingConsumer::available() {
    refresh();
    return ring_->held(read_, write_);
}

std::size_t RingConsumer::discard_all() {
    // Samples skipped by a producer's discard during this refresh are not in the count.
    const std::size_t held = available();
    if (held > 0) {
        read_ = ring_->advance(read_, held);
        ring_->read_.store(read_, std::memory_order_release);
    }
    return held;
}

}  // namespace kestu::output
