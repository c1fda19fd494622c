#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <vector>

namespace kestu::core {

// One block of decoded audio: interleaved 64-bit float samples (frame 0 channel 0, frame 0
// channel 1, ..., frame 1 channel 0, ...), full scale -1.0 to +1.0, not clamped. The sample rate
// is not carried: it belongs to the decoder's TrackFormat.
class AudioBuffer {
  public:
    // Visits the samples one frame at a time, as a span of `channels` samples.
    class FrameIterator {
      public:
        using value_type = std::span<double>;
        using difference_type = std::ptrdiff_t;

        FrameIterator() = default;
        FrameIterator(double* at, std::size_t channels) : at_(at), channels_(channels) {}

        std::span<double> operator*() const { return {at_, channels_}; }
        FrameIterator& operator++() {
            at_ += channels_;
            return *this;
        }
        FrameIterator operator++(int) {
            FrameIterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const FrameIterator&, const FrameIterator&) = default;

      private:
        double* at_ = nullptr;
        std::size_t channels_ = 0;
    };

    struct Frames {
        FrameIterator first;
        FrameIterator last;
        FrameIterator begin() const { return first; }
        FrameIterator end() const { return last; }
    };

    AudioBuffer() = default;

    // Takes the samples; frames = samples.size() / channels (a trailing incomplete frame is
    // kept in samples but not counted). A channel count of 0 is a caller error: it asserts in
    // debug builds and is read as 1 otherwise, so that no consumer ever divides by zero.
    AudioBuffer(std::vector<double> samples, std::size_t channels);

    // A moved-from buffer is empty with 0 frames, so its frame count never outlives its samples.
    AudioBuffer(const AudioBuffer&) = default;
    AudioBuffer& operator=(const AudioBuffer&) = default;
    AudioBuffer(AudioBuffer&& other) noexcept;
    AudioBuffer& operator=(AudioBuffer&& other) noexcept;
    ~AudioBuffer() = default;

    std::span<const double> samples() const { return samples_; }
    // Values may change; the count may not, so the frame count stays true.
    std::span<double> samples_mut() { return samples_; }
    // The samples' storage, for reuse; the buffer is left empty.
    std::vector<double> take_samples() && {
        std::vector<double> samples = std::move(samples_);
        samples_.clear();
        return samples;
    }
    std::size_t channels() const { return channels_; }
    std::size_t frames() const { return frames_; }

    // Consecutive groups of channels() samples, one per frame, for in-place processing.
    Frames frames_mut();

  private:
    std::vector<double> samples_;
    std::size_t channels_ = 1;
    std::size_t frames_ = 0;
};

}  // namespace kestu::core
