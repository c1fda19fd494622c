#pragma once

// WAV (RIFF, RIFX, RF64, Wave64), AIFF/AIFC and CAF through libsndfile.

#include <memory>
#include <string>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

// Unsupported when libsndfile does not accept the bytes.
Result<std::unique_ptr<FormatReader>> open_sndfile(std::unique_ptr<ByteSource> source);

// A libsndfile error code in words; `library_text` (sf_strerror) is used only for system errors.
std::string sndfile_error_text(int code, const char* library_text);

}  // namespace kestu::decoder::native
