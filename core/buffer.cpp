/*
 * Keeps the frame count in step with the samples through construction and moves, and bounds the
 * per-frame iteration by that count.
 */
#include "core/buffer.hpp"

#include <cassert>
#include <utility>

namespace kestu::core {

AudioBuffer::AudioBuffer(std::vector<double> samples, std::size_t channels)
    : samples_(std::move(samples)), channels_(channels) {
    assert(channels_ > 0 && "AudioBuffer needs at least one channel");
    if (channels_ == 0) {
        channels_ = 1;
    }
    // Integer division: 7 samples in 2 channels make 3 frames.
    frames_ = samples_.size() / channels_;
}

AudioBuffer::AudioBuffer(AudioBuffer&& other) noexcept
    : samples_(std::move(other.samples_)),
      channels_(other.channels_),
      frames_(std::exchange(other.frames_, 0)) {
    other.samples_.clear();
}

AudioBuffer& AudioBuffer::operator=(AudioBuffer&& other) noexcept {
    // Without this test, a self-move would empty the buffer.
    if (this != &other) {
        samples_ = std::move(other.samples_);
        channels_ = other.channels_;
        frames_ = std::exchange(other.frames_, 0);
        other.samples_.clear();
    }
    return *this;
}

AudioBuffer::Frames AudioBuffer::frames_mut() {
    double* first = samples_.data();
    // The end comes from frames_, not the sample count, because the iterator steps by whole frames
    // and would jump past an end inside an incomplete one.
    return {FrameIterator(first, channels_), FrameIterator(first + frames_ * channels_, channels_)};
}

}  // namespace kestu::core
