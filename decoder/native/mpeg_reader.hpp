#pragma once

// MPEG audio layers 1, 2 and 3 (raw streams, with or without ID3 tags) through libmpg123.

#include <memory>
#include <string>

#include "decoder/native/backend.hpp"

struct mpg123_handle_struct;

namespace kestu::decoder::native {

// Unsupported when libmpg123 finds no MPEG audio frame in the bytes. libmpg123 sees the source
// from `start` on: where the probe found the first frame, so that it cannot lock onto a false
// sync word in junk before it.
Result<std::unique_ptr<FormatReader>> open_mpeg(std::unique_ptr<ByteSource> source,
                                                std::uint64_t start = 0);

// MPEG audio in a RIFF WAVE file (format tags 0x50 and 0x55): the reader above over its data
// chunk alone, so that a damaged frame is skipped up to the next one, as in an MP3 file
// (libsndfile gives up there). It takes the source when the file is a WAVE file with MPEG
// audio, whatever the outcome; otherwise it leaves it (at an unknown position) and answers
// Unsupported.
Result<std::unique_ptr<FormatReader>> open_mpeg_in_wave(std::unique_ptr<ByteSource>& source);

// A libmpg123 handle set up as every MPEG decoder here uses it: 32-bit float output at the
// stream's own rate and channels, no gapless trimming, no messages on standard error, ID3v2 tags
// skipped without being parsed. nullptr with `error` set when libmpg123 cannot make one.
mpg123_handle_struct* new_mpg123_handle(std::string& error);

}  // namespace kestu::decoder::native
