#pragma once

// Stream facts of a raw AAC file in ADTS frames, read from the frame headers alone (the tag
// reader has no support for such files).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/duration.hpp"

namespace kestu::library {

struct AdtsStreamInfo {
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;  // 0: not in the header (a program config element holds it)
    std::uint64_t frames = 0;   // ADTS frames read
    std::uint64_t samples = 0;  // per channel: 1024 per raw data block
    std::uint64_t bytes = 0;    // of the frames read, headers included
    core::Duration duration;
    std::optional<std::uint32_t> bitrate;  // kbit/s over the frames read; none when no time

    bool operator==(const AdtsStreamInfo&) const = default;
};

// One ADTS frame header, when `header` (at least 7 bytes) begins with a valid one.
struct AdtsFrameHeader {
    std::uint32_t sample_rate = 0;
    std::uint8_t sample_rate_index = 0;
    std::uint8_t channel_config = 0;
    std::uint32_t frame_length = 0;  // the whole frame, header included
    std::uint32_t raw_blocks = 1;    // raw data blocks in the frame
};
std::optional<AdtsFrameHeader> parse_adts_frame_header(std::span<const std::uint8_t> header);

// Walks the frames that start at `offset` (after any ID3v2 tags) for as long as their headers are
// valid and keep the first frame's sample rate and channel configuration; trailing bytes that are
// no frame (an ID3v1 or APE tag, garbage) end the walk. None when no valid frame starts there or
// the file cannot be read.
std::optional<AdtsStreamInfo> read_adts_stream_info(const std::filesystem::path& path,
                                                    std::uint64_t offset);

}  // namespace kestu::library
