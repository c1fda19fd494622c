#include "core/duration.hpp"

namespace kestu::core {

Duration Duration::from_frames(std::uint64_t frames, std::uint32_t sample_rate) noexcept {
    if (sample_rate == 0) {
        return zero();
    }
    // Exact integer arithmetic: the remainder is below the rate (< 2^32), so remainder * 1e9 fits
    // in 64 bits. Halves round up.
    const std::uint64_t whole = frames / sample_rate;
    const std::uint64_t rest = frames % sample_rate;
    const std::uint64_t nanos = (rest * kNanosPerSecond + sample_rate / 2) / sample_rate;
    // Rounding can reach a full second at rates above 2 GHz; the constructor carries it.
    return Duration(whole, static_cast<std::uint32_t>(nanos));
}

}  // namespace kestu::core
