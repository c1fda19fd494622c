#pragma once

#include <cstdint>
#include <optional>

#include "core/audio_error.hpp"
#include "core/buffer.hpp"
#include "core/duration.hpp"
#include "core/track_format.hpp"

namespace kestu::core {

// Every source of decoded audio. A decoder is opened on one thread and then moved to the
// thread that plays it; it keeps no thread affinity and is never shared, so it needs no locks.
// Destroying it releases everything it owns (files, library objects, an inner decoder).
class AudioDecoder {
  public:
    virtual ~AudioDecoder() = default;

    // The stream description; fixed when the decoder is opened.
    virtual const TrackFormat& format() const = 0;

    // The four middle fields of format().
    AudioSpec spec() const { return format().spec(); }

    // The next block of audio; nullopt when the stream has ended cleanly (never an
    // EndOfStream error for that); or the error that stopped decoding.
    virtual AudioResult<std::optional<AudioBuffer>> next_buffer() = 0;

    // Continue decoding at `position` from the start of the stream.
    virtual AudioResult<void> seek(Duration position) = 0;

    // The current position within the stream.
    virtual Duration position() const = 0;

    // True when the decoder considers the stream finished.
    virtual bool is_finished() const = 0;

    // Go back to the start of the stream.
    virtual AudioResult<void> reset() = 0;

    // Hands back a buffer from next_buffer() that the caller is done with: the next buffer may
    // reuse its storage, so that decoding allocates nothing per buffer.
    virtual void recycle(AudioBuffer&& spent) { (void)spent; }

  protected:
    AudioDecoder() = default;
    AudioDecoder(const AudioDecoder&) = default;
    AudioDecoder(AudioDecoder&&) = default;
    AudioDecoder& operator=(const AudioDecoder&) = default;
    AudioDecoder& operator=(AudioDecoder&&) = default;
};

// The running position that file decoders keep beside their TrackFormat: the target of the last
// successful seek (zero after opening) plus the lengths of the buffers handed out since, each
// rounded to the nearest nanosecond at the format's sample rate.
class DecoderPosition {
  public:
    explicit DecoderPosition(TrackFormat format);

    const TrackFormat& format() const { return format_; }
    Duration position() const { return position_; }

    // A buffer of `frames` frames was handed out (saturating; a rate of 0 adds nothing).
    void advance(std::uint64_t frames);
    // A seek succeeded: the position becomes its target exactly.
    void set(Duration position) { position_ = position; }

  private:
    TrackFormat format_;
    Duration position_;
};

}  // namespace kestu::core
