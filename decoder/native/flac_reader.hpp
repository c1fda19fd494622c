#pragma once

// Native FLAC and Ogg FLAC files through libFLAC.

#include <cstdint>
#include <memory>
#include <optional>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

enum class FlacContainer : std::uint8_t { Native, Ogg };

// Unsupported when libFLAC finds no FLAC stream in the bytes.
Result<std::unique_ptr<FormatReader>> open_flac(std::unique_ptr<ByteSource> source,
                                                FlacContainer container);

// The frames a native FLAC file (STREAMINFO right after "fLaC") holds when it was cut short: the
// stream up to the end of its last whole frame, found from the end of the file. None when the
// file is whole as far as can be told (its last frame reaches the length STREAMINFO gives), when
// STREAMINFO gives no length, or when the file cannot be read. The reader leaves `source` where
// it found it.
std::optional<std::uint64_t> flac_frames_held(ByteSource& source);

// libFLAC's decoding errors in words ("frame CRC mismatch", ...).
std::string_view flac_error_text(int status);

// What a libFLAC decoder state says about the file, in words ("the file ends before its audio"
// for FLAC__STREAM_DECODER_END_OF_STREAM, ...).
std::string_view flac_state_text(int state);

}  // namespace kestu::decoder::native
