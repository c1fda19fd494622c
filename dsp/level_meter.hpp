#pragma once

// The stereo level meter of the audio thread: the RMS of the first two channels of a buffer,
// rising at once and falling smoothly, measured after the equaliser and crossfeed and before
// the volume.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kestu::dsp {

struct Levels {
    double left = 0.0;
    double right = 0.0;

    friend bool operator==(const Levels&, const Levels&) = default;
};

class LevelMeter {
  public:
    // The meter runs on buffers 4, 8, 12, ... counting the decoded buffers from 1.
    static constexpr std::uint64_t kBufferInterval = 4;
    // Weight of the previous value when the level falls, and the decay per paused poll.
    static constexpr double kFall = 0.85;

    static constexpr bool due(std::uint64_t buffer_number) {
        return buffer_number % kBufferInterval == 0;
    }

    // Measures one buffer of interleaved samples: for each side, the RMS of that channel over
    // the whole frames; a value above the meter's previous one replaces it, otherwise the meter
    // moves to 0.85 x previous + 0.15 x RMS. Answers the values to publish, each clamped to
    // 0..1, or none (meter unchanged) when the buffer has fewer than two channels or no whole
    // frame. A non-finite result (from non-finite samples) reads as 0, so the meter recovers.
    std::optional<Levels> measure(std::span<const double> samples, std::size_t channels);

    // One paused poll: both values times 0.85, answered as they are (not clamped).
    Levels decay();

    // The meter's own memory, not clamped.
    Levels values() const { return values_; }

  private:
    Levels values_;
};

}  // namespace kestu::dsp
