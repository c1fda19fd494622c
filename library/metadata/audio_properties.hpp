#pragma once

// What a track row holds of its audio stream. Each reader of a file gives it its own way (the
// tag reader, FFmpeg's probe, a CUE sheet's audio file); the track's columns are filled from it
// in one place.

#include <cstdint>
#include <optional>
#include <string>

#include "library/database/records.hpp"

namespace kestu::library {

struct AudioProperties {
    std::uint32_t sample_rate = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t channels = 0;
    std::optional<std::uint32_t> bitrate;
    std::string codec;

    bool operator==(const AudioProperties&) const = default;
};

// Sets the track's sample rate, bit depth, channels, bit rate and codec.
void set_audio_properties(Track& track, AudioProperties properties);

}  // namespace kestu::library
