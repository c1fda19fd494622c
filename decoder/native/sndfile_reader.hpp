#pragma once

// WAV (RIFF, RIFX, RF64, Wave64), AIFF/AIFC and CAF through libsndfile.

#include <memory>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

// Unsupported when libsndfile does not accept the bytes.
Result<std::unique_ptr<FormatReader>> open_sndfile(std::unique_ptr<ByteSource> source);

}  // namespace kestu::decoder::native
