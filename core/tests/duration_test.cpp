/*
 * Checks Duration where its arithmetic can go wrong: carries and borrows between nanoseconds and
 * seconds, saturation at zero and at max(), and the rounding of each conversion. Expected values
 * are mostly built with the two-argument constructor, so the first test, which covers its carry,
 * underpins the rest. Conversions to and from milliseconds, frames and std::chrono are tried on
 * both sides of their limits.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace kestu::core {
namespace {

using namespace std::chrono_literals;

// The largest seconds value; one more second, added or carried, has to saturate.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

TEST(DurationTest, ConstructorCarriesWholeSecondsOutOfNanos) {
    // 2,500,000,000 ns hold two whole seconds, which join the 1 already there and leave
    // 500,000,000.
    EXPECT_EQ(Duration(1, 2'500'000'000u), Duration(3, 500'000'000));
    EXPECT_EQ(Duration(2, 999'999'999).nanos(), 999'999'999u);
    // The carried second does not fit, so the whole value becomes max(), nanoseconds included.
    EXPECT_EQ(Duration(kMaxU64, 1'000'000'000u), Duration::max());
    EXPECT_EQ(Duration::max().seconds(), kMaxU64);
    EXPECT_EQ(Duration::max().nanos(), 999'999'999u);
}

TEST(DurationTest, OrdersBySecondsThenNanos) {
    EXPECT_LT(Duration(1, 999'999'999), Duration(2, 0));
    EXPECT_LT(Duration(2, 0), Duration(2, 1));
    EXPECT_EQ(Duration::zero(), Duration());
}

TEST(DurationTest, AdditionCarriesAndSaturates) {
    // The nanoseconds add up to 1,300,000,000, so one second is carried: 1 + 2 + 1 = 4.
    EXPECT_EQ(Duration(1, 600'000'000) + Duration(2, 700'000'000), Duration(4, 300'000'000));
    EXPECT_EQ(Duration(kMaxU64, 0) + Duration(1, 0), Duration::max());
    // The seconds alone still fit here; only the carry out of 1,200,000,000 ns overflows, which
    // the constructor catches and not the check in operator+.
    EXPECT_EQ(Duration(kMaxU64, 600'000'000) + Duration(0, 600'000'000), Duration::max());
    EXPECT_EQ(Duration::max() + Duration::max(), Duration::max());
    Duration d = Duration::from_secs(1);
    d += Duration::from_millis(500);
    EXPECT_EQ(d, Duration(1, 500'000'000));
}

TEST(DurationTest, SubtractionBorrowsAndStopsAtZero) {
    // 100,000,000 is less than 300,000,000, so a second is borrowed: 1,100,000,000 - 300,000,000
    // leaves 800,000,000, and the seconds become 3 - 1 - 1 = 1.
    EXPECT_EQ(Duration(3, 100'000'000) - Duration(1, 300'000'000), Duration(1, 800'000'000));
    EXPECT_EQ(Duration(90, 0) - Duration(60, 0), Duration(30, 0));
    EXPECT_EQ(Duration(1, 0) - Duration(1, 1), Duration::zero());
    EXPECT_EQ(Duration(0, 5) - Duration(7, 0), Duration::zero());
    Duration d = Duration::from_secs(2);
    d -= Duration::from_secs(5);
    EXPECT_EQ(d, Duration::zero());
}

TEST(DurationTest, Milliseconds) {
    EXPECT_EQ(Duration::from_millis(0), Duration::zero());
    EXPECT_EQ(Duration::from_millis(1'234), Duration(1, 234'000'000));
    // Splitting the maximum into seconds and a rest of 615 ms loses nothing, so it comes back
    // exactly and not through saturation.
    EXPECT_EQ(Duration::from_millis(kMaxU64).as_millis(), kMaxU64);
    EXPECT_EQ(Duration(12, 345'999'999).as_millis(), 12'345u);  // fractions dropped
    EXPECT_EQ(Duration::max().as_millis(), kMaxU64);
    // The last whole seconds that fit: 18446744073709551000 ms; its 615th ms is the maximum.
    EXPECT_EQ(Duration(kMaxU64 / 1000, 0).as_millis(), kMaxU64 / 1000 * 1000);
    EXPECT_EQ(Duration(kMaxU64 / 1000, 615'000'000).as_millis(), kMaxU64);
    EXPECT_EQ(Duration(kMaxU64 / 1000, 616'000'000).as_millis(), kMaxU64);
    // 614,999,999 ns drop to 614 whole milliseconds, one short of the maximum.
    EXPECT_EQ(Duration(kMaxU64 / 1000, 614'999'999).as_millis(), kMaxU64 - 1);
}

TEST(DurationTest, FromFramesRoundsToTheNearestNanosecond) {
    struct Case {
        std::uint64_t frames;
        std::uint32_t rate;
        Duration expected;
    };
    const Case cases[] = {
        {0, 44'100, Duration::zero()},
        {44'100, 44'100, Duration(1, 0)},
        {441, 44'100, Duration(0, 10'000'000)},
        {1'024, 44'100, Duration(0, 23'219'955)},  // 23,219,954.6 ns
        {1, 3, Duration(0, 333'333'333)},
        {2, 3, Duration(0, 666'666'667)},
        {1, 2'000'000'000, Duration(0, 1)},  // exactly half a nanosecond rounds up
        {132'300'000, 44'100, Duration(3'000, 0)},
        // Rounding reaches a full second and is carried.
        {0xFFFF'FFFEull, 0xFFFF'FFFFu, Duration(1, 0)},
        {kMaxU64, 1, Duration(kMaxU64, 0)},
        // A rate of 0 measures no time.
        {1'000, 0, Duration::zero()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate);
        EXPECT_EQ(Duration::from_frames(c.frames, c.rate), c.expected);
    }
}

TEST(DurationTest, FromChrono) {
    EXPECT_EQ(Duration::from_chrono(1'500ms), Duration(1, 500'000'000));
    EXPECT_EQ(Duration::from_chrono(2h), Duration(7'200, 0));
    EXPECT_EQ(Duration::from_chrono(std::chrono::nanoseconds(1'000'000'001)), Duration(1, 1));
    // 1999 ps are 1.999 ns; an integer count is cut to 1 ns, not rounded to 2.
    EXPECT_EQ(Duration::from_chrono(std::chrono::duration<std::int64_t, std::pico>(1'999)),
              Duration(0, 1));  // below a nanosecond is dropped
    EXPECT_EQ(Duration::from_chrono(-5s), Duration::zero());
    // About 9.2e18 counts of a million seconds each lie far beyond 64 bits of seconds, so the
    // product needs the wider integer before it can be compared and saturated.
    EXPECT_EQ(Duration::from_chrono(std::chrono::duration<std::int64_t, std::ratio<1'000'000>>(
                  std::numeric_limits<std::int64_t>::max())),
              Duration::max());

    using Seconds = std::chrono::duration<double>;
    EXPECT_EQ(Duration::from_chrono(Seconds(2.25)), Duration(2, 250'000'000));
    // The double nearest to 0.3 lies slightly below it, so cutting instead of rounding would give
    // 299,999,999 ns.
    EXPECT_EQ(Duration::from_chrono(Seconds(0.3)), Duration(0, 300'000'000));
    EXPECT_EQ(Duration::from_chrono(Seconds(-1.0)), Duration::zero());
    EXPECT_EQ(Duration::from_chrono(Seconds(std::numeric_limits<double>::quiet_NaN())),
              Duration::zero());
    EXPECT_EQ(Duration::from_chrono(Seconds(std::numeric_limits<double>::infinity())),
              Duration::max());
    // Finite, but above 2^64 seconds (about 1.8e19), so it must be caught before the cast to an
    // integer.
    EXPECT_EQ(Duration::from_chrono(Seconds(1e30)), Duration::max());
    // This is 999,999,999.9 ns, which rounds to a full second and is carried by the constructor.
    EXPECT_EQ(Duration::from_chrono(Seconds(0.9999999999)), Duration(1, 0));
}

TEST(DurationTest, ToChronoSaturates) {
    EXPECT_EQ(Duration(1, 5).to_chrono(), 1'000'000'005ns);
    EXPECT_EQ(Duration::zero().to_chrono(), 0ns);
    EXPECT_EQ(Duration::max().to_chrono(), std::chrono::nanoseconds::max());
    // The last second that fits, with too many nanos to fit.
    constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
    // Splits the largest nanosecond count into 9,223,372,036 s and 854,775,807 ns, the last value
    // that converts exactly.
    const auto top = static_cast<std::uint64_t>(kMaxNs / 1'000'000'000);
    const auto top_nanos = static_cast<std::uint32_t>(kMaxNs % 1'000'000'000);
    EXPECT_EQ(Duration(top, top_nanos).to_chrono().count(), kMaxNs);
    // One nanosecond more still has the same seconds, so this reaches the second check in
    // to_chrono(), on the sum, and not the first, on the seconds.
    EXPECT_EQ(Duration(top, top_nanos + 1).to_chrono(), std::chrono::nanoseconds::max());

    const Duration round_trip(12'345, 678'901'234);
    // Within the range of std::chrono::nanoseconds both directions are exact, so nothing is lost
    // on the way back.
    EXPECT_EQ(Duration::from_chrono(round_trip.to_chrono()), round_trip);
}

}  // namespace
}  // namespace kestu::core
