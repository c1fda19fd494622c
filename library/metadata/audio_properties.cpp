/*
 * Overwrites a track's stream columns from a by-value set of properties, whose codec text is moved
 * into the track.
 */
#include "library/metadata/audio_properties.hpp"

#include <utility>

namespace kestu::library {

void set_audio_properties(Track& track, AudioProperties properties) {
    track.sample_rate = properties.sample_rate;
    track.bit_depth = properties.bit_depth;
    track.channels = properties.channels;
    track.bitrate = properties.bitrate;
    track.codec = std::move(properties.codec);
}

}  // namespace kestu::library
