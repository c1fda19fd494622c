/*
 * Checks a float ring shared by one producer and one consumer, first its index arithmetic, then
 * pushes and pops on one thread, then both ends on two threads. The read and write indices run
 * modulo twice the capacity, so equal indices mean empty and indices one capacity apart mean full,
 * without giving up a slot. Push and pop move what fits or is there and return that count, so
 * callers have to handle a partial transfer.
 */
#include "output/sample_ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

namespace kestu::output {
namespace {

// The identity conversion, for pops that want the samples as they are.
float same(float s) {
    return s;
}

std::vector<float> counting(std::size_t n, float from = 0.0f) {
    std::vector<float> samples(n);
    std::iota(samples.begin(), samples.end(), from);
    return samples;
}

TEST(SampleRingTest, IndexArithmeticCountsModuloTwiceTheCapacity) {
    const SampleRing ring(10);
    struct Case {
        std::size_t read, write, held;
    };
    // Held is write minus read modulo 20: for 15 and 5 that is -10 + 20 = 10, a full ring. The
    // last case, 16, is pure arithmetic, beyond what a ring of 10 can hold.
    for (const auto& c : {Case{0, 0, 0}, Case{0, 10, 10}, Case{15, 5, 10}, Case{19, 0, 1},
                          Case{3, 7, 4}, Case{7, 3, 16}}) {
        EXPECT_EQ(ring.held(c.read, c.write), c.held) << c.read << "," << c.write;
    }
    EXPECT_EQ(ring.free(15, 5), 0u);
    EXPECT_EQ(ring.slot(9), 9u);
    // An index at or past the capacity maps to a slot by taking the capacity off, so 10 and 0
    // share a slot.
    EXPECT_EQ(ring.slot(10), 0u);
    EXPECT_EQ(ring.slot(19), 9u);
    EXPECT_EQ(ring.advance(19, 1), 0u);
    EXPECT_EQ(ring.advance(12, 10), 2u);
    // Stays 10 instead of wrapping to 0; that difference is what tells full from empty.
    EXPECT_EQ(ring.advance(0, 10), 10u);
}

TEST(SampleRingTest, FullAndEmptyDiffer) {
    auto [producer, consumer] = SampleRing::create(8);
    EXPECT_EQ(consumer.available(), 0u);
    EXPECT_EQ(producer.free_slots(), 8u);

    const auto samples = counting(12);
    EXPECT_EQ(producer.push(samples), 8u);  // only what fits
    EXPECT_EQ(producer.free_slots(), 0u);
    EXPECT_EQ(producer.push(samples), 0u);
    EXPECT_EQ(consumer.available(), 8u);

    // Asks for more than is held, so the pop has to stop at 8.
    std::vector<float> out(10, -1.0f);
    std::size_t held = 0;
    EXPECT_EQ(consumer.pop(std::span(out), same, held), 8u);
    EXPECT_EQ(held, 8u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), counting(8));
    EXPECT_EQ(out[8], -1.0f);  // beyond the count: untouched
    EXPECT_EQ(consumer.available(), 0u);
    EXPECT_EQ(producer.free_slots(), 8u);
}

TEST(SampleRingTest, RunsCrossingTheEndOfStorageKeepTheirOrder) {
    auto [producer, consumer] = SampleRing::create(5);
    std::vector<float> out(5);
    std::size_t held = 0;
    float next = 0.0f, expected = 0.0f;
    // Pushes and pops of 3 walk both indices through every slot and past 2C - 1 back to 0.
    for (int round = 0; round < 12; ++round) {
        // With capacity 5 the second run starts at slot 3 and fills slots 3, 4 and 0. As 3 and 10
        // share no factor, ten rounds start a run at every index from 0 to 9.
        ASSERT_EQ(producer.push(counting(3, next)), 3u);
        next += 3;
        ASSERT_EQ(consumer.pop(std::span(out).first(3), same, held), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(out[i], expected++) << "round " << round;
        }
    }
}

TEST(SampleRingTest, DiscardAllEmptiesTheRing) {
    auto [producer, consumer] = SampleRing::create(16);
    producer.push(counting(11));
    EXPECT_EQ(consumer.discard_all(), 11u);
    EXPECT_EQ(consumer.available(), 0u);
    EXPECT_EQ(producer.free_slots(), 16u);
    // Discarding from an empty ring is allowed and reports nothing dropped.
    EXPECT_EQ(consumer.discard_all(), 0u);
}

TEST(SampleRingTest, ConvertsWhileCopyingOut) {
    auto [producer, consumer] = SampleRing::create(4);
    producer.push(std::vector<float>{0.5f, -0.5f});
    std::vector<std::int32_t> out(4, 7);
    std::size_t held = 0;
    // The conversion runs per sample and the output type may differ from float. Two samples are
    // held, so the last two outputs keep their 7.
    EXPECT_EQ(consumer.pop(
                  std::span(out), [](float s) { return std::int32_t(s * 100.0f); }, held),
              2u);
    EXPECT_EQ(out, (std::vector<std::int32_t>{50, -50, 7, 7}));
}

// One producer and one consumer thread pass a counting sequence through a small ring in
// uneven chunks; every sample must arrive once and in order. Run under ThreadSanitizer too.
TEST(SampleRingTest, TwoThreadsPassEverySampleInOrder) {
    constexpr std::size_t kTotal = 2'000'000;
    // The odd capacity and the changing chunk sizes make the runs cross the end of storage at many
    // different places.
    auto [producer, consumer] = SampleRing::create(1001);

    std::thread writer([&producer] {
        std::vector<float> chunk;
        std::size_t sent = 0, size = 1;
        while (sent < kTotal) {
            // Sizes range from 37 to 736, below the capacity of 1001.
            size = size % 700 + 37;
            const std::size_t n = std::min(size, kTotal - sent);
            chunk.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                // The values stay below 2^24, where a float holds each integer exactly, so the
                // reader can compare with ==.
                chunk[i] = float((sent + i) % 1'000'000);
            }
            std::size_t done = 0;
            while (done < n) {
                // A push may take just part of the chunk; the next one resumes after the samples
                // already accepted.
                done += producer.push(std::span(chunk).subspan(done));
                if (done < n) {
                    std::this_thread::yield();
                }
            }
            sent += n;
        }
    });

    std::vector<float> out(512);
    std::size_t received = 0, size = 3, held = 0;
    // A flag instead of an assertion in the loop: an early return would destroy the writer while
    // still joinable, which ends the program.
    bool in_order = true;
    while (received < kTotal) {
        // Sizes range from 3 to 511, within the 512 samples of `out`.
        size = size % 509 + 3;
        const std::size_t got = consumer.pop(std::span(out).first(size), same, held);
        for (std::size_t i = 0; i < got; ++i) {
            in_order = in_order && out[i] == float((received + i) % 1'000'000);
        }
        received += got;
        if (got == 0) {
            std::this_thread::yield();
        }
    }
    // By now every sample has been taken, so the writer isn't waiting for room and the join
    // returns.
    writer.join();
    EXPECT_TRUE(in_order) << "at sample " << received;
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(consumer.available(), 0u);
}

}  // namespace
}  // namespace kestu::output
