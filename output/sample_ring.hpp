#pragma once

// The single-producer single-consumer ring of 32-bit float samples between the audio thread
// (producer) and the device's callback thread (consumer).
//
// Both indices count modulo 2C, so that a full ring (C samples held) and an empty one differ.
// Each sits alone in its own 128-byte block so the two threads' stores never share a cache
// line. The consumer loads the write index with acquire ordering before it reads slots and
// publishes its read index with a release store after copying them out; the producer does the
// mirror image. Nothing here locks, allocates or logs after creation.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kestu::output {

class RingProducer;
class RingConsumer;

class SampleRing {
  public:
    // A ring of `capacity` slots and its two halves, both positions at 0.
    static std::pair<RingProducer, RingConsumer> create(std::size_t capacity);

    explicit SampleRing(std::size_t capacity);
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    std::size_t capacity() const { return capacity_; }

    // The index arithmetic, on indices in 0 to 2C - 1.
    std::size_t held(std::size_t read, std::size_t write) const {
        return write >= read ? write - read : write + 2 * capacity_ - read;
    }
    std::size_t free(std::size_t read, std::size_t write) const {
        return capacity_ - held(read, write);
    }
    std::size_t slot(std::size_t index) const {
        return index < capacity_ ? index : index - capacity_;
    }
    // k at most C.
    std::size_t advance(std::size_t index, std::size_t k) const {
        return index < 2 * capacity_ - k ? index + k : index + k - 2 * capacity_;
    }

  private:
    friend class RingProducer;
    friend class RingConsumer;

    alignas(128) std::atomic<std::size_t> read_{0};
    alignas(128) std::atomic<std::size_t> write_{0};
    // The producer's last discard: its count in the high half, the write index it discards up
    // to in the low half, so that the consumer can tell a new discard from one it carried out.
    alignas(128) std::atomic<std::uint64_t> discard_{0};
    alignas(128) std::size_t capacity_;
    std::vector<float> storage_;
};

// The audio thread's half.
class RingProducer {
  public:
    RingProducer() = default;

    // Refreshes the read index (acquire) and answers the free slots.
    std::size_t free_slots();

    // Copies as many leading samples as there are free slots (after one refresh of the read
    // index), publishes them (release) and answers how many were taken.
    std::size_t push(std::span<const float> samples);

    // Drops everything pushed so far without waiting for the consumer: its next look at the
    // ring skips it (samples pushed after this call are kept). Until then free_slots() still
    // counts the dropped samples as held.
    void discard();

    std::size_t capacity() const { return ring_ ? ring_->capacity() : 0; }

  private:
    friend class SampleRing;
    explicit RingProducer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}

    std::shared_ptr<SampleRing> ring_;
    std::size_t read_ = 0;   // cached
    std::size_t write_ = 0;  // authoritative
    std::uint32_t discards_ = 0;
};

// The callback thread's half.
class RingConsumer {
  public:
    RingConsumer() = default;

    // Refreshes the write index (acquire) and answers the samples held.
    std::size_t available();

    // Copies min(held after one refresh, out.size()) samples into the front of `out`, each
    // through `convert(float)`, publishes the new read index (release) and answers the count.
    // Samples beyond the count are not touched. `held` receives the samples held before the
    // copy (for the periodic report).
    template <class T, class Convert>
    std::size_t pop(std::span<T> out, Convert convert, std::size_t& held);

    // Drops everything held after one refresh of the write index; answers the count dropped.
    std::size_t discard_all();

    // The producer's discards carried out so far.
    std::uint32_t discards() const { return discards_; }

  private:
    friend class SampleRing;
    explicit RingConsumer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}

    // Refreshes the write index (acquire), then carries out a discard the producer asked for
    // before it pushed what that index covers.
    void refresh();

    std::shared_ptr<SampleRing> ring_;
    std::size_t read_ = 0;   // authoritative
    std::size_t write_ = 0;  // cached
    std::uint32_t discards_ = 0;  // the producer's discards carried out
};

template <class T, class Convert>
std::size_t RingConsumer::pop(std::span<T> out, Convert convert, std::size_t& held) {
    SampleRing& ring = *ring_;
    refresh();
    held = ring.held(read_, write_);
    const std::size_t k = held < out.size() ? held : out.size();
    if (k == 0) {
        return 0;
    }
    const std::size_t start = ring.slot(read_);
    const std::size_t first_run = std::min(ring.capacity_ - start, k);
    const float* storage = ring.storage_.data();
    for (std::size_t i = 0; i < first_run; ++i) {
        out[i] = convert(storage[start + i]);
    }
    for (std::size_t i = first_run; i < k; ++i) {
        out[i] = convert(storage[i - first_run]);
    }
    read_ = ring.advance(read_, k);
    ring.read_.store(read_, std::memory_order_release);
    return k;
}

}  // namespace kestu::output
