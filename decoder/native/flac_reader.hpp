#pragma once

// Native FLAC and Ogg FLAC files through libFLAC.

#include <memory>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

enum class FlacContainer : std::uint8_t { Native, Ogg };

// Unsupported when libFLAC finds no FLAC stream in the bytes.
Result<std::unique_ptr<FormatReader>> open_flac(std::unique_ptr<ByteSource> source,
                                                FlacContainer container);

// libFLAC's decoding errors in words ("frame CRC mismatch", ...).
std::string_view flac_error_text(int status);

// What a libFLAC decoder state says about the file, in words ("the file ends before its audio"
// for FLAC__STREAM_DECODER_END_OF_STREAM, ...).
std::string_view flac_state_text(int state);

}  // namespace kestu::decoder::native
