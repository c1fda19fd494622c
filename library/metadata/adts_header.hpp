#pragma once

// Stream facts of a raw AAC file in ADTS frames, read from the frame headers alone (the tag
// reader has no support for such files). The headers are read by the decoder's parser.

#include <cstdint>
#include <filesystem>
#include <optional>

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

// Walks the frames that start at `offset` (after any ID3v2 tags) for as long as their headers are
// valid and keep the first frame's sample rate and channel configuration; trailing bytes that are
// no frame (an ID3v1 or APE tag, garbage) end the walk. None when no valid frame starts there or
// the file cannot be read.
std::optional<AdtsStreamInfo> read_adts_stream_info(const std::filesystem::path& path,
                                                    std::uint64_t offset);

}  // namespace kestu::library
