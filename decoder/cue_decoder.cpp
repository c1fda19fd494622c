/*
 * Plays a slice of an inner decoder as if it were a stream of its own, translating between the
 * slice's clock and the inner one by adding or subtracting start_. Creation seeks the inner
 * decoder to the slice's start; buffers are then pulled through until the inner position passes
 * end_, where the last one is trimmed. The inner position decides where a bounded slice ends,
 * while position_ is what callers are told, so a seek or reset has to move both.
 */
#include "decoder/cue_decoder.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace kestu::decoder {

namespace {

// The whole frames of `span` at `sample_rate`, rounded to the nearest frame, at most `limit`.
std::size_t frames_within(core::Duration span, std::uint32_t sample_rate, std::size_t limit) {
    if (span.seconds() >= limit) {
        return limit;  // a rate of at least 1 Hz fills `limit` frames in that many seconds
    }
    const std::uint64_t whole = span.seconds() * sample_rate;
    // Adding half of kNanosPerSecond before the division makes it round: 13,333,333 ns at 44100 Hz
    // is 587.99998 frames and comes out as 588, where truncation would give 587.
    const std::uint64_t part = (static_cast<std::uint64_t>(span.nanos()) * sample_rate +
                                core::Duration::kNanosPerSecond / 2) /
                               core::Duration::kNanosPerSecond;
    return static_cast<std::size_t>(std::min<std::uint64_t>(whole + part, limit));
}

}  // namespace

CueDecoder::CueDecoder(std::unique_ptr<core::AudioDecoder> inner, core::TrackFormat format,
                       core::Duration start, std::optional<core::Duration> end)
    : format_(std::move(format)), start_(start), end_(end), inner_(std::move(inner)) {}

core::AudioResult<std::unique_ptr<CueDecoder>> CueDecoder::create(
    std::unique_ptr<core::AudioDecoder> inner, core::Duration start,
    std::optional<core::Duration> end) {
    KESTU_TRY(inner->seek(start));
    core::TrackFormat format = inner->format();
    if (end) {
        format.duration = *end - start;  // saturates at zero
    } else if (format.duration) {
        format.duration = *format.duration - start;
    }
    return std::unique_ptr<CueDecoder>(
        new CueDecoder(std::move(inner), std::move(format), start, end));
}

core::AudioResult<std::optional<core::AudioBuffer>> CueDecoder::next_buffer() {
    // Read before the pull, which moves the inner position past the buffer; the frames to keep are
    // measured from here.
    const core::Duration before = inner_->position();
    if (end_ && before >= *end_) {
        return std::nullopt;
    }
    auto next = inner_->next_buffer();
    if (!next || !next->has_value()) {
        return next;
    }
    core::AudioBuffer buffer = std::move(**next);
    core::Duration reached = inner_->position();
    if (end_ && reached > *end_) {
        reached = *end_;
        const std::size_t keep =
            frames_within(*end_ - before, inner_->format().sample_rate, buffer.frames());
        position_ = reached - start_;
        if (keep == 0) {
            // Less than half a frame of the track was left in that buffer.
            return std::nullopt;
        }
        if (keep < buffer.frames()) {
            // Cut in place: the storage stays the decoder's, to be recycled.
            const std::size_t channels = buffer.channels();
            std::vector<double> head = std::move(buffer).take_samples();
            // Samples are interleaved, so 2205 frames of stereo keep 4410 values.
            head.resize(keep * channels);
            buffer = core::AudioBuffer(std::move(head), channels);
        }
        return buffer;
    }
    position_ = reached - start_;
    return buffer;
}

core::AudioResult<void> CueDecoder::seek(core::Duration position) {
    if (format_.duration && position > *format_.duration) {
        position = *format_.duration;
    }
    // position_ changes only after the inner seek succeeds, so a failed one leaves it as it was.
    // With a start of 60 s, a seek to 20 s goes to 80 s inside.
    if (auto sought = inner_->seek(start_ + position); !sought) {
        return sought;
    }
    position_ = position;
    return {};
}

bool CueDecoder::is_finished() const {
    if (end_) {
        return inner_->position() >= *end_;
    }
    return inner_->is_finished();
}

// Seeks to start_ instead of resetting the inner decoder, since the track need not begin where the
// file does.
core::AudioResult<void> CueDecoder::reset() {
    if (auto sought = inner_->seek(start_); !sought) {
        return sought;
    }
    position_ = core::Duration::zero();
    return {};
}

}  // namespace kestu::decoder
