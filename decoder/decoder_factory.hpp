#pragma once

// The one way the system opens an audio file for playback.

#include <memory>
#include <string_view>

#include "core/decoder.hpp"

namespace kestu::decoder {

// A decoder for the file at `path`, chosen by its extension and by whether
// FFmpeg is loaded:
//   ape, wma     FFmpeg only; without FFmpeg an UnsupportedFormat error naming
//   the format m4a, wv      FFmpeg, then the built-in decoder, then FFmpeg
//   again (FFmpeg loaded);
//                the built-in decoder alone otherwise
//   anything     the built-in decoder, then FFmpeg when it is loaded
// When every decoder tried fails, the built-in decoder's error is the answer
// (FFmpeg's for ape and wma). The loaded flag is read afresh at each test, so a
// load or unload meanwhile counts.
core::AudioResult<std::unique_ptr<core::AudioDecoder>> open_decoder(std::string_view path);

}  // namespace kestu::decoder
