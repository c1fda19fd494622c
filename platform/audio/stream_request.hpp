#pragma once

// The checks of a stream request that every host makes before it opens anything.

#include <optional>

#include "platform/audio/host.hpp"

namespace kestu::platform::audio {

// A channel count, rate or buffer size of 0, or a missing callback: the error that
// build_output_stream answers, or none when the request may go on.
inline std::optional<Error> stream_request_error(const StreamConfig& config,
                                                 const DataCallback& data,
                                                 const ErrorCallback& error) {
    if (config.channels == 0 || config.sample_rate == 0 ||
        (config.buffer_frames && *config.buffer_frames == 0)) {
        return Error{ErrorKind::ConfigNotSupported,
                     "channel count, rate and buffer size must not be 0"};
    }
    if (!data || !error) {
        return Error{ErrorKind::BackendSpecific, "a stream needs a data and an error callback"};
    }
    return std::nullopt;
}

}  // namespace kestu::platform::audio
