#pragma once

// Opening a file for FFmpeg so that a file without audio costs little, and FFmpeg's error codes
// in words.
//
// FFmpeg's parsers keep gathering bytes until a frame comes out: given gigabytes of zeros under
// an audio name, one read of a packet takes the whole file into memory. A bounded input stops
// FFmpeg's reads once too much has been read without audio showing.

#include <cstdint>
#include <string>

#include "decoder/ffmpeg/loader.hpp"

namespace kestu::decoder::ffmpeg {

// "{code} ({FFmpeg's words for it})", e.g. "-13 (Permission denied)".
std::string ffmpeg_error_text(const FfmpegEntryPoints& api, int code);

class BoundedInput {
  public:
    // What opening may read: the container's header with its tags (pictures included) and a
    // long file's index.
    static constexpr std::int64_t kHeaderBytes = std::int64_t{64} << 20;
    // What may be read after the header, and after each piece of audio, before audio shows:
    // well above what FFmpeg's stream analysis reads of a real file (5 MB).
    static constexpr std::int64_t kSearchBytes = std::int64_t{8} << 20;

    BoundedInput() = default;
    BoundedInput(const BoundedInput&) = delete;
    BoundedInput& operator=(const BoundedInput&) = delete;

    // avformat_open_input of `url` into `format` (null on failure), on a context made first so
    // that its reads can be stopped. The input must outlive the context.
    int open(const FfmpegEntryPoints& api, OwnedFormatContext& format, const char* url);

    // Audio came out: the next search starts from here.
    void renew();

    // A seek: reading starts afresh from the new place, even after the bound stopped it.
    void restart();

    // True once the bound stopped a read; FFmpeg's calls then fail or end early.
    bool exhausted() const { return exhausted_; }

    // The text of an error after `code`: the bound's own reason when it stopped the reads,
    // else ffmpeg_error_text. A call that did not fail but was cut short shows AVERROR_EXIT.
    std::string error_text(const FfmpegEntryPoints& api, int code) const;

    std::int64_t bytes_read() const;

  private:
    static int stop_reading(void* self);

    AVFormatContext* format_ = nullptr;
    std::int64_t start_ = 0;
    std::int64_t limit_ = kHeaderBytes;
    bool exhausted_ = false;
};

}  // namespace kestu::decoder::ffmpeg
