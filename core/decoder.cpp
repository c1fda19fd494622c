/*
 * Tracks stream position by adding each buffer's length, rounded per call rather than over the
 * total.
 */
#include "core/decoder.hpp"

#include <utility>

namespace kestu::core {

DecoderPosition::DecoderPosition(TrackFormat format) : format_(std::move(format)) {}

void DecoderPosition::advance(std::uint64_t frames) {
    position_ += Duration::from_frames(frames, format_.sample_rate);
}

}  // namespace kestu::core
