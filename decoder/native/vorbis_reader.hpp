#pragma once

// Ogg Vorbis through libvorbisfile.

#include <memory>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

// Unsupported when the bytes are not an Ogg Vorbis stream.
Result<std::unique_ptr<FormatReader>> open_vorbis(std::unique_ptr<ByteSource> source);

}  // namespace kestu::decoder::native
