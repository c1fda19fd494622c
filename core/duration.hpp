#pragma once

#include <chrono>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace kestu::core {

// A span of time as whole seconds (u64) plus nanoseconds (u32, always below 1e9).
//
// Every operation that could leave the range saturates at zero or at max() instead of wrapping:
// positions and lengths are added and subtracted on the audio path, and a wrapped value would
// jump playback to a nonsense time.
class Duration {
  public:
    static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

    constexpr Duration() noexcept = default;

    // Nanoseconds of a second or more are carried into the seconds (saturating).
    constexpr Duration(std::uint64_t seconds, std::uint32_t nanos) noexcept
        : seconds_(seconds), nanos_(nanos) {
        if (nanos_ >= kNanosPerSecond) {
            const std::uint64_t carry = nanos_ / kNanosPerSecond;
            nanos_ %= kNanosPerSecond;
            if (seconds_ > std::numeric_limits<std::uint64_t>::max() - carry) {
                *this = max();
            } else {
                seconds_ += carry;
            }
        }
    }

    static constexpr Duration zero() noexcept { return {}; }
    static constexpr Duration max() noexcept {
        return Duration(std::numeric_limits<std::uint64_t>::max(), kNanosPerSecond - 1);
    }

    static constexpr Duration from_secs(std::uint64_t seconds) noexcept { return {seconds, 0}; }
    static constexpr Duration from_millis(std::uint64_t millis) noexcept {
        return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000};
    }

    // The length of `frames` frames at `sample_rate` Hz, rounded to the nearest nanosecond.
    // A rate of 0 measures no time and gives zero.
    static Duration from_frames(std::uint64_t frames, std::uint32_t sample_rate) noexcept;

    // Negative spans give zero, spans beyond max() give max(). Integer counts drop what lies
    // below a nanosecond; floating-point counts round to the nearest nanosecond, NaN gives zero.
    template <class Rep, class Period>
    static Duration from_chrono(std::chrono::duration<Rep, Period> d) noexcept;

    constexpr std::uint64_t seconds() const noexcept { return seconds_; }
    constexpr std::uint32_t nanos() const noexcept { return nanos_; }

    // Whole milliseconds, fractions dropped; saturates at the u64 maximum.
    constexpr std::uint64_t as_millis() const noexcept {
        constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
        if (seconds_ > kLimit / 1000) {
            return kLimit;
        }
        const std::uint64_t whole = seconds_ * 1000;
        const std::uint64_t part = nanos_ / 1'000'000;
        return whole > kLimit - part ? kLimit : whole + part;
    }

    // Saturates at the largest std::chrono::nanoseconds (about 292 years).
    constexpr std::chrono::nanoseconds to_chrono() const noexcept {
        using Rep = std::chrono::nanoseconds::rep;
        constexpr auto kMaxSeconds =
            static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / kNanosPerSecond);
        if (seconds_ > kMaxSeconds) {
            return std::chrono::nanoseconds::max();
        }
        const Rep whole = static_cast<Rep>(seconds_) * kNanosPerSecond;
        if (whole > std::numeric_limits<Rep>::max() - static_cast<Rep>(nanos_)) {
            return std::chrono::nanoseconds::max();
        }
        return std::chrono::nanoseconds(whole + static_cast<Rep>(nanos_));
    }

    friend constexpr bool operator==(Duration, Duration) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(Duration, Duration) noexcept = default;

    // Saturating at max().
    friend constexpr Duration operator+(Duration a, Duration b) noexcept {
        if (a.seconds_ > std::numeric_limits<std::uint64_t>::max() - b.seconds_) {
            return max();
        }
        // Both below 1e9, so the sum fits in u32 and the constructor carries it.
        return Duration(a.seconds_ + b.seconds_, a.nanos_ + b.nanos_);
    }
    // Saturating at zero.
    friend constexpr Duration operator-(Duration a, Duration b) noexcept {
        if (a <= b) {
            return zero();
        }
        if (a.nanos_ >= b.nanos_) {
            return Duration(a.seconds_ - b.seconds_, a.nanos_ - b.nanos_);
        }
        return Duration(a.seconds_ - b.seconds_ - 1, a.nanos_ + kNanosPerSecond - b.nanos_);
    }
    constexpr Duration& operator+=(Duration other) noexcept { return *this = *this + other; }
    constexpr Duration& operator-=(Duration other) noexcept { return *this = *this - other; }

  private:
    // Declared in this order so that the defaulted comparison is seconds first.
    std::uint64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

template <class Rep, class Period>
Duration Duration::from_chrono(std::chrono::duration<Rep, Period> d) noexcept {
    static_assert(Period::num > 0 && Period::den > 0);
    if constexpr (std::is_floating_point_v<Rep>) {
        const long double secs = static_cast<long double>(d.count()) * Period::num / Period::den;
        if (!(secs > 0)) {  // also NaN
            return zero();
        }
        // 2^64 exactly; anything at or above it cannot be held.
        constexpr long double kLimit = 18446744073709551616.0L;
        if (secs >= kLimit) {
            return max();
        }
        const long double whole = std::floor(secs);
        // A fraction that rounds up to a full second is carried by the constructor.
        const auto nanos =
            static_cast<std::uint32_t>(std::llround((secs - whole) * kNanosPerSecond));
        return Duration(static_cast<std::uint64_t>(whole), nanos);
    } else {
        static_assert(std::is_integral_v<Rep>);
        if (d.count() <= 0) {
            return zero();
        }
        // count * num fits in 128 bits for any 64-bit count and ratio.
        __extension__ typedef unsigned __int128 Wide;
        const Wide scaled = static_cast<Wide>(d.count()) * static_cast<Wide>(Period::num);
        const Wide whole = scaled / static_cast<Wide>(Period::den);
        if (whole > std::numeric_limits<std::uint64_t>::max()) {
            return max();
        }
        const Wide rest = scaled % static_cast<Wide>(Period::den);
        const auto nanos =
            static_cast<std::uint32_t>(rest * kNanosPerSecond / static_cast<Wide>(Period::den));
        return Duration(static_cast<std::uint64_t>(whole), nanos);
    }
}

}  // namespace kestu::core
