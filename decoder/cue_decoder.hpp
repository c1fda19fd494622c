#pragma once

// One track of a CUE sheet, played from the decoder of the whole file.

#include <memory>
#include <optional>

#include "core/decoder.hpp"

namespace kestu::decoder {

// Presents the range [start, end) of an inner decoder as a stream of its own: its duration is
// the track's length and its position counts from the track's start. An open-ended track (the
// last of a sheet) runs to the end of the file.
class CueDecoder final : public core::AudioDecoder {
  public:
    // Seeks `inner` to `start`; its error is answered unchanged (and `inner` destroyed). The
    // track's length is end - start with an end, else the inner duration - start when the
    // inner duration is known (both zero at least), else unknown.
    static core::AudioResult<std::unique_ptr<CueDecoder>> create(
        std::unique_ptr<core::AudioDecoder> inner, core::Duration start,
        std::optional<core::Duration> end);

    // The inner decoder's format with the track's length as its duration.
    const core::TrackFormat& format() const override { return format_; }
    // The inner decoder's buffers, the last one cut at the end of the track so that nothing of
    // the next track plays; nothing once the inner position has reached the end.
    core::AudioResult<std::optional<core::AudioBuffer>> next_buffer() override;
    // A position beyond a known length is taken as the length.
    core::AudioResult<void> seek(core::Duration position) override;
    core::Duration position() const override { return position_; }
    bool is_finished() const override;
    core::AudioResult<void> reset() override;
    void recycle(core::AudioBuffer&& spent) override { inner_->recycle(std::move(spent)); }

  private:
    CueDecoder(std::unique_ptr<core::AudioDecoder> inner, core::TrackFormat format,
               core::Duration start, std::optional<core::Duration> end);

    core::TrackFormat format_;
    core::Duration start_;
    core::Duration position_;
    std::optional<core::Duration> end_;
    std::unique_ptr<core::AudioDecoder> inner_;
};

}  // namespace kestu::decoder
