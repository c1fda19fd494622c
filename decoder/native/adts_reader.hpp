#pragma once

// Raw AAC in ADTS frames. The frames are read here; the AAC codec (libfaad2) decodes them.

#include <memory>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

// Unsupported when no run of ADTS frames starts near `start` (0: the beginning, after any
// ID3v2 tags).
Result<std::unique_ptr<FormatReader>> open_adts(std::unique_ptr<ByteSource> source,
                                                std::uint64_t start = 0);

}  // namespace kestu::decoder::native
