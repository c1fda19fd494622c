#pragma once

// ALAC in CAF. libsndfile reads ALAC only from CAF files written the way it writes them
// itself (it refuses, for example, a zero format-flags field and a cookie inside 'frma' and
// 'alac' atoms, as other encoders write them), so this reader takes every ALAC CAF file and
// hands its packets to the ALAC decoder. CAF files of other codecs go to libsndfile.

#include <memory>
#include <span>

#include "decoder/native/backend.hpp"

namespace kestu::decoder::native {

// Whether a CAF file's first bytes describe ALAC audio (the 'desc' chunk comes first).
bool is_caf_alac(std::span<const std::uint8_t> head);

// Malformed when the CAF structure cannot be read.
Result<std::unique_ptr<FormatReader>> open_caf_alac(std::unique_ptr<ByteSource> source);

}  // namespace kestu::decoder::native
