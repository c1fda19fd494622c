#pragma once

// The library scanner's FFmpeg probe: tags and stream properties of one file, read through the
// loaded FFmpeg set without opening a decoder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/tag_texts.hpp"
#include "core/audio_error.hpp"
#include "core/duration.hpp"
#include "decoder/ffmpeg/loader.hpp"

namespace kestu::decoder::ffmpeg {

// The container's tags (its metadata dictionary, not the stream's) under the keys the caller
// asked for (the library's track table names them), each value valid UTF-8 and found as FFmpeg
// matches keys (any letter case).
using FfmpegTags = base::TagTexts;

struct FfmpegStreamMetadata {
    FfmpegTags tags;
    core::Duration duration;               // zero when nothing gives one
    std::uint32_t sample_rate = 0;         // the codec context's, unchecked
    std::uint8_t channels = 0;             // the codec context's count, truncated to 8 bits
    std::uint8_t bit_depth = 16;           // bits per raw sample, else per coded sample, else 16
    std::optional<std::uint32_t> bitrate;  // the container's bit rate in kbit/s, none when 0
    std::string codec;                     // ffmpeg_codec_name

    bool operator==(const FfmpegStreamMetadata&) const = default;
};

// Reads the best audio stream of the file at `path` through the set in the slot, holding the
// slot's read lock for the whole probe, and the container's tags under `tag_keys`. Fails with a
// decode error: "FFmpeg not available" (empty slot), "Invalid path" (a NUL in the path), "Failed to
// open file: error code {}", "Failed to find stream info: error code {}", "No audio stream found",
// "Failed to allocate codec context", "Failed to copy codec parameters: error code {}". The file is
// opened as a "file:" URL with the path's own bytes, so no protocol written in a name is followed
// and a name that is not UTF-8 still opens the file it names. Safe on any thread.
core::AudioResult<FfmpegStreamMetadata> probe_stream_metadata(
    const std::filesystem::path& path, std::span<const std::string_view> tag_keys = {});

// The seconds value that a duration may take here: finite, not negative and small enough that
// its milliseconds fit in a signed 64-bit column. Anything else counts as no usable value.
std::optional<core::Duration> usable_duration_from_secs(double seconds);

// The duration rule of the probe, apart from FFmpeg: the stream's duration in its time base
// when den > 0, duration > 0 and the value is usable; else the container's duration in
// microseconds when above 0; else zero. When that is zero and den > 0, `estimate_highest_pts`
// (the seek estimate: the highest pts of the last packets, 0 when none, nullopt when the seek
// failed) is asked, and num * pts / den seconds is taken when usable and above 0 (logged at debug
// with `shown_path`).
core::Duration probe_duration(
    AVRational time_base, std::int64_t stream_duration, std::int64_t container_duration_us,
    const std::function<std::optional<std::int64_t>()>& estimate_highest_pts,
    std::string_view shown_path);

// The seek estimate of a duration, for the probe and the decoder: seeks to the end, reads at
// most ten packets into `packet` (none when it is null) and seeks back to the start. The highest
// pts of the stream among them, 0 when none; nullopt when the seek to the end fails.
std::optional<std::int64_t> highest_pts_near_end(const FfmpegEntryPoints& api,
                                                 AVFormatContext* format, int stream_index,
                                                 AVPacket* packet);

}  // namespace kestu::decoder::ffmpeg
